// App_Send and the pushes; see app_socket.h.
#include "server/app_servers/app_socket.h"

#include <sys/socket.h>

#include "foundation/sockets.h"

namespace {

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
