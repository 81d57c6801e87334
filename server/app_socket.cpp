// App_Send and friends; see app_socket.h.
#include "server/app_socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/log.h"
#include "settings/settings.h"

namespace {

void mark_dead(AppConnection& conn) {
  if (!conn.dead.exchange(true)) ::shutdown(conn.fd, SHUT_RDWR);
}


}  // namespace

bool App_Send(AppConnection& conn, const void* data, std::size_t size, int wait_ms) {
  std::lock_guard<std::mutex> guard(conn.send_lock);
  if (conn.dead.load()) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (size > 0) {
    ssize_t n = ::send(conn.fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        pollfd pfd{conn.fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r > 0 && !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        if (r < 0 && errno == EINTR) continue;
      }
    }
    mark_dead(conn);
    return false;
  }
  return true;
}

void App_Shut_Down(AppConnection& conn) { mark_dead(conn); }

void App_Wait_Steps(const std::atomic<uint8_t>& closing, int steps) {
  for (int i = 0; i < steps && !closing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int App_Wait_Readable(int fd, int wait_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int r = ::poll(&pfd, 1, wait_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

int App_Listen(int port, int backlog, const char** step) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *step = "socket";
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *step = "bind";
    ::close(fd);
    return -1;
  }
  if (::listen(fd, backlog) != 0) {
    *step = "listen";
    ::close(fd);
    return -1;
  }
  return fd;
}

void App_Prepare_Connection(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool App_Find_Unit(const uint8_t (&addr)[3], EibUnit& out) {
  bool found = false;
  g_settings.m_eib_units.For_Each_By_Address(addr, [&](const EibUnit& unit, EibUnitAddressMatch how) {
    if (!how.write) return true;
    out = unit;
    found = true;
    return false;
  });
  return found;
}

const char* App_Peer_Text(const sockaddr_in& peer, char (&buf)[16]) {
  const uint32_t a = ntohl(peer.sin_addr.s_addr);
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
  return buf;
}

void App_Accept_Loop(const char* tag, int port, int poll_ms, const std::atomic<uint8_t>& closing,
                     std::atomic<int32_t>& listen_socket,
                     const std::function<bool(int fd, const sockaddr_in& peer)>& admit,
                     const std::function<void()>& serve) {
  int lsock = -1;
  while (lsock < 0 && closing.load() == 0) {
    const char* step = "";
    lsock = App_Listen(port, 128, &step);
    if (lsock >= 0) break;
    if (std::strcmp(step, "socket") == 0) {
      log_printf("%s::socket_open error: %d\n", tag, errno);
      App_Wait_Steps(closing, 100);
    } else if (std::strcmp(step, "bind") == 0) {
      log_printf("%s::error bind to port: %d\n", tag, port);
      App_Wait_Steps(closing, 200);
    } else {
      log_printf("%s::error listen\n", tag);
      App_Wait_Steps(closing, 100);
    }
  }
  listen_socket = lsock;
  while (closing.load() == 0 && lsock >= 0) {
    if (App_Wait_Readable(lsock, poll_ms) <= 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connection stays readable,
      // so wait a little instead of spinning on it.
      log_printf("%s::accept failed: %d\n", tag, errno);
      App_Wait_Steps(closing, 100);
      continue;
    }
    char ptext[16];
    App_Peer_Text(peer, ptext);
    bool admitted = false;
    try {
      admitted = admit(fd, peer);
    } catch (const std::exception&) {
      // No memory for the entry: this connection is not taken, the
      // server goes on.
      log_printf("%s::out of memory, connection from %s not taken\n", tag, ptext);
    }
    if (!admitted) {
      ::close(fd);
      continue;
    }
    App_Prepare_Connection(fd);
    log_printf("%s::accept new connection from %s\n", tag, ptext);
    serve();
  }
  listen_socket = -1;
  if (lsock >= 0) ::close(lsock);
}
