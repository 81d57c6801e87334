// App_Send and friends; see app_socket.h.
#include "server/app_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/drop_log.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

namespace {

// An app or program that vanished without closing (a phone leaving the
// building's network) is noticed within two minutes instead of Linux's two
// hours.
constexpr int kAppKeepIdleS = 60;
constexpr int kAppKeepIntervalS = 10;
constexpr int kAppKeepCount = 6;

void mark_dead(AppConnection& conn) {
  if (!conn.dead.exchange(true)) ::shutdown(conn.fd, SHUT_RDWR);
}

}  // namespace

bool App_Send(AppConnection& conn, const void* data, std::size_t size, int wait_ms) {
  std::lock_guard<std::mutex> guard(conn.send_lock);
  if (conn.dead.load()) return false;
  if (qv::net_send_all(conn.fd, data, size, wait_ms)) return true;
  mark_dead(conn);
  return false;
}

void App_Shut_Down(AppConnection& conn) { mark_dead(conn); }

void AppPushes::Add(const std::shared_ptr<AppConnection>& conn, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  for (Pending& p : m_pending) {
    if (p.conn != conn) continue;
    p.bytes.append(bytes, size);
    if (p.bytes.size() >= kMaxGathered) {
      App_Send(*conn, p.bytes.data(), p.bytes.size(), 0);
      p.bytes.clear();
    }
    return;
  }
  m_pending.push_back({conn, std::string(bytes, size)});
}

void AppPushes::Send() {
  for (Pending& p : m_pending) {
    if (!p.bytes.empty()) App_Send(*p.conn, p.bytes.data(), p.bytes.size(), 0);
  }
  m_pending.clear();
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

void App_Accept_Loop(const char* tag, const char* what, int port, qv::WakeEvent& wake,
                     const std::atomic<uint8_t>& closing, std::atomic<int32_t>& listen_socket,
                     const std::function<bool(int fd, const sockaddr_in& peer)>& admit,
                     const std::function<void()>& serve) {
  // A pause before the next try, which the close ends.
  const auto pause = [&](int ms) {
    if (closing.load() == 0) wake.Wait(ms);
  };
  int lsock = -1;
  // A port that stays taken is said once a minute, not at every try.
  qv::DropLog failures(3, 60000, nullptr, "failed tries");
  while (lsock < 0 && closing.load() == 0) {
    qv::NetError err;
    lsock = qv::net_tcp_listen(nullptr, nullptr, port, 128, true, &err);
    if (lsock >= 0) break;
    if (std::strcmp(err.call, "socket") == 0) {
      failures.Drop(0, "%s::socket_open error: %d: %s\n", tag, err.code, qv::net_error_reason(err));
      pause(1000);
    } else if (std::strcmp(err.call, "bind") == 0) {
      failures.Drop(1, "%s::error bind to port: %d: %s\n", tag, port, qv::net_error_reason(err));
      pause(2000);
    } else {
      failures.Drop(2, "%s::error listen: %s\n", tag, qv::net_error_reason(err));
      pause(1000);
    }
  }
  if (lsock >= 0) log_printf("%s::listening on %s (TCP: %s)\n", tag, qv::net_local_text(lsock).c_str(), what);
  listen_socket = lsock;
  while (closing.load() == 0 && lsock >= 0) {
    if (qv::net_wait_readable(lsock, -1, wake) <= 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connection stays readable,
      // so wait a little instead of spinning on it.
      log_printf("%s::accept failed: %d\n", tag, errno);
      pause(1000);
      continue;
    }
    const std::string ptext = qv::net_peer_text(peer);
    bool admitted = false;
    try {
      admitted = admit(fd, peer);
    } catch (const std::exception&) {
      // No memory for the entry: this connection is not taken, the
      // server goes on.
      log_printf("%s::out of memory, connection from %s not taken\n", tag, ptext.c_str());
    }
    if (!admitted) {
      ::close(fd);
      continue;
    }
    qv::net_set_keepalive(nullptr, fd, kAppKeepIdleS, kAppKeepIntervalS, kAppKeepCount);
    serve();
  }
  listen_socket = -1;
  if (lsock >= 0) ::close(lsock);
}
