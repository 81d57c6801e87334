// The daemon list; see daemon_list.h.
#include "server/daemon_list.h"

std::vector<CQuorvan_DAEMOND*> Daemon_List;

CQuorvan_DAEMOND* Daemon(DaemonId id) {
  const std::size_t i = static_cast<std::size_t>(id);
  // Any id at or beyond the current size, which is every id while the list is still empty, yields
  // nullptr.
  return i < Daemon_List.size() ? Daemon_List[i] : nullptr;
}

void Install_Daemons(const std::array<CQuorvan_DAEMOND*, DAEMON_COUNT>& daemons) {
  Daemon_List.assign(daemons.begin(), daemons.end());
}
