// The datagram receiver of the UDP devices; see udp_receiver.h.
#include "devices/udp_receiver/udp_receiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/sockets.h"

UdpReceiver::UdpReceiver(const char* tag, std::size_t max_size, std::function<void()> ended)
    : m_tag(tag), m_max_size(max_size), m_ended_hook(std::move(ended)), m_kept(tag, qv::kDevicePortReceiveBuffer) {}

UdpReceiver::~UdpReceiver() { Stop(); }

void UdpReceiver::Allow(const char* file, const char* key, const char* text) {
  m_allowed_text = text != nullptr ? text : "";
  if (m_allowed_text.empty()) {
    // A forged datagram must not open a door: nobody until the installer
    // names the device.
    m_senders = Senders::kNone;
    log_printf("%s::%s is empty: no datagram is taken; set %s in %s to the device's address\n", m_tag.c_str(), key, key,
               file);
    return;
  }
  if (inet_pton(AF_INET, m_allowed_text.c_str(), &m_allowed) == 1) {
    m_senders = Senders::kOne;
    return;
  }
  m_senders = Senders::kNone;
  log_printf("%s::%s is no IPv4 address: %s, no datagram is taken\n", m_tag.c_str(), key, m_allowed_text.c_str());
}

bool UdpReceiver::Start(int port, Handler handler, int64_t now_ms) {
  m_reader.Stop();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  qv::NetError err;
  // A port the file cannot mean is refused like one that cannot be bound.
  const bool valid = port > 0 && port <= 65535;
  if (!valid) {
    err.call = "bind";
    // The port it had is given up all the same.
    m_kept.Give_Up(now_ms);
  }
  const int fd = valid ? m_kept.Open(port, now_ms, &err) : -1;
  if (fd < 0) {
    // net_udp_socket has closed what it opened: a failed bind leaves no
    // dead socket behind, and the owner tries again every few seconds: the
    // failure is said once a minute.
    const char* why = valid ? qv::net_error_reason(err) : "no port number";
    if (std::strcmp(err.call, "socket") == 0) {
      m_open_failures.Drop(0, "%s::socket_open read- error socket: %s\n", m_tag.c_str(), why);
    } else if (std::strcmp(err.call, "bind") == 0) {
      m_open_failures.Drop(1, "%s::socket_open read- error bind on port: %d: %s\n", m_tag.c_str(), port, why);
    } else {
      m_open_failures.Drop(2, "%s::socket_open write- error setsockopt: %s\n", m_tag.c_str(), why);
    }
    return false;
  }
  m_fd = fd;
  m_port = port;
  m_handler = std::move(handler);
  m_ended = false;
  if (!m_reader.Start((m_tag + "::thread_sock_reader").c_str(), [this, fd] { read_loop(fd); },
                      [this] { m_wake.Wake(); })) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  return true;
}

void UdpReceiver::KeepRunning(int64_t now_ms, int port, const Handler& handler) {
  if (Running() || !m_retry.Due(now_ms)) return;
  m_retry.Tried(now_ms);
  Start(port, handler, now_ms);
}

int UdpReceiver::Retry_Wait_Ms(int64_t now_ms) const {
  return Running() ? -1 : static_cast<int>(m_retry.Wait_Ms(now_ms));
}

void UdpReceiver::Stop() {
  m_retry.Reset();
  m_reader.Stop();
  m_kept.Close(m_fd, m_port, false, 0);
  m_fd = -1;
  m_kept.Drop();
}

void UdpReceiver::Keep(int64_t now_ms) {
  m_retry.Reset();
  const bool listening = Running();
  m_reader.Stop();
  m_kept.Close(m_fd, m_port, listening, now_ms);
  m_fd = -1;
}

bool UdpReceiver::sender_allowed(const sockaddr_in& from) {
  if (m_senders == Senders::kOne && from.sin_addr.s_addr == m_allowed.s_addr) return true;
  m_drops.Drop(kDropForeign, "%s::datagram from %s dropped: not the allowed sender\n", m_tag.c_str(),
               qv::net_peer_text(from).c_str());
  return false;
}

void UdpReceiver::take(const uint8_t* data, const qv::UdpDatagram& d) {
  if (!sender_allowed(d.from)) return;
  if (d.length == 0) {
    m_drops.Drop(kDropEmpty, "%s::empty datagram from %s dropped\n", m_tag.c_str(), qv::net_peer_text(d.from).c_str());
    return;
  }
  // The buffer holds the longest datagram the device sends.
  if (d.Cut()) {
    m_drops.Drop(kDropTooLong, "%s::datagram of %zu bytes from %s dropped: longer than %zu\n", m_tag.c_str(), d.length,
                 qv::net_peer_text(d.from).c_str(), m_max_size);
    return;
  }
  m_handler(data, d.size);
}

void UdpReceiver::read_loop(int fd) {
  // A restart after a failure that was only counted says nothing.
  if (!m_restart.Quiet()) log_printf("%s::thread_sock_reader - enter\n", m_tag.c_str());
  std::vector<uint8_t> buf(m_max_size);
  qv::NetError err;
  // Sleeps until a datagram comes or the stop wakes it.
  const bool stopped = m_reader.ReceiveDatagrams(
      fd, buf.data(), buf.size(), m_wake, [this](const uint8_t* data, const qv::UdpDatagram& d) { take(data, d); },
      &err, m_kept.Drops());
  if (!stopped && std::strcmp(err.call, "poll") == 0) {
    m_restart.Failed("%s::thread_sock_reader - wait failed: %s\n", m_tag.c_str(), qv::net_error_reason(err));
  } else if (!stopped) {
    m_restart.Failed("%s::thread_sock_reader - receive failed: %s\n", m_tag.c_str(), qv::net_error_reason(err));
  }
  if (m_reader.Stopping() || !m_restart.Quiet()) log_printf("%s::thread_sock_reader - leave\n", m_tag.c_str());
  m_ended = true;
  if (!m_reader.Stopping() && m_ended_hook) m_ended_hook();
}
