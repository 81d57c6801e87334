// CQuorvan_WR_KOSTALD: construction, start and the state report; see
// wr_kostald.h.
#include "devices/wr_kostal/wr_kostald.h"

#include "foundation/client_messages.h"
#include "settings/settings.h"

CQuorvan_WR_KOSTALD::CQuorvan_WR_KOSTALD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_KOSTAL) {}

int CQuorvan_WR_KOSTALD::start() {
  close();
  // Opened with open(1, 0, "WR_KOSTALD") once the enabling key is tested.
  return 1;
}

void CQuorvan_WR_KOSTALD::SendKostalState() {
  uint8_t state[2 * kKostalStateInverters] = {};
  std::size_t n = 0;
  const auto config = g_settings.m_wr_kostal_config.Get();
  for (const WrKostalEntry& wr : config->inverters) {
    if (n == kKostalStateInverters) break;
    state[2 * n] = wr.connected != 0 ? 1 : 0;
    state[2 * n + 1] = static_cast<uint8_t>(wr.m_id);
    ++n;
  }
  if (n == 0) return;
  Host().SendToClients(netmsg::Kostal_State, static_cast<int32_t>(2 * n), state, 0);
}
