// CQuorvan_BROADCASTD: the send and receive filters of the broadcast link
// and the life of its transport.
#include "services/broadcastd/broadcastd.h"

#include <cstdio>

#include "foundation/reopen_back_off.h"
#include "foundation/sockets.h"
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

int64_t Broadcast_Reopen_Pause_Ms(int failed) {
  // The first failure loses the link and it is opened again at once; each
  // later one is a try that failed.
  constexpr qv::ReopenBackOff::Shape kShape{0, 1000, kBroadcastMaxReopenPauseMs};
  return failed < 2 ? kShape.first_ms : qv::ReopenBackOff::Pause_Ms(kShape, failed - 1);
}

CQuorvan_BROADCASTD::CQuorvan_BROADCASTD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_BROADCAST) {
  Use_Send_Stage({"the other servers", "the broadcast link"});
  m_netvar.set_receive_handler(&on_receive, this);
  m_netvar.set_trace_switch(&Host().Settings().m_daemon_config.LogBroadcast);
  m_netvar.set_monotonic_ms([this] { return Host().Clock().MonotonicMs(); });
  Keep_Across_Close(m_netvar.Kept_Port());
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
  std::atomic_store(&m_config, std::shared_ptr<const BroadcastConfig>(std::make_shared<BroadcastConfig>(config)));
  m_failed_sends = 0;
  m_reopen_at = 0;
  m_reopen_due = false;
  m_netvar.set_receive_enabled(config.BroadcastReceive != 0);
  if (config.BroadcastSend == 0 && config.BroadcastReceive == 0) {
    Stay_Closed("BroadcastSend=0 and BroadcastReceive=0");
    return 0;
  }
  // Sending switched off: nothing that waited goes out any more.
  if (config.BroadcastSend == 0) Drop_Send_Stage("BroadcastSend=0");
  return open(1, 0, "BROADCASTD");
}

// After the worker: it re-opens a closed transport on its next cycle, and
// at the program's stop it sends what waits through it. Unless the close is
// the stop's, the receive socket keeps what the other servers send
// meanwhile for the next reader.
void CQuorvan_BROADCASTD::Close_Own() {
  m_netvar.socket_close_keeping();
  m_refused.Say("BROADCASTD");
}

void CQuorvan_BROADCASTD::open_transport() {
  if (Stop_Asked()) return;
  if (Host().Clock().MonotonicMs() < m_reopen_at.load()) return;
  // After failed sends the transport is opened anew once their pause is
  // over; its reader took the other servers' telegrams meanwhile.
  if (m_reopen_due.exchange(false)) m_netvar.socket_close();
  if (!m_netvar.needs_open()) return;
  const std::shared_ptr<const BroadcastConfig> c = config();
  m_netvar.socket_open(c->BroadcastIpAdress, c->PortBroadcast, c->PortBroadcast, FROM_BROADCAST);
}

void CQuorvan_BROADCASTD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  open_transport();
}

bool CQuorvan_BROADCASTD::For_Line(const TelegramRecord& tgm) const { return Broadcast_Send_Filter(*config(), tgm); }

bool CQuorvan_BROADCASTD::Line_Up() const {
  return m_netvar.is_open() == 1 && Host().Clock().MonotonicMs() >= m_reopen_at.load();
}

LineSend CQuorvan_BROADCASTD::Line_Send(const TelegramRecord& tgm) {
  // The first telegrams after a start (the restart announcement among
  // them) can come before the first cycle has opened the transport.
  open_transport();
  if (m_netvar.send_tgm(tgm) == 1) {
    m_failed_sends = 0;
    return LineSend::kSent;
  }
  // Closed or failed (said by the transport): opened again by a later
  // cycle, after a pause when sends fail one after the other; the telegram
  // waits for it.
  m_reopen_due = true;
  const int failed = m_failed_sends.fetch_add(1) + 1;
  m_reopen_at = Host().Clock().MonotonicMs() + Broadcast_Reopen_Pause_Ms(failed);
  return LineSend::kNoLink;
}

void CQuorvan_BROADCASTD::OnBroadcastReceive(const TelegramRecord& tgm, const sockaddr_in& sender) {
  // A re-initialisation's pause drops nothing: the telegram waits in
  // routing with the others until the pause is over.
  if (!Broadcast_Receive_Filter(*config(), tgm)) return;
  if (!Host().Route_Written(tgm, Module_Writer(Origin()))) {
    m_refused.Refuse_Write("BROADCASTD::telegram from %s to %d/%d/%d refused: the server is stopping\n",
                           qv::net_peer_text(sender).c_str(), tgm.dst_addr[0], tgm.dst_addr[1], tgm.dst_addr[2]);
  }
}
