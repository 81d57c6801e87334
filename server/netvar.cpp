// The UDP telegram transport. Datagrams are read and written by the pure
// codec of server/netvar_datagram.h; this file does the sockets, the reader
// thread and the traces.
#include "server/netvar.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "foundation/log.h"
#include "foundation/sleep.h"
#include "server/netvar_datagram.h"
#include "settings/settings.h"

namespace {

// The reader wakes this often to see a close; shutdown() usually wakes it
// at once, this bounds the wait where it does not.
constexpr int kReceivePollMs = 200;
// A full send buffer holds a telegram back this long at most; the routing
// worker that sends must not stall behind the network.
constexpr int kSendTimeoutMs = 100;

void set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool set_broadcast_reuse(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool trace_on() { return g_settings.m_daemon_config.LogBroadcast.load() != 0; }

}  // namespace

NETVAR::NETVAR() = default;

NETVAR::~NETVAR() { socket_close(); }

uint32_t NETVAR::own_sender_id() {
  static const uint32_t id = NETVAR_new_sender_id();
  return id;
}

void NETVAR::set_receive_handler(ReceiveHandler handler, void* context) {
  m_handler_context = context;
  m_handler = handler;
}

void NETVAR::set_receive_enabled(bool enabled) { m_receive_enabled = enabled; }

int NETVAR::socket_open(const char* address, int rx_port_in, int tx_port_in, int /*id_base*/) {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("NETVAR::socket_open\n");
  close_locked();
  open = 0;
  rx_port = rx_port_in;
  tx_port = tx_port_in;

  rx_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (rx_socket < 0) {
    log_printf("NETVAR::socket_open read- error socket\n");
  } else {
    if (!set_broadcast_reuse(rx_socket)) log_printf("NETVAR::socket_open read- error setsockopt\n");
    set_timeout(rx_socket, SO_RCVTIMEO, kReceivePollMs);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(rx_port));
    if (::bind(rx_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      log_printf("NETVAR::socket_open read- error bind on port: %d\n", rx_port);
    }
  }

  destination = sockaddr_in{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(tx_port));
  if (inet_aton(address ? address : "", &destination.sin_addr) == 0) {
    log_printf("NETVAR::socket_open write- error inet_aton\n");
  }

  tx_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (tx_socket < 0) {
    log_printf("NETVAR::socket_open write- error socket\n");
  } else {
    if (!set_broadcast_reuse(tx_socket)) log_printf("NETVAR::socket_open write- error setsockopt\n");
    set_timeout(tx_socket, SO_SNDTIMEO, kSendTimeoutMs);
  }

  sender_id = own_sender_id();
  open = 1;
  log_printf("NETVAR::socket_open- OK\n");

  if (rx_socket >= 0) {
    m_reader_stop = false;
    reader_running = 1;
    try {
      m_reader = std::thread(&NETVAR::thread_sock_reader, this);
    } catch (const std::system_error&) {
      reader_running = 0;
      log_printf("NETVAR::socket_open - no reader thread\n");
    }
  }
  return 1;
}

void NETVAR::socket_close() {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("NETVAR::socket_close\n");
  close_locked();
}

void NETVAR::close_locked() {
  open = 0;
  m_reader_stop = true;
  if (m_reader.joinable()) {
    // The handler closing its own transport: the reader leaves after the
    // handler returns, and the next open or close joins it.
    if (m_reader_id.load() == std::this_thread::get_id()) return;
    if (rx_socket >= 0) ::shutdown(rx_socket, SHUT_RDWR);
    int waited = 0;
    for (; reader_running.load() && waited < 10000; waited += 10)
      qv::sleep_ms(10);
    if (reader_running.load()) log_printf("NETVAR::wait_thread_leave ERROR still running\n");
    m_reader.join();
    m_reader_id = std::thread::id();
  }
  if (rx_socket >= 0) ::close(rx_socket);
  if (tx_socket >= 0) ::close(tx_socket);
  rx_socket = -1;
  tx_socket = -1;
}

int NETVAR::send_tgm(TelegramRecord tgm) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (open.load() != 1) return 0;
  if (trace_on()) log_tgm("->NV: ", tgm);
  uint8_t datagram[kNetvarDatagramSize];
  NETVAR_build_datagram(tgm, sender_id, ++sequence, datagram);
  const ssize_t n = tx_socket < 0 ? -1
                                  : ::sendto(tx_socket, datagram, sizeof datagram, MSG_NOSIGNAL,
                                             reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (n != static_cast<ssize_t>(sizeof datagram)) {
    log_printf("NETVAR::PutData sendto - Error\n");
    return 0;
  }
  return 1;
}

void NETVAR::thread_sock_reader() {
  m_reader_id = std::this_thread::get_id();
  log_printf("NETVAR::thread_sock_reader - enter\n");
  reader_running = 1;
  uint8_t buf[kNetvarMaxDatagram];
  // rx_socket does not change while the reader runs: it is closed and
  // replaced only after the reader has been joined.
  const int fd = rx_socket;
  while (!m_reader_stop.load()) {
    sockaddr_in sender{};
    socklen_t sender_len = sizeof sender;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &sender_len);
    if (m_reader_stop.load()) break;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      // The owner sees the transport closed and opens it again.
      log_printf("NETVAR::thread_sock_reader - receive error\n");
      open = 0;
      break;
    }
    on_receive(buf, static_cast<std::size_t>(n), sender);
  }
  log_printf("NETVAR::thread_sock_reader - leave\n");
  reader_running = 0;
}

void NETVAR::on_receive(const uint8_t* data, std::size_t n, const sockaddr_in& sender) {
  NetvarDatagram datagram;
  const NetvarParseResult result = NETVAR_parse_datagram(data, n, datagram);
  if (result != NetvarParseResult::kOk) {
    log_printf("%s", NETVAR_parse_error_text(result));
    return;
  }
  if (NETVAR_is_own_echo(datagram, sender_id)) return;
  if (!m_receive_enabled.load()) return;
  if (trace_on()) log_tgm("<-NV: ", datagram.telegram, &sender);
  const ReceiveHandler handler = m_handler.load();
  if (handler) handler(m_handler_context.load(), datagram.telegram, sender);
}
