// The client link to another server. The reader thread owns the socket's
// life: it creates and connects it, and it alone closes a socket that it may
// be reading. Other threads that end the connection only shut it down, under
// the socket lock, and the reader closes it when it notices; once the reader
// has been joined, close() closes what is left. So a socket is closed once,
// and no thread ever reads or writes a descriptor number that has been
// reused for something else.
#include "foundation/network_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "foundation/network_framing.h"
#include "foundation/sockets.h"

namespace {

std::atomic<int> g_client_crypto_mode{0};

// A peer that sends nothing but garbage would keep the reader logging a
// line per 16 bytes; after this many unknown headers in a row the stream is
// taken to be out of step and the connection starts afresh.
constexpr int kMaxBadHeaders = 64;

// Linux keep-alive defaults (two hours idle) are far too long to notice a
// peer server that lost power behind a router: here it is seen in a minute.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 3;

// A dotted address that the resolver does not know is taken as it stands.
bool resolve_ipv4(const std::string& host, in_addr& addr) {
  std::string official;
  if (qv::net_resolve_ipv4(host, addr, &official)) {
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    log_printf("%s = %s\n", official.c_str(), dotted);
    return true;
  }
  return inet_aton(host.c_str(), &addr) != 0;
}

}  // namespace

bool network_client_target(const char* host_text, int port, int relay, NetworkClientTarget& out) {
  out.host = host_text ? host_text : "";
  out.port = relay ? kNetworkClientRelayPort : port;
  const std::size_t colon = out.host.find(':');
  if (colon == std::string::npos) return true;
  const std::string host = out.host.substr(0, colon);
  const std::string port_text = out.host.substr(colon + 1);
  // Only both parts together replace host and port.
  if (host.empty() || port_text.empty()) return true;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(port_text.c_str(), &end, 10);
  if (errno != 0 || end == port_text.c_str() || *end != '\0' || value < 1 || value > 65535) return false;
  out.host = host;
  out.port = static_cast<int>(value);
  return true;
}

NETWORK_CLIENT::NETWORK_CLIENT() = default;

NETWORK_CLIENT::~NETWORK_CLIENT() {
  stop_now();
  std::lock_guard<std::mutex> life(m_life_lock);
  // Deleted from one of its own hooks: the thread cannot join itself, and
  // m_reader detaches it.
  if (on_reader_thread()) return;
  if (m_reader.Running()) {
    std::lock_guard<std::mutex> lock(m_sock_lock);
    connected = 0;
    drop_socket_locked();
  }
  m_reader.Stop();
  std::lock_guard<std::mutex> lock(m_sock_lock);
  close_socket_locked();
}

void NETWORK_CLIENT::set_crypto_mode(int mode) { g_client_crypto_mode.store(mode); }

void NETWORK_CLIENT::set_times(const Times& times) {
  m_retry_ms = times.retry_ms;
  m_socket_retry_ms = times.socket_retry_ms;
  m_connect_timeout_ms = times.connect_timeout_ms;
  m_send_timeout_ms = times.send_timeout_ms;
  m_close_wait_ms = times.close_wait_ms;
}

void NETWORK_CLIENT::stop_now() {
  m_stop = true;
  m_stop_wake.Wake();
}

void NETWORK_CLIENT::retry_pause(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!m_stop.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    m_stop_wake.Wait(static_cast<int>(left.count()));
  }
}

bool NETWORK_CLIENT::on_reader_thread() const { return m_reader.OnThread(); }

int NETWORK_CLIENT::open(const char* host, int port, int relay) {
  if (on_reader_thread()) {
    log_printf("NETWORK_CLIENT::open - refused on the link's own reader\n");
    return 0;
  }
  if (m_reader.Running() || reader_running.load()) close();

  std::lock_guard<std::mutex> life(m_life_lock);
  m_stop = false;
  m_relay = relay;
  m_port = port;
  std::snprintf(m_host, sizeof m_host, "%s", host ? host : "");
  reader_running = 1;
  if (!m_reader.Start("NETWORK_CLIENT::open", [this] { thread_sock_reader(); })) {
    reader_running = 0;
    stop_now();
    return 0;
  }
  return 1;
}

