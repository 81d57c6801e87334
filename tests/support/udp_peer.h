// A UDP socket that plays a peer in tests: bound to a free port on this
// machine, it sends datagrams and receives them with a time-out.
#pragma once

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

// Whether the system counts the datagrams a socket drops for a full buffer
// and tells them (a board's kernel does; an emulator may not).
inline bool KernelCountsDrops() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  const bool counts = ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
                      len > SK_MEMINFO_DROPS * sizeof info[0];
  ::close(fd);
  return counts;
}

class UdpPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  // Bound to a free port of 127.0.0.1. `shared`: bound to every address
  // with SO_REUSEADDR and SO_BROADCAST, to share a port with the socket
  // under test and send to a broadcast address.
  explicit UdpPeer(bool shared = false) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (shared) {
      const int on = 1;
      setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    sockaddr_in a = Address(shared ? INADDR_ANY : INADDR_LOOPBACK, 0);
    m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(m_fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // ip in host byte order (INADDR_LOOPBACK, 0x7FFFFFFF for 127.255.255.255).
  static sockaddr_in Address(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
  }
  static sockaddr_in Loopback(uint16_t port) { return Address(INADDR_LOOPBACK, port); }

  // A loopback port that was free a moment ago.
  static uint16_t FreePort() { return UdpPeer().Port(); }

  bool Bound() const { return m_bound; }
  uint16_t Port() const { return m_port; }
  int Fd() const { return m_fd; }

  // True when the whole datagram went out.
  bool SendTo(uint16_t port, const void* data, std::size_t size, uint32_t ip = INADDR_LOOPBACK) const {
    const sockaddr_in a = Address(ip, port);
    return ::sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(size);
  }
  bool SendTo(uint16_t port, const Bytes& data, uint32_t ip = INADDR_LOOPBACK) const {
    return SendTo(port, data.data(), data.size(), ip);
  }

  // The next datagram, empty when none came within `timeout`; `from` gets
  // its sender.
  Bytes Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10), sockaddr_in* from = nullptr) const {
    pollfd p = {m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    uint8_t buf[65536];
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n <= 0) return {};
    if (from) *from = sender;
    return Bytes(buf, buf + n);
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
  uint16_t m_port = 0;
};
