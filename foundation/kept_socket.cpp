// A socket kept across a re-initialisation; see kept_socket.h.
#include "foundation/kept_socket.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/reader_thread.h"
#include "foundation/sockets.h"

namespace qv {

namespace {

// What waits unread in a socket that is about to close: datagrams for a
// UDP socket, connections not yet accepted for a listener. Only counted,
// for the line the owner writes.
int count_waiting(int fd, KeptSocket::Kind kind) {
  if (kind == KeptSocket::Kind::kUdp) {
    uint8_t byte;
    return read_waiting_datagrams(fd, &byte, 1, nullptr);
  }
  int n = 0;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);
    ++n;
  }
  return n;
}

}  // namespace

void say_datagrams_not_read(const std::string& tag, int waiting, int fd) {
  if (waiting > 0) {
    log_printf("%s::close - %d datagrams on UDP port %d not read, lost\n", tag.c_str(), waiting, net_local_port(fd));
  }
}

void KeptSocket::Put(int fd, Key key, bool keep, int64_t now_ms) {
  if (fd < 0) return;
  const int bound = keep ? net_local_port(fd) : 0;
  const int64_t drops = keep && key.kind == Kind::kUdp ? net_udp_drops(fd) : -1;
  int old = -1;
  {
    std::unique_lock<std::mutex> g(m_lock);
    if (m_for_good) {
      g.unlock();
      close_for_good(fd, key.kind);
      return;
    }
    if (!keep) {
      ::close(fd);
      return;
    }
    old = m_fd;
    m_fd = fd;
    m_key = key;
    m_bound = bound;
    m_since = now_ms;
    m_drops_at_keep = drops;
  }
  if (old >= 0 && old != fd) ::close(old);
}

KeptSocket::Taken KeptSocket::Take(Key key, int64_t now_ms) {
  Taken t;
  int old = -1;
  Key old_key;
  int64_t drops_at_keep = -1;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return t;
    if (m_key == key) {
      t.fd = m_fd;
      m_fd = -1;
      return t;
    }
    old = m_fd;
    old_key = m_key;
    drops_at_keep = m_drops_at_keep;
    m_fd = -1;
    t.unheard_ms = now_ms - m_since;
    t.old_port = m_bound;
  }
  t.replaced = true;
  // A listener's backlog is only looked at without blocking.
  if (old_key.kind == Kind::kTcpListener) {
    const int flags = 1;
    ::ioctl(old, FIONBIO, &flags);
  }
  t.waiting = count_waiting(old, old_key.kind);
  // What came while it was full is gone too.
  const int64_t drops = drops_at_keep >= 0 ? net_udp_drops(old) : -1;
  if (drops > drops_at_keep) t.waiting += static_cast<int>(drops - drops_at_keep);
  ::close(old);
  say(t, old_key.kind);
  return t;
}

void KeptSocket::Give_Up(int64_t now_ms) {
  // No port is -1: whatever is kept is given up.
  Kind kind;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0) return;
    kind = m_key.kind;
  }
  Take({kind, -1}, now_ms);
}

void KeptSocket::say(const Taken& t, Kind kind) const {
  const bool udp = kind == Kind::kUdp;
  log_printf("%s::socket_close - %s port %d not listened to for %lld ms: %d %s that came meanwhile dropped\n",
             m_tag.c_str(), udp ? "UDP" : "TCP", t.old_port, static_cast<long long>(t.unheard_ms), t.waiting,
             udp ? "datagrams" : "connections");
}

void KeptSocket::For_Good(bool for_good) {
  int old = -1;
  Kind kind;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_for_good = for_good;
    if (!for_good) return;
    old = m_fd;
    kind = m_key.kind;
    m_fd = -1;
  }
  if (old >= 0) close_for_good(old, kind);
}

void KeptSocket::close_for_good(int fd, Kind kind) const {
  // What came to a UDP port after its reader's last read (during the
  // stop, or while a re-initialisation kept it) has nobody to read it now.
  if (kind == Kind::kUdp) say_datagrams_not_read(m_tag, count_waiting(fd, kind), fd);
  ::close(fd);
}

void KeptSocket::Drop() {
  int old = -1;
  {
    std::lock_guard<std::mutex> g(m_lock);
    old = m_fd;
    m_fd = -1;
  }
  if (old >= 0) ::close(old);
}

bool KeptSocket::Holding() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_fd >= 0;
}

}  // namespace qv