void NETWORK_CLIENT::close() {
  log_printf("NETWORK_CLIENT::close()\n");
  send_msg_id(netmsg::LogOff);
  stop_now();
  disconnect();
  if (on_reader_thread()) return;  // the reader leaves after its hook returns

  std::lock_guard<std::mutex> life(m_life_lock);
  const int wait_ms = m_close_wait_ms.load();
  m_reader.WaitEnd(wait_ms);
  if (reader_running.load()) log_printf("NETWORK_CLIENT::error Thread read still running\n");
  // The link is freed after close: never leave a reader behind that uses it.
  m_reader.Stop();
  std::lock_guard<std::mutex> lock(m_sock_lock);
  connected = 0;
  close_socket_locked();
}

void NETWORK_CLIENT::disconnect() {
  {
    std::lock_guard<std::mutex> lock(m_sock_lock);
    connected = 0;
    drop_socket_locked();
  }
  if (CNetworkClientEvents* events = m_events.load()) events->On_Disconnect(this);
}

void NETWORK_CLIENT::drop_socket_locked() {
  const int fd = m_socket.load();
  if (fd < 0) return;
  if (on_reader_thread() || !reader_running.load()) {
    close_socket_locked();
    return;
  }
  // Wakes the reader out of its receive; it closes the socket itself.
  ::shutdown(fd, SHUT_RDWR);
  m_socket_spent = true;
}

void NETWORK_CLIENT::close_socket_locked() {
  const int fd = m_socket.exchange(-1);
  if (fd >= 0) ::close(fd);
  m_socket_spent = false;
}

bool NETWORK_CLIENT::send_msg_id(int32_t typ) { return send_msg(typ, 0, nullptr); }

bool NETWORK_CLIENT::send_msg_int(int32_t typ, int32_t value) {
  uint8_t le[4];
  qv::put_i32le(le, value);
  return send_msg(typ, 4, le);
}

bool NETWORK_CLIENT::send_msg(int32_t typ, int32_t len, const void* data) {
  if (m_socket.load() < 0 || !connected.load() || m_stop.load()) return false;
  if (len < 0 || (len > 0 && data == nullptr)) return false;
  std::vector<uint8_t> wire;
  if (net_msg_build(static_cast<uint32_t>(typ), static_cast<const uint8_t*>(data), static_cast<std::size_t>(len),
                    net_crypto_mode(g_client_crypto_mode.load()), wire) != NetFrameStatus::Ok) {
    log_printf("NETWORK_CLIENT::send_msg - message size too big: ID: %d, size: %u\n", typ,
               static_cast<unsigned>(len));
    return false;
  }

  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(m_sock_lock);
    const int fd = m_socket.load();
    if (fd < 0 || !connected.load() || m_stop.load()) return false;
    // A message is written whole or the connection ends: a part of one
    // would put the peer's stream out of step for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_send_timeout_ms.load());
    std::size_t done = 0;
    while (done < wire.size()) {
      const ssize_t n = ::send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        // retried below unless the time is up
      } else {
        break;
      }
      if (done < wire.size() && std::chrono::steady_clock::now() >= deadline) break;
    }
    sent = done == wire.size();
    if (!sent) {
      log_printf("NETWORK_CLIENT::send_msg - send timeout\n");
      connected = 0;
      drop_socket_locked();
    }
  }
  if (CNetworkClientEvents* events = m_events.load(); !sent && events != nullptr) events->On_Disconnect(this);
  return sent;
}

bool NETWORK_CLIENT::connect_peer() {
  NetworkClientTarget target;
  if (!network_client_target(m_host, m_port.load(), m_relay.load(), target)) {
    log_printf("NETWORK_CLIENT::bad port in host: %s\n", m_host);
    return false;
  }
  in_addr addr{};
  const bool resolved = resolve_ipv4(target.host, addr);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  log_printf("NETWORK_CLIENT::using server ip: %s:%d\n", resolved ? dotted : target.host.c_str(), target.port);
  if (!resolved || m_stop.load()) return false;

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(target.port));
  sin.sin_addr = addr;

  // A time-out of our own, so that close() need not wait out the system's
  // connect time-out of about two minutes.
  return qv::net_connect(nullptr, m_socket.load(), sin, m_connect_timeout_ms.load(), &m_stop);
}

