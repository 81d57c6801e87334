// Socket helpers; see sockets.h. Every helper ends through fail(), which
// closes what the helper opened, records the failed call and logs it.
#include "foundation/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"

namespace qv {

namespace {

// One exit for every failure: closes `owned` (a socket the helper opened
// itself, -1 for none), fills err and logs with the prefix.
bool fail(const char* prefix, const char* what, const char* call, int code, int owned, NetError* err) {
  // The helper's own descriptor is closed here; -1 means the caller owns the socket, so nothing is
  // closed. The caller read `code` from errno before the call, so this close cannot change what is
  // recorded.
  if (owned >= 0) ::close(owned);
  if (err) {
    err->call = call;
    err->code = code;
  }
  // Logged only when a prefix is given. Callers that pass nullptr write their own line from err.
  if (prefix) log_printf("%s%s failed: %s\n", prefix, what, strerror(code));
  return false;
}

// The same failure path for helpers that return a descriptor: -1 instead of false.
int fail_fd(const char* prefix, const char* what, const char* call, int code, int owned, NetError* err) {
  fail(prefix, what, call, code, owned, err);
  return -1;
}

bool set_int_option(const char* prefix, const char* what, int fd, int level, int name, int value, NetError* err) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
  return fail(prefix, what, "setsockopt", errno, -1, err);
}

// Milliseconds are split into a timeval: 1500 ms gives tv_sec 1 and tv_usec 500000.
bool set_time_option(const char* prefix, int fd, int name, int ms, NetError* err) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0) return true;
  return fail(prefix, name == SO_RCVTIMEO ? "receive time-out" : "send time-out", "setsockopt", errno, -1, err);
}

}  // namespace

// Family and port are set before the text is parsed, so `out` holds them even when this returns
// false. inet_pton gives 1 only for a valid dotted quad.
bool net_address(const char* dotted, int port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (dotted == nullptr || dotted[0] == '\0') {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, dotted, &out.sin_addr) == 1;
}

bool net_resolve_ipv4(const std::string& host, in_addr& addr, std::string* canonical) {
  // An empty name is refused before the resolver is asked.
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  // On a resolver error `res` may still be set, so it is freed here too.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res) ::freeaddrinfo(res);
    return false;
  }
  bool found = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Entries too short for a sockaddr_in are skipped. memcpy copies the first usable one without
    // assuming its alignment.
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin;
    std::memcpy(&sin, ai->ai_addr, sizeof sin);
    addr = sin.sin_addr;
    // AI_CANONNAME fills the name on the first entry only, so it is read from `res`. Without it
    // the given host is used.
    if (canonical) *canonical = res->ai_canonname ? res->ai_canonname : host;
    found = true;
    break;
  }
  ::freeaddrinfo(res);
  return found;
}

