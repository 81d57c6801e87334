// A loopback TCP listener for tests of modules that connect out, send and
// close: it takes the connections one after the other and returns each
// one's bytes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sockets.h"

// A loopback TCP port bound and never listening, beside which a listener
// may listen (both reuse the address): a connect to it is refused as by a
// server that is down, and while the descriptor is open no other test that
// runs meanwhile is given the port, as a port let go would be. The
// descriptor (its port: qv::net_local_port), or -1.
inline int ReserveLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

// A loopback TCP listener on a thread of its own, for a module whose sends
// the test watches while it goes on: it takes every connection, answers
// the bytes that came with `reply` once they stop (unless it is empty), and
// records each connection's bytes until the sender closes it. Closed, its
// port refuses connections until it listens again on the same port. The
// port is reserved for the peer's life (ReserveLoopbackPort): a closed
// peer's port is not given to another test that runs meanwhile, whose
// listener would take what was sent to this one.
class RecordingTcpPeer {
 public:
  explicit RecordingTcpPeer(std::string reply = "") : reply_(std::move(reply)), reserved_(ReserveLoopbackPort()) {
    if (reserved_ >= 0) Listen(qv::net_local_port(reserved_));
  }
  ~RecordingTcpPeer() {
    Close();
    if (reserved_ >= 0) ::close(reserved_);
  }
  RecordingTcpPeer(const RecordingTcpPeer&) = delete;
  RecordingTcpPeer& operator=(const RecordingTcpPeer&) = delete;

  int port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(lock_);
    return texts_;
  }
  // Stops listening: connects are refused.
  void Close() {
    if (fd_ < 0) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  // Listens again on the same port.
  bool Open() { return fd_ >= 0 || Listen(port_); }

 private:
  bool Listen(int port) {
    fd_ = qv::net_tcp_listen(nullptr, "127.0.0.1", port, 16);
    if (fd_ < 0) return false;
    port_ = qv::net_local_port(fd_);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Run() {
    while (!stop_) {
      if (qv::net_wait_readable(fd_, 20) != 1) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      bool replied = reply_.empty();
      char buf[4096];
      for (;;) {
        const int ready = qv::net_wait_readable(c, replied ? 5000 : 50);
        if (ready != 1) {
          if (replied) break;
          // The text has come: the answer lets a sender that waits for one go on.
          (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          replied = true;
          continue;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      std::lock_guard<std::mutex> lock(lock_);
      texts_.push_back(got);
    }
  }

  const std::string reply_;
  int reserved_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> texts_;
};
