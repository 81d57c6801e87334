// The CODESYS daemon: which peers a routed telegram goes to, the
// acknowledgement wait and the life of the link; see csysd.h.
#include "bus/csys/csysd.h"

#include "foundation/log.h"
#include "settings/settings.h"

CQuorvan_CSYSD::CQuorvan_CSYSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CSYSD) {
  Use_Send_Stage({"the CODESYS controllers", "the CODESYS link"});
  m_network.set_handler([this](const TelegramRecord& t) { Route(t); });
  m_network.set_trace_switch(&Host().Settings().m_daemon_config.LogCsysd);
  m_network.set_monotonic_ms([this] { return Host().Clock().MonotonicMs(); });
  Keep_Across_Close(m_network.Kept_Port());
}

CQuorvan_CSYSD::~CQuorvan_CSYSD() { close(); }

int CQuorvan_CSYSD::start() {
  close();
  std::atomic_store(&m_config, Host().Settings().m_csysd_config.Get());
  if (m_config->m_fuse_it == 0) {
    Stay_Closed("m_fuse_it=0");
    return 0;
  }
  m_sleep_ms = Host().Settings().m_eibd_config.Get()->TpUartSleeptime;
  m_network.ResetAckCounters();
  open_network();
  return open(1, 0, "CSYSD");
}

// After the worker: it sends on the link and opens it again, and at the
// program's stop it sends the telegrams that wait. Unless the close is the
// stop's, the receiving socket keeps what the controllers send meanwhile
// for the next reader.
void CQuorvan_CSYSD::Close_Own() { m_network.close_keeping(); }

void CQuorvan_CSYSD::open_network() {
  Reopen_Tried();
  m_network.socket_open(*m_config);
}

void CQuorvan_CSYSD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_network.is_open() || Stop_Asked()) return;
  if (Reopen_Due()) open_network();
}

bool CQuorvan_CSYSD::For_Line(const TelegramRecord& tgm) const {
  const std::shared_ptr<const CsysdConfig> config = std::atomic_load(&m_config);
  const bool restart = tgm.IsDestination(255, 255, 255) != 0;
  for (int n = 0; n < kCsysdPeers; ++n) {
    if (config->HG[n] == 0 || config->HG_IP[n][0] == '\0') continue;
    if (restart || config->HG[n] == tgm.dst_addr[0]) return true;
  }
  return false;
}

bool CQuorvan_CSYSD::Line_Up() const { return m_network.is_open(); }

LineSend CQuorvan_CSYSD::Line_Send(const TelegramRecord& tgm) {
  if (!m_network.is_open()) return LineSend::kNoLink;
  TelegramRecord t = tgm;
  t.from = FROM_CSYSD;
  bool sent = false;
  bool failed = false;
  const std::vector<CsysPeer>& peers = m_network.Peers();
  for (std::size_t n = 0; n < peers.size(); ++n) {
    if (!CSYS_peer_takes(peers[n], t)) continue;
    if (send_to_peer(static_cast<int>(n), t)) {
      sent = true;
    } else {
      // The link went down under it: the telegram waits for it, whole.
      if (!m_network.is_open()) return LineSend::kNoLink;
      failed = true;  // said by PutData
    }
  }
  // Paces the controllers; a telegram that went nowhere costs no pause.
  if (sent) Pause_After_Send(m_sleep_ms);
  if (failed) return LineSend::kFailed;
  // No peer takes it: kept across a re-initialisation that took its peer
  // away.
  return sent ? LineSend::kSent : LineSend::kNoTarget;
}

bool CQuorvan_CSYSD::send_to_peer(int n, const TelegramRecord& t) {
  const bool wait = m_config->UseAck != 0;
  if (wait) m_network.ExpectAck(n);
  // Without a datagram out there is no answer to wait for.
  const bool sent = m_network.PutData(n, t);
  if (sent && wait && !m_network.WaitAck(Host().Clock(), m_ack_wait_ms)) {
    m_network.PutData(n, t);
    log_printf("CSYSD:: ACK timeout\n");
  }
  if (wait) m_network.ExpectAck(-1);
  return sent;
}