int net_tcp_listen(const char* prefix, const char* address, int port, int backlog, bool reuse_address,
                   NetError* err) {
  sockaddr_in addr;
  if (!net_address(address, port, addr)) {
    // A bad address fails before any socket is opened, reported as inet_pton with EINVAL.
    return fail_fd(prefix, "listen address", "inet_pton", EINVAL, -1, err);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_fd(prefix, "socket", "socket", errno, -1, err);
  // Not fatal: the bind below tells whether the port is free.
  if (reuse_address) (void)set_int_option(prefix, "SO_REUSEADDR", fd, SOL_SOCKET, SO_REUSEADDR, 1, nullptr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Passing fd as `owned` makes fail close the half-built listener.
    return fail_fd(prefix, "bind", "bind", errno, fd, err);
  }
  if (::listen(fd, backlog) != 0) return fail_fd(prefix, "listen", "listen", errno, fd, err);
  return fd;
}

bool net_connect(const char* prefix, int fd, const sockaddr_in& to, int timeout_ms, const std::atomic<bool>* stop,
                 NetError* err) {
  // Non-blocking, so that the wait is ours and not the system's connect
  // time-out of about two minutes.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  // The caller owns fd, so `owned` is -1 and the socket is not closed on failure.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(prefix, "connect", "fcntl", errno, -1, err);
  int code = 0;
  const char* call = "connect";
  // An immediate success leaves code 0 and skips the wait. An error other than EINPROGRESS goes
  // straight to fail.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    code = errno;
    if (code == EINPROGRESS) {
      // Preset so that a loop ending at the deadline reports ETIMEDOUT.
      code = ETIMEDOUT;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        // The stop flag is checked before the clock on each pass, so a stop set near the deadline
        // still gives ECANCELED.
        if (stop && stop->load()) {
          code = ECANCELED;
          break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        // Each poll lasts at most 100 ms: a 250 ms time-out polls 100, 100, then 50.
        const int rc = ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (rc < 0 && errno != EINTR) {
          code = errno;
          call = "poll";
          break;
        }
        if (rc > 0) {
          int so_error = 0;
          socklen_t len = sizeof so_error;
          // Writable only means the attempt ended. SO_ERROR holds its outcome, and 0 is a
          // connected socket.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
          code = so_error;
          break;
        }
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  if (code != 0) return fail(prefix, "connect", call, code, -1, err);
  return true;
}

int net_tcp_connect(const char* prefix, const sockaddr_in& to, int timeout_ms, const std::atomic<bool>* stop,
                    NetError* err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_fd(prefix, "socket", "socket", errno, -1, err);
  if (!net_connect(prefix, fd, to, timeout_ms, stop, err)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int net_udp_socket(const char* prefix, int port, bool broadcast, NetError* err) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail_fd(prefix, "socket", "socket", errno, -1, err);
  if (broadcast) {
    // set_int_option gets `owned` = -1, so the socket is closed here when either option fails.
    if (!set_int_option(prefix, "SO_BROADCAST", fd, SOL_SOCKET, SO_BROADCAST, 1, err) ||
        !set_int_option(prefix, "SO_REUSEADDR", fd, SOL_SOCKET, SO_REUSEADDR, 1, err)) {
      ::close(fd);
      return -1;
    }
  }
  // Port -1 leaves the socket unbound. Port 0 binds it and lets the system pick the port.
  if (port >= 0) {
    sockaddr_in local;
    net_address(nullptr, port, local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return fail_fd(prefix, "bind", "bind", errno, fd, err);
    }
  }
  return fd;
}

bool net_udp_send(const char* prefix, int fd, const sockaddr_in& to, const void* data, std::size_t size,
                  NetError* err) {
  // MSG_NOSIGNAL makes a failing send return an error instead of raising SIGPIPE.
  const ssize_t n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n == static_cast<ssize_t>(size)) return true;
  // A short send has no errno of its own, so it is reported as EMSGSIZE.
  return fail(prefix, "sendto", "sendto", n < 0 ? errno : EMSGSIZE, -1, err);
}

UdpReceived net_udp_receive(int fd, void* buf, std::size_t size, UdpDatagram& got, NetError* err) {
  // Reset first, so `drops` stays 0 when no count arrives.
  got = UdpDatagram{};
  iovec part{buf, size};
  // Room for exactly one uint32_t control message, aligned as the CMSG macros require.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr msg{};
  msg.msg_name = &got.from;
  msg.msg_namelen = sizeof got.from;
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC gives the datagram's whole length, so one longer than the
  // buffer is seen as such instead of passing for a shorter one.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && errno == EINTR) return UdpReceived::kNone;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing queued. A socket shut down reads the same, but polls as hung
    // up: without this look its reader would wake and read for ever.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // Returns kNone unless poll reports a hang-up. A hung-up socket gets ESHUTDOWN in errno and
    // falls through to the failure at the end.
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP)) == 0) return UdpReceived::kNone;
    errno = ESHUTDOWN;
  }
  // An empty datagram and a socket shut down may both read 0 bytes; only a
  // datagram has a sender.
  if (n > 0 || (n == 0 && msg.msg_namelen >= sizeof got.from)) {
    // With MSG_TRUNC, n is the full datagram length. A 700-byte datagram read into 512 bytes gives
    // length 700 and size 512, so Cut() is true.
    got.length = static_cast<std::size_t>(n);
    got.size = got.length < size ? got.length : size;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      // Only an SO_RXQ_OVFL message long enough to hold the count is copied.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        std::memcpy(&got.drops, CMSG_DATA(c), sizeof got.drops);
      }
    }
    return UdpReceived::kDatagram;
  }
  // A read of 0 bytes without a sender, or the hang-up above, is recorded as ESHUTDOWN.
  if (err != nullptr) *err = NetError{"recvmsg", n < 0 ? errno : ESHUTDOWN};
  return UdpReceived::kFailed;
}

