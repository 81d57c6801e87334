// The UDP telegram transport. Datagrams are read and written by the pure
// codec of foundation/netvar_datagram.h; this file does the sockets, the reader
// thread and the traces.
#include "foundation/netvar.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "foundation/log.h"
#include "foundation/netvar_datagram.h"
#include "foundation/sockets.h"

namespace {

// A full send buffer holds a telegram back this long at most; the routing
// worker that sends must not stall behind the network.
constexpr int kSendTimeoutMs = 100;

// The failed step of a socket of the transport, in the transport's words.
void log_open_error(const char* side, const qv::NetError& err, int port) {
  if (std::strcmp(err.call, "bind") == 0) {
    log_printf("NETVAR::socket_open %s- error bind on port: %d: %s\n", side, port, qv::net_error_reason(err));
  } else if (std::strcmp(err.call, "setsockopt") == 0) {
    log_printf("NETVAR::socket_open %s- error setsockopt: %s\n", side, qv::net_error_reason(err));
  } else {
    log_printf("NETVAR::socket_open %s- error socket: %s\n", side, qv::net_error_reason(err));
  }
}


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
  // The restart after a receive error that was only counted says nothing.
  const bool say = !m_restart.Quiet();
  if (say) log_printf("NETVAR::socket_open\n");
  close_locked();
  open = 0;
  m_reader_failed = false;
  rx_port = rx_port_in;
  tx_port = tx_port_in;

  qv::NetError err;
  rx_socket = m_kept_rx.Open(rx_port, m_now_ms(), &err);
  if (rx_socket < 0) log_open_error("read", err, rx_port);

  destination = sockaddr_in{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(tx_port));
  if (inet_aton(address ? address : "", &destination.sin_addr) == 0) {
    log_printf("NETVAR::socket_open write- error inet_aton\n");
  }

  tx_socket = qv::net_udp_socket(nullptr, -1, true, &err);
  if (tx_socket < 0) {
    log_open_error("write", err, tx_port);
  } else {
    qv::net_set_timeouts(nullptr, tx_socket, -1, kSendTimeoutMs);
  }

  sender_id = own_sender_id();
  open = 1;
  if (say) log_printf("NETVAR::socket_open- OK\n");

  // The reader sleeps until a datagram comes; a close wakes it.
  if (rx_socket >= 0) {
    m_reader.Start("NETVAR::socket_open", [this] { thread_sock_reader(); }, [this] { m_wake.Wake(); });
  }
  return 1;
}

void NETVAR::socket_close() {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("NETVAR::socket_close\n");
  close_locked();
  m_kept_rx.Drop();
}

void NETVAR::socket_close_keeping() {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("NETVAR::socket_close\n");
  close_locked(true);
}

void NETVAR::close_locked(bool keep) {
  open = 0;
  m_reader.RequestStop();
  // The handler closing its own transport: the reader leaves after the
  // handler returns, and the next open or close joins it.
  if (m_reader.OnThread()) return;
  if (m_reader.Running()) {
    // The stop's wake ends the reader's wait; a socket that is kept must
    // not be shut down, or it would read nothing more.
    if (rx_socket >= 0 && !keep) ::shutdown(rx_socket, SHUT_RDWR);
    if (!m_reader.WaitEnd(10000)) log_printf("NETVAR::wait_thread_leave ERROR still running\n");
  }
  m_reader.Stop();
  m_kept_rx.Close(rx_socket, rx_port, keep && !m_reader_failed.load(), m_now_ms());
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
  if (tx_socket < 0 || !qv::net_udp_send(nullptr, tx_socket, destination, datagram, sizeof datagram)) {
    log_printf("NETVAR::PutData sendto - Error\n");
    return 0;
  }
  return 1;
}

void NETVAR::thread_sock_reader() {
  if (!m_restart.Quiet()) log_printf("NETVAR::thread_sock_reader - enter\n");
  uint8_t buf[kNetvarMaxDatagram];
  // rx_socket does not change while the reader runs: it is closed and
  // replaced only after the reader has been joined.
  const int fd = rx_socket;
  qv::NetError err;
  const bool stopped = m_reader.ReceiveDatagrams(
      fd, buf, sizeof buf, m_wake, [this](const uint8_t* d, const qv::UdpDatagram& got) { on_receive(d, got); }, &err,
      m_kept_rx.Drops());
  if (!stopped) {
    // The owner opens the transport again once the restart's pause is
    // over; it sends on meanwhile.
    m_restart.Failed("NETVAR::thread_sock_reader - receive error: %s\n", qv::net_error_reason(err));
    m_reader_failed = true;
  }
  if (stopped || !m_restart.Quiet()) log_printf("NETVAR::thread_sock_reader - leave\n");
}

void NETVAR::on_receive(const uint8_t* data, const qv::UdpDatagram& got) {
  const sockaddr_in& sender = got.from;
  NetvarDatagram datagram;
  // One longer than the buffer has a length no header can give.
  const NetvarParseResult result =
      got.Cut() ? NetvarParseResult::kWrongLength : NETVAR_parse_datagram(data, got.size, datagram);
  if (result != NetvarParseResult::kOk) {
    // Whoever sends what is not ours to the port costs a line a minute.
    m_drops.DropAt(qv::LogPriority::kWarning, static_cast<int>(result), "%s", NETVAR_parse_error_text(result));
    return;
  }
  if (NETVAR_is_own_echo(datagram, sender_id)) return;
  if (!m_receive_enabled.load()) return;
  if (trace_on()) log_tgm("<-NV: ", datagram.telegram, &sender);
  const ReceiveHandler handler = m_handler.load();
  if (handler) handler(m_handler_context.load(), datagram.telegram, sender);
}
