// The CODESYS daemon: which peers a routed telegram goes to, the
// acknowledgement wait and the life of the link; see csysd.h.
#include "bus/csys/csysd.h"

#include "foundation/log.h"
#include "settings/settings.h"

CQuorvan_CSYSD::CQuorvan_CSYSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CSYSD) {
  // A routed telegram goes out at once, not after the rest of the cycle.
  m_wake_on_netvar = true;
  m_network.set_handler([this](const TelegramRecord& t) { Route(t); });
  m_network.set_trace_switch(&Host().Settings().m_daemon_config.LogCsysd);
}

CQuorvan_CSYSD::~CQuorvan_CSYSD() { close(); }

int CQuorvan_CSYSD::start() {
  close();
  m_config = Host().Settings().m_csysd_config.Get();
  if (m_config->m_fuse_it == 0) return 0;
  m_sleep_ms = Host().Settings().m_eibd_config.Get()->TpUartSleeptime;
  m_network.ResetAckCounters();
  open_network();
  return open(1, 0, "CSYSD");
}

int CQuorvan_CSYSD::close() {
  // The worker goes first: it sends on the link and opens it again.
  CQuorvan_DAEMOND::close();
  m_network.wait_thread_leave();
  return 1;
}

void CQuorvan_CSYSD::open_network() {
  m_last_open_ms = Host().Clock().MonotonicMs();
  m_network.socket_open(*m_config);
}

void CQuorvan_CSYSD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_network.is_open() || m_stop_request.load() == 1 || Host().Stopping()) return;
  if (Host().Clock().MonotonicMs() - m_last_open_ms >= kReopenMs) open_network();
}

void CQuorvan_CSYSD::Thread_OnNetvar(TelegramRecord tgm) {
  tgm.from = FROM_CSYSD;
  bool sent = false;
  const std::vector<CsysPeer>& peers = m_network.Peers();
  for (std::size_t n = 0; n < peers.size(); ++n) {
    if (!CSYS_peer_takes(peers[n], tgm)) continue;
    send_to_peer(static_cast<int>(n), tgm);
    sent = true;
  }
  // Paces the controllers; a telegram that went nowhere costs no pause.
  if (sent && m_sleep_ms > 0) Pause_Unless_Stopped(m_sleep_ms);
}

void CQuorvan_CSYSD::send_to_peer(int n, const TelegramRecord& t) {
  const bool wait = m_config->UseAck != 0;
  if (wait) m_network.ExpectAck(n);
  // Without a datagram out there is no answer to wait for.
  if (m_network.PutData(n, t) && wait && !m_network.WaitAck(Host().Clock(), m_ack_wait_ms)) {
    m_network.PutData(n, t);
    log_printf("CSYSD:: ACK timeout\n");
  }
  if (wait) m_network.ExpectAck(-1);
}
