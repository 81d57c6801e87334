// A loopback TCP listener for tests of modules that connect out, send and
// close: it takes the connections one after the other and returns each
// one's bytes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/sockets.h"

class TcpPeer {
 public:
  TcpPeer() : fd_(qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 16)), port_(qv::net_local_port(fd_)) {}
  ~TcpPeer() { ::close(fd_); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

  // The bytes of the next connection, read until the sender closes it;
  // "<nothing>" when none comes within wait_ms.
  std::string Receive(int wait_ms = 10000) {
    if (qv::net_wait_readable(fd_, wait_ms) != 1) return "<nothing>";
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "<nothing>";
    std::string got;
    char buf[4096];
    while (qv::net_wait_readable(c, 5000) == 1) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return got;
  }
  // True when a connection waits to be taken.
  bool Pending(int wait_ms = 0) { return qv::net_wait_readable(fd_, wait_ms) == 1; }

 private:
  int fd_;
  int port_;
};
