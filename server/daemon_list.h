// The server's 35 daemons in creation order (daemons.h creates them, tests
// install doubles): the list that the re-initialisation, the shutdown, the
// tick steps, the watchdog, the dispatcher and routing walk. A daemon's
// position is its DaemonId.
#pragma once

#include <array>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/daemon_ids.h"

extern std::vector<CQuorvan_DAEMOND*> Daemon_List;

// The daemon at a position; nullptr before the list is built.
CQuorvan_DAEMOND* Daemon(DaemonId id);

// Fills Daemon_List with the given daemons (tests).
void Install_Daemons(const std::array<CQuorvan_DAEMOND*, DAEMON_COUNT>& daemons);