bool net_udp_count_drops(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

int64_t net_udp_drops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // Returns -1 when the kernel returns too few fields to include the drop counter.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof info[0]) return -1;
  return info[SK_MEMINFO_DROPS];
}

bool net_set_keepalive(const char* prefix, int fd, int idle_s, int interval_s, int count, NetError* err) {
  // The chain stops at the first failure, and the options already set stay set.
  return set_int_option(prefix, "SO_KEEPALIVE", fd, SOL_SOCKET, SO_KEEPALIVE, 1, err) &&
         set_int_option(prefix, "TCP_KEEPIDLE", fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s, err) &&
         set_int_option(prefix, "TCP_KEEPINTVL", fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s, err) &&
         set_int_option(prefix, "TCP_KEEPCNT", fd, IPPROTO_TCP, TCP_KEEPCNT, count, err);
}

bool net_set_nodelay(const char* prefix, int fd, NetError* err) {
  return set_int_option(prefix, "TCP_NODELAY", fd, IPPROTO_TCP, TCP_NODELAY, 1, err);
}

bool net_set_timeouts(const char* prefix, int fd, int receive_ms, int send_ms, NetError* err) {
  bool ok = true;
  // Both directions are attempted even when the first fails; err then holds the later failure.
  if (receive_ms >= 0) ok = set_time_option(prefix, fd, SO_RCVTIMEO, receive_ms, err) && ok;
  if (send_ms >= 0) ok = set_time_option(prefix, fd, SO_SNDTIMEO, send_ms, err) && ok;
  return ok;
}

int net_wait_readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, wait_ms);
  // An interrupted wait counts as a time-out, not an error.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

int net_wait_readable(int fd, int wait_ms, WakeEvent& wake) {
  // Without a descriptor to wake it (none was left), the wait is cut into
  // steps, so the caller still sees its stop flag.
  if (wake.Fd() < 0 && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
  pollfd p[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
  const int r = ::poll(p, 2, wait_ms < 0 ? -1 : wait_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  // A wake wins over data: 0 is returned even when fd is readable too, and the wake is consumed so
  // it does not end the next wait.
  if (p[1].revents & POLLIN) {
    wake.Consume();
    return 0;
  }
  return r > 0 ? 1 : 0;
}

bool net_send_all(int fd, const void* data, std::size_t size, int wait_ms) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The deadline is fixed once, so wait_ms bounds the whole send. With 0, the first full buffer
  // fails at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        // An error, a hang-up or an invalid descriptor ends the send with false.
        if (r > 0 && !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        if (r < 0 && errno == EINTR) continue;
      }
    }
    return false;
  }
  return true;
}

NetDrain net_drain(int fd, std::size_t max_bytes, const std::atomic<bool>* stop, std::size_t* dropped) {
  uint8_t buf[256];
  std::size_t total = 0;
  NetDrain result = NetDrain::kEmpty;
  for (;;) {
    if (stop != nullptr && stop->load()) {
      result = NetDrain::kStopped;
      break;
    }
    // One byte more than the bound may take: that byte tells "too much"
    // from "exactly the bound".
    const std::size_t room = max_bytes + 1 - total;
    // With max_bytes 1000 and 900 already read, room is 101. If all 101 bytes arrive, total
    // reaches 1001 and gives kTooMuch. No read goes past the bound plus one byte.
    const ssize_t n = ::recv(fd, buf, room < sizeof buf ? room : sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      if (total > max_bytes) {
        result = NetDrain::kTooMuch;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more queued ends with the result still kEmpty, even when bytes were thrown away
    // first.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A read of 0 bytes means the peer closed.
    result = NetDrain::kClosed;  // the peer closed, or the socket failed
    break;
  }
  // The count is reported on every result, kTooMuch and kStopped included.
  if (dropped != nullptr) *dropped = total;
  return result;
}

int net_local_port(int fd) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // A non-IPv4 socket gives -1 just as a failed getsockname does.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_family != AF_INET) return -1;
  return ntohs(bound.sin_port);
}

std::string net_local_text(int fd) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_family != AF_INET) return "?";
  return net_peer_text_port(bound);
}

// A zero code has no system text, so a fixed phrase is used.
const char* net_error_reason(const NetError& err) { return err.code != 0 ? strerror(err.code) : "no reason given"; }

std::string net_peer_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

std::string net_peer_text_port(const sockaddr_in& peer) {
  // The port is turned back into host order for the text.
  return net_peer_text(peer) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace qv
