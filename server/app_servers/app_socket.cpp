// App_Send and the pushes; see app_socket.h.
#include "server/app_servers/app_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "foundation/sockets.h"

// The send lock keeps a worker push and the connection thread's reply from interleaving; after a
// failed send, later sends see `dead` and return false untouched.
bool App_Send(AppConnection& conn, const void* data, std::size_t size, int wait_ms) {
  std::lock_guard<std::mutex> guard(conn.send_lock);
  if (conn.dead.load()) return false;
  if (qv::net_send_all(conn.fd, data, size, wait_ms)) return true;
  conn.Shut_Down();
  return false;
}

void App_Shut_Down(AppConnection& conn) { conn.Shut_Down(); }

int32_t App_Connection_Writer() {
  // 1 to INT32_MAX; after two thousand million connections the numbers
  // start again (the unsigned count wraps without harm).
  static std::atomic<uint32_t> next{0};
  const uint32_t n = next.fetch_add(1);
  // The count modulo INT32_MAX, plus one: n = 0 gives 1, n = INT32_MAX - 1 gives INT32_MAX, and n
  // = INT32_MAX gives 1 again.
  return static_cast<int32_t>(n % static_cast<uint32_t>(INT32_MAX)) + 1;
}

int32_t App_Sender_Writer(const sockaddr_in& peer) {
  const uint32_t ip = ntohl(peer.sin_addr.s_addr);
  const uint32_t key = (ip * 2654435761u) ^ ntohs(peer.sin_port);
  // The top bit makes every sender number negative, apart from the positive connection numbers;
  // one address and port always map the same.
  return static_cast<int32_t>(key | 0x80000000u);
}

void AppPushes::Add(const std::shared_ptr<AppConnection>& conn, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  for (Pending& p : m_pending) {
    if (p.conn != conn) continue;
    p.bytes.append(bytes, size);
    // At kMaxGathered the bytes go out at once without waiting, and the entry stays for the rest
    // of the pass.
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
    // An entry just flushed at kMaxGathered is empty and skipped.
    if (!p.bytes.empty()) App_Send(*p.conn, p.bytes.data(), p.bytes.size(), 0);
  }
  m_pending.clear();
}
