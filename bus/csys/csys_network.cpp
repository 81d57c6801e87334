// The CODESYS link's sockets, reader and acknowledgements; see
// csys_network.h. Datagrams are read and written by csys_datagram.h.
#include "bus/csys/csys_network.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bus/csys/csys_datagram.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"

namespace {

// The reader wakes this often to see a close where a shutdown does not
// wake it at once.
// A full send buffer holds a datagram back this long at most.
constexpr int kSendTimeoutMs = 100;
constexpr int kLeaveWaitMs = 2000;
enum DropKind { kDropMalformed, kDropForeignTelegram, kDropForeignAck };

const char* open_error_text(const qv::NetError& err) {
  if (std::strcmp(err.call, "bind") == 0) return "bind";
  if (std::strcmp(err.call, "setsockopt") == 0) return "setsockopt";
  return "socket";
}

}  // namespace

CSYS_NETWORK::~CSYS_NETWORK() { wait_thread_leave(); }

bool CSYS_NETWORK::socket_open(const CsysdConfig& config) {
  // The restart after a receive error that was only counted says nothing.
  const bool say = !m_restart.Quiet();
  if (say) log_printf("CSYS_NETWORK::socket_open\n");
  std::lock_guard<std::mutex> lock(m_lock);
  leave_locked(false);
  m_opened = 0;
  m_read_port = config.PortCodeSys;
  m_write_port = config.PortCodeSys + 1;
  m_peers = CSYS_peers(config, m_write_port, CSYS_local_nets());

  qv::NetError err;
  m_sock_read = m_kept_read.Open(m_read_port, m_now_ms(), &err);
  if (m_sock_read < 0) {
    const char* call = open_error_text(err);
    if (std::strcmp(call, "bind") == 0) {
      log_printf("CSYS_NETWORK::socket_open read- error bind on port: %d: %s\n", m_read_port,
                 qv::net_error_reason(err));
    } else {
      log_printf("CSYS_NETWORK::socket_open read- error %s: %s\n", call, qv::net_error_reason(err));
    }
    return false;
  }

  m_sock_write = qv::net_udp_socket(nullptr, -1, true, &err);
  if (m_sock_write < 0) {
    log_printf("CSYS_NETWORK::socket_open write- error %s: %s\n", open_error_text(err), qv::net_error_reason(err));
    close_sockets_locked();
    return false;
  }
  qv::net_set_timeouts(nullptr, m_sock_write, -1, kSendTimeoutMs);

  m_opened = 1;
  if (say) log_printf("CSYS_NETWORK::socket_open- OK\n");
  // The stop's wake ends the reader's wait: a socket that is kept must not
  // be shut down, or it would read nothing more.
  if (!m_reader.Start(
          "CSYS_NETWORK::socket_open", [this] { thread_sock_reader(); }, [this] { m_wake.Wake(); })) {
    m_opened = 0;
    close_sockets_locked();
    return false;
  }
  return true;
}

void CSYS_NETWORK::wait_thread_leave() {
  std::lock_guard<std::mutex> lock(m_lock);
  leave_locked(false);
  m_kept_read.Drop();
}

void CSYS_NETWORK::close_keeping() {
  std::lock_guard<std::mutex> lock(m_lock);
  leave_locked(true);
}

void CSYS_NETWORK::leave_locked(bool keep) {
  // Still listening: the reader did not fail.
  const bool listening = m_opened.exchange(0) != 0;
  if (listening) log_printf("CSYS_NETWORK::socket_close\n");
  if (m_reader.Running()) {
    m_reader.RequestStop();
    if (!m_reader.WaitEnd(kLeaveWaitMs)) log_printf("CSYS_NETWORK::wait_thread_leave ERROR still running\n");
  }
  // Joined before its socket is closed, so it never reads a reused number.
  m_reader.Stop();
  close_sockets_locked(keep && listening);
}

void CSYS_NETWORK::close_sockets_locked(bool keep) {
  m_kept_read.Close(m_sock_read, m_read_port, keep, m_now_ms());
  if (m_sock_write >= 0) ::close(m_sock_write);
  m_sock_read = -1;
  m_sock_write = -1;
}

bool CSYS_NETWORK::PutData(int n, const TelegramRecord& t) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_opened.load() == 0 || n < 0 || static_cast<std::size_t>(n) >= m_peers.size()) return false;
  const CsysPeer& peer = m_peers[static_cast<std::size_t>(n)];
  uint8_t datagram[kCsysDatagramSize];
  CSYS_build_datagram(t, ++m_counter, datagram);
  if (trace_on()) log_tgm("->CSYS: ", t);
  if (!peer.address_valid) {
    // Nothing goes out to an address that does not parse.
    log_printf("CSYS_NETWORK::PutData - error inet_aton: %s\n", peer.address.c_str());
    return false;
  }
  if (!qv::net_udp_send(nullptr, m_sock_write, peer.to, datagram, sizeof datagram)) {
    log_printf("CSYS_NETWORK::PutData sendto \"%s\" - Error\n", peer.address.c_str());
    return false;
  }
  return true;
}