bool NETWORK_CLIENT::read_exact(uint8_t* buf, std::size_t size) {
  int failures = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t rc = ::recv(m_socket.load(), buf + done, size - done, 0);
    if (m_stop.load()) return false;
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      continue;
    }
    log_printf("NETWORK_CLIENT::read - rc=%d\n", static_cast<int>(rc));
    if (++failures >= 3) return false;
  }
  return true;
}

void NETWORK_CLIENT::thread_sock_reader() {
  log_printf("NETWORK_CLIENT::thread_sock_reader - enter\n");
  reader_running = 1;
  int bad_headers = 0;
  std::vector<uint8_t> payload;

  while (!m_stop.load()) {
    if (m_socket_spent.load()) {
      std::lock_guard<std::mutex> lock(m_sock_lock);
      close_socket_locked();
    }
    if (m_socket.load() < 0) {
      log_printf("NETWORK_CLIENT::connect()\n");
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        log_printf("NETWORK_CLIENT::socket_open error\n");
        retry_pause(m_socket_retry_ms.load());
        continue;
      }
      qv::net_set_keepalive(nullptr, fd, kKeepIdleS, kKeepIntervalS, kKeepCount);
      qv::net_set_timeouts(nullptr, fd, -1, m_send_timeout_ms.load());
      std::lock_guard<std::mutex> lock(m_sock_lock);
      m_socket = fd;
    }

    if (!connected.load()) {
      if (!connect_peer()) {
        if (m_stop.load()) break;
        disconnect();
        retry_pause(m_retry_ms.load());
        continue;
      }
      if (m_stop.load()) break;
      connected = 1;
      bad_headers = 0;
      if (CNetworkClientEvents* events = m_events.load()) events->On_Connect(this, m_host, m_socket.load());
    }
    if (m_stop.load()) break;
    if (!connected.load() || m_socket.load() < 0) {
      // Ended as soon as it was made (a hook or a failed send did): tried
      // again after the pause of a failed connect, as any peer that refuses.
      retry_pause(m_retry_ms.load());
      continue;
    }

    const NetCryptoMode mode = net_crypto_mode(g_client_crypto_mode.load());
    uint8_t wire[kNetworkMsgHeaderSize];
    if (!read_exact(wire, sizeof wire)) {
      if (m_stop.load()) break;
      disconnect();
      continue;
    }
    Network_Msg_Header header;
    const NetFrameStatus status = net_msg_read_header(wire, mode, header);
    if (status == NetFrameStatus::BadCobId) {
      log_printf("NETWORK_CLIENT::unknown cob_id: %d\n", static_cast<int>(header.cob_id));
      if (++bad_headers >= kMaxBadHeaders) {
        log_printf("NETWORK_CLIENT::too many unknown headers - disconnecting\n");
        disconnect();
      }
      continue;
    }
    if (status != NetFrameStatus::Ok) {
      // An impossible length leaves no way to find the next header.
      log_printf(status == NetFrameStatus::SizeOverLimit ? "NETWORK_CLIENT:: message too big\n"
                                                         : "NETWORK_CLIENT:: message size mismatch\n");
      disconnect();
      continue;
    }
    bad_headers = 0;

    try {
      payload.assign(header.size, 0);
    } catch (const std::bad_alloc&) {
      log_printf("NETWORK_CLIENT:: message lost\n");
      disconnect();
      continue;
    }
    if (header.size > 0 && !read_exact(payload.data(), header.size)) {
      if (m_stop.load()) break;
      disconnect();
      continue;
    }
    net_msg_decipher_payload(payload.data(), header.size, mode);
    if (CNetworkClientEvents* events = m_events.load()) {
      events->On_Message(this, static_cast<int32_t>(header.typ), static_cast<int32_t>(net_msg_len(header)),
                         header.size > 0 ? payload.data() : nullptr, m_socket.load());
    }
    // A large message's buffer is not kept for the life of the link.
    if (payload.capacity() > 64 * 1024) std::vector<uint8_t>().swap(payload);
  }

  log_printf("NETWORK_CLIENT::thread_sock_reader - leave\n");
  reader_running = 0;
}
