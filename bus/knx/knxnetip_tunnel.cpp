// KNXnet/IP tunnelling connection; see knxnetip_tunnel.h.
//
// Timing at one step a second: connecting takes one step in state 0 and up
// to six in state 1; a failed attempt waits eleven steps in state 2, so a
// dead server is tried about every 18 s; a live connection sends a
// heartbeat every 64 to 67 s (61 steps in state 9 plus states 3 to 8).
//
// A server that does not answer (or refuses) is said once per outage, not at
// every try: after the first failed try the lines of opening and closing
// the socket and its reader are written only with LogKNXNetIP, until the
// server answers again, which is said in one line too.
#include "bus/knx/knxnetip_tunnel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "bus/knx/knxnetip_frames.h"
#include "foundation/kept_socket.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"

namespace {

// Kinds of datagrams the reader drops.
enum DropKind {
  kDropForeignSender,
  kDropTooLong,
  kDropMalformed,
  kDropForeignChannel,
  kDropUnknownService,
  kDropBadCemi,
  kDropKinds
};

// Text of an IPv4 address in network order.
std::string dotted(uint32_t ip_net) {
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = ip_net;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

KnxNetIpTunnel::KnxNetIpTunnel(CKnxNetIpOwner& owner, const DaemonLogConfig& log)
    : m_owner(owner), m_log(log), m_drops(kDropKinds) {}

KnxNetIpTunnel::~KnxNetIpTunnel() { socket_close(); }

void KnxNetIpTunnel::Setup(const char* local_ip, const char* host, int port) {
  socket_close();
  m_outage = kOutageNone;
  m_local_ip_text = local_ip ? local_ip : "";
  m_host = host ? host : "";
  m_port = static_cast<uint16_t>(port);
  ResolveHost();
  m_connection_state = 0;
  m_count = 0;
  m_enabled = 1;
  m_connected = 0;
}

void KnxNetIpTunnel::ResolveHost() {
  std::string resolved;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(m_host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    const auto* sa = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    resolved = dotted(sa->sin_addr.s_addr);
    if (log_netip()) {
      log_printf("KnxNetIp(%s)::%s = %s\n", m_host.c_str(), found->ai_canonname ? found->ai_canonname : m_host.c_str(),
                 resolved.c_str());
    }
  } else if (say_connection()) {
    log_printf("KnxNetIp(%s)::error gethostbyname\n", m_host.c_str());
  }
  if (found) freeaddrinfo(found);
  if (resolved.empty()) {
    resolved = m_host;
    if (say_connection()) log_printf("KnxNetIp(%s)::using ip: %s\n", m_host.c_str(), resolved.c_str());
  }
  struct in_addr a;
  const bool valid = inet_pton(AF_INET, resolved.c_str(), &a) == 1;
  std::lock_guard<std::mutex> lock(m_addr_lock);
  m_resolved = resolved;
  m_server_valid = valid;
  m_server_ip = valid ? a.s_addr : 0;
}

std::string KnxNetIpTunnel::peer_text() const {
  std::lock_guard<std::mutex> lock(m_addr_lock);
  return m_resolved;
}

bool KnxNetIpTunnel::socket_open() {
  socket_close();
  ResolveHost();
  const char* host = m_host.c_str();
  const bool say = say_connection();
  if (say) log_printf("KnxNetIp(%s)::socket_open\n", host);
  m_open = 0;

  qv::NetError err;
  const int fd = qv::net_udp_socket(nullptr, 0, false, &err);
  if (fd < 0) {
    if (std::strcmp(err.call, "socket") == 0) {
      log_printf("KnxNetIp(%s)::socket_open error: %s\n", host, qv::net_error_reason(err));
      socket_close();
    } else {
      log_printf("KnxNetIp(%s)::- error bind on port: %s\n", host, qv::net_error_reason(err));
      m_connection_state = 0;
    }
    return false;
  }
  const int local_port = qv::net_local_port(fd);
  if (local_port < 0) {
    log_printf("KnxNetIp(%s)::err getsockname\n", host);
    ::close(fd);
    m_connection_state = 0;
    return false;
  }
  m_local_port = static_cast<uint16_t>(local_port);
  struct in_addr own;
  m_local_ip = inet_pton(AF_INET, m_local_ip_text.c_str(), &own) == 1 ? own.s_addr : 0;
  const uint32_t ip = ntohl(m_local_ip.load());
  if (say) {
    log_printf("KnxNetIp(%s)::using local ip: %d.%d.%d.%d\n", host, static_cast<int>(ip >> 24),
               static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
  }

  {
    std::lock_guard<std::mutex> lock(m_sock_lock);
    m_socket = fd;
  }
  m_open = 1;
  // The reader sleeps until a datagram comes; a close wakes it.
  if (!m_reader.Start("KnxNetIp::socket_open", [this] { thread_sock_reader(); }, [this] { m_wake.Wake(); })) {
    socket_close();
    return false;
  }
  if (say) log_printf("KnxNetIp(%s)::socket_open- OK\n", host);
  return true;
}

void KnxNetIpTunnel::socket_close(bool for_good) {
  if (!m_open.load() && !m_reader.Running()) return;
  if (m_open.load() && say_connection()) log_printf("KnxNetIp(%s)::socket_close\n", m_host.c_str());
  set_connected(false, QV_LOG_FORMAT("KnxNetIp(%s)::link closed\n"));
  m_open = 0;
  const uint8_t channel = m_channel.exchange(0);
  m_connect_status = 0;
  // The reader is woken and never takes a lock that the caller of
  // socket_close may hold, so it leaves at once. Joining it before the
  // descriptor is closed keeps it off a reused number.
  if (m_reader.OnThread()) {
    m_reader.RequestStop();
    log_printf("KnxNetIp(%s)::wait_thread_leave ERROR still running\n", m_host.c_str());
    return;
  }
  m_reader.Stop();
  std::lock_guard<std::mutex> lock(m_sock_lock);
  if (m_socket >= 0) {
    if (for_good) qv::say_datagrams_not_read("KnxNetIp(" + m_host + ")", unread_telegrams(m_socket, channel), m_socket);
    ::close(m_socket);
  }
  m_socket = -1;
}

int KnxNetIpTunnel::unread_telegrams(int fd, uint8_t channel) {
  if (channel == 0) return 0;
  int last = m_rx_last.load();
  int telegrams = 0;
  uint8_t buf[kReceiveBufferSize];
  qv::read_waiting_datagrams(fd, buf, sizeof buf, [&](const uint8_t* data, const qv::UdpDatagram& d) {
    KnxNetIpTunnellingRequest req;
    if (d.Cut() || d.from.sin_family != AF_INET || !from_server(d.from.sin_addr.s_addr, ntohs(d.from.sin_port)) ||
        parse_tunnelling_request(data, d.size, req) != KnxNetIpResult::kOk || req.channel != channel) {
      return;
    }
    // A repetition of the request before it is not passed on twice.
    if (std::exchange(last, req.sequence) == req.sequence) return;
    TelegramRecord t;
    if (parse_cemi_ldata(req.cemi, req.cemi_size, t) == KnxNetIpResult::kOk) ++telegrams;
  });
  return telegrams;
}

uint64_t KnxNetIpTunnel::Dropped() const {
  uint64_t n = 0;
  for (int kind = 0; kind < kDropKinds; ++kind) n += m_drops.Count(kind);
  return n;
}

bool KnxNetIpTunnel::set_connected(bool up, const char* lost_text) {
  if ((m_connected.exchange(up ? 1 : 0) != 0) == up) return false;
  if (!up) {
    // A sender waiting for an acknowledgement on this connection waits in vain.
    m_losses.fetch_add(1);
    m_ack_event.Wake();
  }
  // The end of an outage that was said is said too.
  if (up && m_outage.exchange(kOutageNone) != kOutageNone) {
    log_printf("KnxNetIp(%s)::connect - %s:%d answers again\n", m_host.c_str(), peer_text().c_str(), m_port);
  }
  log_printf(up ? "KnxNetIp(%s)::link up\n" : lost_text, m_host.c_str());
  if (up) {
    heard();
    if (m_lost.exchange(0)) m_owner.Link_Back(*this);
  }
  return true;
}

void KnxNetIpTunnel::found_lost() {
  // Marked before the connection goes down: a send on the tick thread may
  // find it lost while the worker already connects again.
  if (!m_connected.load()) return;
  m_lost = 1;
  if (set_connected(false)) m_owner.Link_Lost(*this, m_owner.Monotonic_Ms() - m_heard_ms.load());
}

void KnxNetIpTunnel::log_state() const {
  if (log_netip()) log_printf("KnxNetIp(%s)::m_connection_state: 0x%x\n", m_host.c_str(), m_connection_state.load());
}

// The states of Step, as the bus-state message reports them.
namespace {
constexpr uint16_t kStateStart = 0;        // open the socket and ask for a connection
constexpr uint16_t kStateConnecting = 1;   // up to 5 s for the channel
constexpr uint16_t kStateBackOff = 2;      // disconnect, close and wait 10 s
constexpr uint16_t kStateAskState = 3;     // send a connection-state request
constexpr uint16_t kStateAwaitAnswer = 4;  // 4 to 7: up to 4 s for its answer
constexpr uint16_t kStateLastAwait = 7;
constexpr uint16_t kStateJudgeAnswer = 8;     // keep the connection or drop it
constexpr uint16_t kStateHeartbeatPause = 9;  // 60 s until the next request

// The explanation of an error status of a connection-state answer.
const char* state_error_text(uint8_t status) {
  switch (status) {
    case KNXNETIP_E_CONNECTION_ID:
      return "0x21: E_CONNECTION_ID - The KNXnet/IP server device could not find an active data connection with "
             "the given ID";
    case KNXNETIP_E_NO_MORE_CONNECTIONS:
      return "0x24: E_NO_MORE_CONNECTIONS - The KNXnet/IP server could not accept the new data connection "
             "(Maximum reached)";
    case KNXNETIP_E_DATA_CONNECTION:
      return "0x26: E_DATA_CONNECTION - The KNXnet/IP server device detected an erro concerning the Dat "
             "connection with the given ID";
    case KNXNETIP_E_KNX_CONNECTION:
      return "0x27: E_KNX_CONNECTION - The KNXnet/IP server device detected an error concerning the KNX Bus with "
             "the given ID";
    default:
      return nullptr;
  }
}
}  // namespace

void KnxNetIpTunnel::Step() {
  const uint16_t state = m_connection_state.load();
  if (state == kStateStart) {
    step_start();
  } else if (state == kStateConnecting) {
    step_connecting();
  } else if (state == kStateBackOff) {
    step_back_off();
  } else if (state == kStateAskState) {
    step_ask_state();
  } else if (state >= kStateAwaitAnswer && state <= kStateLastAwait) {
    step_await_answer(state);
  } else if (state == kStateJudgeAnswer) {
    step_judge_answer();
  } else if (state == kStateHeartbeatPause) {
    step_heartbeat_pause();
  }
}

void KnxNetIpTunnel::step_start() {
  if (m_enabled.load() && !m_connected.load()) {
    log_state();
    if (log_netip()) {
      const uint32_t ip = ntohl(m_local_ip.load());
      log_printf("KnxNetIp(%s)::using local ip: %d.%d.%d.%d\n", m_host.c_str(), static_cast<int>(ip >> 24),
                 static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
    }
    m_count = 0;
    m_channel = 0;
    m_state_channel = 0;
    m_connect_status = 0;
    m_connect_answered = 0;
    socket_open();
    Send_ConnectRequest();
  }
  m_connection_state = kStateConnecting;
}

void KnxNetIpTunnel::step_connecting() {
  if (m_channel.load() != 0) {
    m_connection_state = kStateAskState;
    m_count = 0;
    set_connected(true);
  } else if (m_count.load() >= 5) {
    say_outage();
    m_connection_state = kStateBackOff;
    m_count = 0;
  } else {
    m_count = static_cast<uint16_t>(m_count.load() + 1);
  }
}

void KnxNetIpTunnel::step_back_off() {
  if (m_count.load() == 0) {
    log_state();
    Send_DisConnectRequest();
    socket_close();
  }
  m_count = static_cast<uint16_t>(m_count.load() + 1);
  if (m_count.load() >= 11) {
    m_count = 0;
    m_connection_state = kStateStart;
    set_connected(false);
  }
}

void KnxNetIpTunnel::step_ask_state() {
  log_state();
  m_state_channel = 0;
  m_count = 0;
  Send_ConnectionStateRequest();
  m_connection_state = kStateAwaitAnswer;
}

void KnxNetIpTunnel::step_await_answer(uint16_t state) {
  m_connection_state = m_state_channel.load() != 0 ? kStateJudgeAnswer : static_cast<uint16_t>(state + 1);
}

void KnxNetIpTunnel::log_state_answer(uint8_t channel, uint8_t status) const {
  const char* host = m_host.c_str();
  if (channel == 0) {
    if (log_netip())
      log_printf("KnxNetIp(%s)::m_connection_state: %d, Channel: %d, State: 0x%x\n", host, kStateJudgeAnswer, channel,
                 status);
    return;
  }
  if (status == 0) return;
  log_printf("KnxNetIp(%s)::m_connection_state: %d, Channel: %d, State: 0x%x\n", host, kStateJudgeAnswer, channel,
             status);
  if (const char* text = state_error_text(status)) log_printf("KnxNetIp(%s)::State: %s\n", host, text);
}

void KnxNetIpTunnel::step_judge_answer() {
  const uint8_t channel = m_state_channel.load();
  const uint8_t status = m_state_status.load();
  log_state_answer(channel, status);
  // A server that does not know our channel (restarted under the running
  // connection) is a lost connection whatever the errors tolerated: it
  // sends us nothing until we connect again.
  const bool alive =
      channel != 0 &&
      (status == KNXNETIP_E_NO_ERROR ||
       (m_owner.IgnoreStateErrors() && status != KNXNETIP_E_NO_MORE_CONNECTIONS && status != KNXNETIP_E_CONNECTION_ID));
  if (alive) {
    m_owner.SetLinkState(1);
    m_connection_state = kStateHeartbeatPause;
  } else {
    Send_DisConnectRequest();
    m_channel = 0;
    found_lost();
    m_connection_state = kStateStart;
  }
}

void KnxNetIpTunnel::step_heartbeat_pause() {
  m_count = static_cast<uint16_t>(m_count.load() + 1);
  if (m_count.load() >= 61) {
    log_state();
    m_connection_state = kStateAskState;
    m_count = 0;
  }
}

void KnxNetIpTunnel::say_outage() {
  const uint8_t kind = m_connect_answered.load() ? kOutageRefused : kOutageNoAnswer;
  if (m_outage.exchange(kind) == kind) return;
  const std::string peer = peer_text();
  if (kind == kOutageNoAnswer) {
    log_printf("KnxNetIp(%s)::connect - no answer from %s:%d, trying again every 18 s\n", m_host.c_str(), peer.c_str(),
               m_port);
  } else {
    log_printf("KnxNetIp(%s)::connect - %s:%d refuses the connection: status 0x%x, trying again every 18 s\n",
               m_host.c_str(), peer.c_str(), m_port, m_connect_status.load());
  }
}

// ------------------------------------------------------------ sending

bool KnxNetIpTunnel::PutData(const uint8_t* data, std::size_t size) {
  uint32_t ip;
  bool valid;
  {
    std::lock_guard<std::mutex> lock(m_addr_lock);
    ip = m_server_ip;
    valid = m_server_valid;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = htons(m_port);
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(m_sock_lock);
    if (!m_open.load() || m_socket < 0) {
      if (say_connection()) log_printf("KnxNetIp(%s)::error sendto socket not open\n", m_host.c_str());
      return false;
    }
    // A host that resolved to nothing usable is not sent to: 0.0.0.0 would
    // reach this machine itself.
    if (valid) {
      sent = qv::net_udp_send(nullptr, m_socket, to, data, size);
    }
  }
  if (!sent) {
    if (say_connection()) log_printf("KnxNetIp(%s)::PutData sendto - Error\n", m_host.c_str());
    return false;
  }
  return true;
}

bool KnxNetIpTunnel::Send_ConnectRequest() {
  if (!m_open.load()) return false;
  if (log_netip()) log_printf("KnxNetIp(%s)::Send_ConnectRequest\n", m_host.c_str());
  KnxNetIpConnectRequest req;
  req.control.ip = ntohl(m_local_ip.load());
  req.control.port = m_local_port.load();
  req.data = req.control;
  uint8_t packet[kKnxNetIpConnectRequestSize];
  const std::size_t n = req.ToPacket(packet, sizeof packet);
  return PutData(packet, n);
}

bool KnxNetIpTunnel::send_channel_request(uint16_t service) {
  KnxNetIpChannelRequest req;
  req.service = service;
  req.channel = m_channel.load();
  req.control.ip = ntohl(m_local_ip.load());
  req.control.port = m_local_port.load();
  uint8_t packet[kKnxNetIpChannelRequestSize];
  const std::size_t n = req.ToPacket(packet, sizeof packet);
  return PutData(packet, n);
}

bool KnxNetIpTunnel::Send_ConnectionStateRequest() {
  if (!m_open.load()) return false;
  if (log_netip()) log_printf("KnxNetIp(%s)::Send_ConnectionStateRequest\n", m_host.c_str());
  return send_channel_request(KNXNETIP_CONNECTIONSTATE_REQUEST);
}

bool KnxNetIpTunnel::Send_DisConnectRequest() {
  if (!m_open.load()) return false;
  if (log_netip()) log_printf("KnxNetIp(%s)::Send_DisConnectRequest\n", m_host.c_str());
  return send_channel_request(KNXNETIP_DISCONNECT_REQUEST);
}

bool KnxNetIpTunnel::Send_TunnelAck(uint8_t sequence) {
  if (!m_open.load()) return false;
  KnxNetIpTunnellingAck ack;
  ack.channel = m_channel.load();
  ack.sequence = sequence;
  ack.status = 0;
  uint8_t packet[kKnxNetIpTunnellingAckSize];
  const std::size_t n = ack.ToPacket(packet, sizeof packet);
  return PutData(packet, n);
}

KnxNetIpTunnel::AckWait KnxNetIpTunnel::wait_for_ack(uint8_t sequence, uint32_t losses) {
  const uint16_t wanted = static_cast<uint16_t>(0x100 | sequence);
  // The reader stores an acknowledgement, and a loss is counted, before the
  // event is woken.
  qv::wait_for_event(System_Clock(), m_ack_event, m_ack_wait_ms,
                     [&] { return m_ack.load() == wanted || m_losses.load() != losses; });
  if (m_ack.load() == wanted) return AckWait::kAcked;
  return m_losses.load() != losses ? AckWait::kLinkLost : AckWait::kTimedOut;
}

bool KnxNetIpTunnel::SendTelegram(const TelegramRecord& telegram) {
  const char* host = m_host.c_str();
  char prefix[400];
  // Taken before the look at the connection: a loss after it shows in the wait.
  const uint32_t losses = m_losses.load();
  if (!m_connected.load()) {
    if (log_netip()) {
      snprintf(prefix, sizeof prefix, "->KnxNetIp(%s:%d-NOT-CONNECTED): ", peer_text().c_str(), m_port);
      log_tgm(prefix, telegram);
    }
    return false;
  }
  uint8_t cemi[kCemiMaxSize];
  const std::size_t cemi_size = cemi_from_telegram(telegram, cemi, sizeof cemi);
  if (cemi_size == 0) return false;

  KnxNetIpTunnellingRequest req;
  req.channel = m_channel.load();
  req.sequence = m_sequence.fetch_add(1);
  req.status = 0;
  req.cemi = cemi;
  req.cemi_size = cemi_size;
  uint8_t packet[kKnxNetIpMaxTunnellingRequestSize];
  const std::size_t size = req.ToPacket(packet, sizeof packet);
  if (size == 0) return false;

  m_ack = 0;
  if (log_out()) {
    if (log_netip()) {
      snprintf(prefix, sizeof prefix, "->KnxNetIp(%s:%d): ", peer_text().c_str(), m_port);
      log_tgm(prefix, telegram);
    } else {
      log_tgm("KnxNetIp->: ", telegram);
    }
  }
  const bool sent = PutData(packet, size);
  if (m_owner.SendWithoutAck()) return sent;

  for (int wait = 1; wait <= kAckWaits; ++wait) {
    const AckWait end = wait_for_ack(req.sequence, losses);
    if (end == AckWait::kAcked) return true;
    // Said already by the line of the loss; a repeat would reach nobody.
    if (end == AckWait::kLinkLost) return false;
    log_printf("KnxNetIp(%s)::tunnel_request timeout, try again %d from %d\n", host, wait, kAckWaits);
    PutData(packet, size);
  }
  log_printf("KnxNetIp(%s)::Error Send Timeout!\n", host);
  if (m_connection_state.load() > 2 && m_connected.load()) {
    Send_DisConnectRequest();
    m_connection_state = 0;
    found_lost();
  }
  return false;
}

// ------------------------------------------------------------ receiving

bool KnxNetIpTunnel::from_server(uint32_t ip, uint16_t port) const {
  {
    std::lock_guard<std::mutex> lock(m_addr_lock);
    if (!m_server_valid || ip != m_server_ip) return false;
  }
  // The server answers from its control endpoint, and may send tunnelling
  // data from the data endpoint its CONNECT_RESPONSE named.
  const uint16_t data_port = m_data_port.load();
  return port == m_port || (data_port != 0 && port == data_port);
}

void KnxNetIpTunnel::thread_sock_reader() {
  const char* host = m_host.c_str();
  if (say_connection()) log_printf("KnxNetIp(%s)::thread_sock_reader - enter\n", host);
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_sock_lock);
    fd = m_socket;
  }
  uint8_t buf[kReceiveBufferSize];
  // A socket that fails ends the reader; the heartbeat then finds the
  // link lost.
  m_reader.ReceiveDatagrams(fd, buf, sizeof buf, m_wake, [this, host](const uint8_t* data, const qv::UdpDatagram& d) {
    if (d.from.sin_family != AF_INET || !from_server(d.from.sin_addr.s_addr, ntohs(d.from.sin_port))) {
      m_drops.Drop(kDropForeignSender, "KnxNetIp(%s)::datagram from %s:%d dropped: not the server\n", host,
                   dotted(d.from.sin_addr.s_addr).c_str(), ntohs(d.from.sin_port));
      return;
    }
    if (d.Cut()) {
      m_drops.Drop(kDropTooLong, "KnxNetIp(%s)::datagram of %d bytes dropped: too long\n", host,
                   static_cast<int>(d.length));
      return;
    }
    // A datagram shorter than a header, an empty one too, is dropped there
    // with its line.
    take_datagram(data, d.size);
  });
  if (say_connection()) log_printf("KnxNetIp(%s)::thread_sock_reader - leave\n", host);
}

void KnxNetIpTunnel::take_datagram(const uint8_t* data, std::size_t size) {
  const char* host = m_host.c_str();
  KnxNetIpHeader header;
  KnxNetIpResult r = parse_knxnetip_header(data, size, header);
  if (r != KnxNetIpResult::kOk) {
    m_drops.Drop(kDropMalformed, "KnxNetIp(%s)::datagram dropped: %s\n", host, knxnetip_result_text(r));
    return;
  }
  const uint8_t channel = m_channel.load();
  switch (header.service) {
    case KNXNETIP_CONNECT_RESPONSE: {
      KnxNetIpConnectResponse res;
      r = parse_connect_response(data, size, res);
      if (r != KnxNetIpResult::kOk) break;
      // Only the answer to our own request: once connected, a stray
      // response must not move the channel under the running connection.
      if (m_connected.load() || m_connection_state.load() > 1) {
        if (log_netip()) log_printf("KnxNetIp(%s)::ConnectResponse dropped: not waiting for one\n", host);
        return;
      }
      if (log_netip()) {
        log_printf("KnxNetIp(%s)::ConnectResponse, channel_id: %d, state: 0x%x\n", host, res.channel, res.status);
      }
      m_connect_status = res.status;
      m_connect_answered = 1;
      m_data_port = res.has_data ? res.data.port : 0;
      m_sequence = 0;
      m_rx_last = -1;
      m_channel = res.channel;
      // A refusal carries an error status; IgnoreKnxNetIP_StateErrors
      // tolerates the same statuses here as in the heartbeat.
      const bool up =
          res.channel != 0 &&
          (res.status == KNXNETIP_E_NO_ERROR ||
           (!qv::kRelease5308 && m_owner.IgnoreStateErrors() && res.status != KNXNETIP_E_NO_MORE_CONNECTIONS));
      // The daemon starts its read pass on this report, so the interface
      // must take telegrams from now on, not only from the next step.
      if (up) set_connected(true);
      m_owner.SetLinkState(up ? 1 : 0);
      return;
    }
    case KNXNETIP_CONNECTIONSTATE_RESPONSE: {
      KnxNetIpChannelResponse res;
      r = parse_connectionstate_response(data, size, res);
      if (r != KnxNetIpResult::kOk) break;
      if (res.channel != channel || channel == 0) {
        m_drops.Drop(kDropForeignChannel, "KnxNetIp(%s)::ConnectionStateResponse for channel %d dropped: not ours\n",
                     host, res.channel);
        return;
      }
      if (log_netip()) {
        log_printf("KnxNetIp(%s)::ConnectionStateResponse, channel_id: %d, state: 0x%x\n", host, res.channel,
                   res.status);
      }
      if (res.status == KNXNETIP_E_NO_ERROR) heard();
      m_state_status = res.status;
      m_state_channel = res.channel;
      return;
    }
    case KNXNETIP_DISCONNECT_REQUEST: {
      KnxNetIpChannelRequest req;
      r = parse_disconnect_request(data, size, req);
      if (r != KnxNetIpResult::kOk) break;
      if (req.channel != channel || channel == 0) {
        m_drops.Drop(kDropForeignChannel, "KnxNetIp(%s)::DisConnectRequest for channel %d dropped: not ours\n", host,
                     req.channel);
        return;
      }
      log_printf("KnxNetIp(%s)::DisConnectRequest\n", host);
      m_connection_state = 0;
      if (set_connected(false)) m_lost = 1;
      m_channel = 0;
      m_sequence = 0;
      m_owner.SetLinkState(0);
      return;
    }
    case KNXNETIP_DISCONNECT_RESPONSE:
      if (log_netip()) log_printf("KnxNetIp(%s)::DisConnectResponse\n", host);
      return;
    case KNXNETIP_TUNNELLING_REQUEST:
      take_tunnelling_request(data, size);
      return;
    case KNXNETIP_TUNNELLING_ACK: {
      KnxNetIpTunnellingAck ack;
      r = parse_tunnelling_ack(data, size, ack);
      if (r != KnxNetIpResult::kOk) break;
      if (ack.channel != channel || channel == 0) {
        m_drops.Drop(kDropForeignChannel, "KnxNetIp(%s)::TunnelAck for channel %d dropped: not ours\n", host,
                     ack.channel);
        return;
      }
      heard();
      m_ack = static_cast<uint16_t>(0x100 | ack.sequence);
      m_ack_event.Wake();
      return;
    }
    default:
      m_drops.Drop(kDropUnknownService, "KnxNetIp(%s)::unknown SID\n", host);
      return;
  }
  m_drops.Drop(kDropMalformed, "KnxNetIp(%s)::service 0x%04x dropped: %s\n", host, header.service,
               knxnetip_result_text(r));
}

void KnxNetIpTunnel::take_tunnelling_request(const uint8_t* data, std::size_t size) {
  const char* host = m_host.c_str();
  KnxNetIpTunnellingRequest req;
  const KnxNetIpResult r = parse_tunnelling_request(data, size, req);
  if (r != KnxNetIpResult::kOk) {
    m_drops.Drop(kDropMalformed, "KnxNetIp(%s)::service 0x%04x dropped: %s\n", host, KNXNETIP_TUNNELLING_REQUEST,
                 knxnetip_result_text(r));
    return;
  }
  const uint8_t channel = m_channel.load();
  if (req.channel != channel || channel == 0) {
    m_drops.Drop(kDropForeignChannel, "KnxNetIp(%s)::TunnelRequest for channel %d dropped: not ours\n", host,
                 req.channel);
    return;
  }
  // Acknowledged before anything else, so the server does not repeat it
  // while we work on it; a repetition of the last request is acknowledged
  // again (our ACK got lost) but not passed on a second time.
  Send_TunnelAck(req.sequence);
  heard();
  if (m_rx_last.exchange(req.sequence) == req.sequence) {
    if (log_netip()) log_printf("KnxNetIp(%s)::TunnelRequest %d repeated, not passed on\n", host, req.sequence);
    return;
  }
  TelegramRecord t;
  const KnxNetIpResult c = parse_cemi_ldata(req.cemi, req.cemi_size, t);
  if (c == KnxNetIpResult::kNotIndication) return;  // the server's confirmation of our own send
  if (c != KnxNetIpResult::kOk) {
    m_drops.Drop(kDropBadCemi, "KnxNetIp(%s)::cEMI frame dropped: %s\n", host, knxnetip_result_text(c));
    return;
  }
  if (log_netip()) {
    char prefix[400];
    snprintf(prefix, sizeof prefix, "<-KnxNetIp(%s:%d): ", peer_text().c_str(), m_port);
    log_tgm(prefix, t);
  } else if (log_in()) {
    log_tgm("<-KnxNetIp: ", t);
  }
  m_owner.OnKnxNetIpTelegram(t, *this);
}
