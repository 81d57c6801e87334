// CQuorvan_BROADCASTD: the send and receive filters of the broadcast link
// and the life of its transport.
#include "services/broadcastd/broadcastd.h"

#include <cstdio>

#include "settings/settings.h"

namespace {

bool known_command(uint8_t cmd) { return cmd == CMD_READ || cmd == CMD_RESPONSE || cmd == CMD_WRITE; }

void on_receive(void* context, const TelegramRecord& tgm, const sockaddr_in& sender) {
  static_cast<CQuorvan_BROADCASTD*>(context)->OnBroadcastReceive(tgm, sender);
}

}  // namespace

bool Broadcast_Send_Filter(const BroadcastConfig& config, const TelegramRecord& tgm) {
  if (config.BroadcastSend == 0) return false;
  if (config.Broadcast_Block_255_255_255 != 0 && tgm.IsDestination(255, 255, 255)) return false;
  if (tgm.IsDestination(0, 0, 0)) return false;
  return known_command(tgm.cmd);
}

bool Broadcast_Receive_Filter(const BroadcastConfig& config, const TelegramRecord& tgm) {
  if (config.BroadcastReceive == 0) return false;
  if (tgm.IsDestination(0, 0, 0)) return false;
  return known_command(tgm.cmd);
}

CQuorvan_BROADCASTD::CQuorvan_BROADCASTD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_BROADCAST) {
  m_netvar.set_receive_handler(&on_receive, this);
  m_netvar.set_trace_switch(&Host().Settings().m_daemon_config.LogBroadcast);
}

int CQuorvan_BROADCASTD::start() {
  close();
  const auto network = Host().Settings().m_network_config.Get();
  BroadcastConfig config{};
  std::snprintf(config.BroadcastIpAdress, sizeof config.BroadcastIpAdress, "%s", network->BroadcastIpAdress);
  config.PortBroadcast = network->PortBroadcast;
  config.BroadcastSend = network->BroadcastSend;
  config.BroadcastReceive = network->BroadcastReceive;
  config.Broadcast_Block_255_255_255 = network->Broadcast_Block_255_255_255;
  m_config = config;
  m_netvar.set_receive_enabled(config.BroadcastReceive != 0);
  if (config.BroadcastSend == 0 && config.BroadcastReceive == 0) return 0;
  return open(1, 0, "BROADCASTD");
}

int CQuorvan_BROADCASTD::close() {
  // The worker goes first: it re-opens a closed transport on its next cycle.
  CQuorvan_DAEMOND::close();
  m_netvar.socket_close();
  return 1;
}

void CQuorvan_BROADCASTD::open_transport() {
  if (m_stop_request.load() == 1 || Host().Stopping() || !m_netvar.needs_open()) return;
  m_netvar.socket_open(m_config.BroadcastIpAdress, m_config.PortBroadcast, m_config.PortBroadcast, FROM_BROADCAST);
}

void CQuorvan_BROADCASTD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  open_transport();
}

void CQuorvan_BROADCASTD::Thread_OnNetvar(TelegramRecord tgm) {
  if (!Broadcast_Send_Filter(m_config, tgm)) return;
  // The first telegrams after a start (the restart announcement among
  // them) can come before the first cycle has opened the transport.
  open_transport();
  if (m_netvar.send_tgm(tgm) != 1) m_netvar.socket_close();
}

void CQuorvan_BROADCASTD::OnBroadcastReceive(const TelegramRecord& tgm, const sockaddr_in& /*sender*/) {
  if (Host().ReinitPause()) return;
  if (!Broadcast_Receive_Filter(m_config, tgm)) return;
  Route(tgm);
}