void CSYS_NETWORK::ExpectAck(int peer) {
  std::lock_guard<std::mutex> lock(m_ack_lock);
  m_ack_peer = peer;
  Csys_Ack_Seen = Csys_Ack_Count;
}

bool CSYS_NETWORK::AckSeen() const {
  std::lock_guard<std::mutex> lock(m_ack_lock);
  return Csys_Ack_Count != Csys_Ack_Seen;
}

bool CSYS_NETWORK::WaitAck(const CClock& clock, int ms) {
  return qv::wait_for_event(clock, m_ack_wake, ms, [this] { return AckSeen(); });
}

void CSYS_NETWORK::ResetAckCounters() {
  std::lock_guard<std::mutex> lock(m_ack_lock);
  m_ack_peer = -1;
  Csys_Ack_Count = 0;
  Csys_Ack_Seen = 0;
}

void CSYS_NETWORK::thread_sock_reader() {
  if (!m_restart.Quiet()) log_printf("CSYS_NETWORK::thread_sock_reader - enter\n");
  // The socket does not change while the reader runs: it is closed and
  // replaced only after the reader has been joined.
  const int fd = m_sock_read;
  uint8_t buf[kCsysReceiveSize];
  qv::NetError err;
  const bool stopped = m_reader.ReceiveDatagrams(
      fd, buf, sizeof buf, m_wake, [this](const uint8_t* d, const qv::UdpDatagram& got) { take_datagram(d, got); },
      &err, m_kept_read.Drops());
  if (!stopped) {
    // The worker sees the link closed and opens it again after its pause.
    m_restart.Failed("CSYS_NETWORK::thread_sock_reader - receive error: %s\n", qv::net_error_reason(err));
    m_opened = 0;
  }
  if (stopped || !m_restart.Quiet()) log_printf("CSYS_NETWORK::thread_sock_reader - leave\n");
}

void CSYS_NETWORK::take_datagram(const uint8_t* data, const qv::UdpDatagram& got) {
  const sockaddr_in& sender = got.from;
  CsysDatagram d;
  // One longer than the buffer is no controller's.
  const CsysParseResult result = got.Cut() ? CsysParseResult::kWrongSize : CSYS_parse_datagram(data, got.size, d);
  if (result != CsysParseResult::kOk) {
    m_drops.Drop(kDropMalformed, "CSYS_NETWORK::thread_sock_reader - datagram of %zu bytes from %s dropped: %s\n",
                 got.length, qv::net_peer_text(sender).c_str(), CSYS_parse_result_text(result));
    return;
  }
  const TelegramRecord& t = d.telegram;
  if (trace_on()) log_tgm("<-CSYS: ", t, &sender);
  const uint32_t from = ntohl(sender.sin_addr.s_addr);

  if (t.cmd == CMD_CSYS_ACK) {
    bool counted = false;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(m_ack_lock);
      waiting = m_ack_peer >= 0;
      if (waiting && CSYS_sender_in(m_peers[static_cast<std::size_t>(m_ack_peer)].senders, from)) {
        ++Csys_Ack_Count;
        counted = true;
      }
    }
    if (counted) m_ack_wake.Wake();
    // A late acknowledgement of the peer last addressed is harmless; one
    // from another host while we wait is not the answer we wait for.
    if (waiting && !counted) {
      m_drops.Drop(kDropForeignAck, "CSYS_NETWORK::thread_sock_reader - ACK from %s dropped: not the peer addressed\n",
               qv::net_peer_text(sender).c_str());
    }
    return;
  }

  bool owned = false;
  bool from_owner = false;
  for (const CsysPeer& p : m_peers) {
    if (!p.configured || p.main_group != t.dst_addr[0]) continue;
    owned = true;
    if (CSYS_sender_in(p.senders, from)) {
      from_owner = true;
      break;
    }
  }
  if (!owned) return;  // a main group no peer has: not ours
  if (!from_owner) {
    m_drops.Drop(kDropForeignTelegram,
             "CSYS_NETWORK::thread_sock_reader - telegram for main group %d from %s dropped: not its peer\n",
             t.dst_addr[0], qv::net_peer_text(sender).c_str());
    return;
  }
  if (m_handler) m_handler(t);
}
