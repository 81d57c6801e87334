// The 35 daemons of the server, created once by main in a fixed order and
// never destroyed. Daemon_List keeps that order, which the
// re-initialisation, the shutdown, the tick steps and the dispatcher walk;
// routing has an order of its own. Everything else the server asks of a
// daemon goes through the hooks of the daemon base (served messages, state
// report, supervised thread, unit time-outs).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/daemon_ids.h"

extern std::vector<CQuorvan_DAEMOND*> Daemon_List;

// The daemon at a position; nullptr before the list is built.
CQuorvan_DAEMOND* Daemon(DaemonId id);

class CLogicBlockFactory;
// Every block class of the program: the generic and the building-services
// blocks.
void Register_Program_Blocks(CLogicBlockFactory& factory);

// Creates the 35 daemons with their constructors and fills Daemon_List and
// the typed pointers. main calls it once.
void Create_Daemons();

// Fills Daemon_List with the given daemons (tests).
void Install_Daemons(const std::array<CQuorvan_DAEMOND*, DAEMON_COUNT>& daemons);
