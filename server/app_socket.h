// Connections of the text API and the websocket app server. Both push every
// changed value to all their clients from the daemon worker while each
// connection's own thread answers its requests, so a connection is shared:
// every send takes the connection's send lock and goes out whole, and a
// client that cannot take a push at once is dropped rather than letting one
// slow reader hold up the others.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/wake_event.h"
#include "settings/eib_unit.h"

struct AppConnection {
  explicit AppConnection(int fd_) : fd(fd_) {}
  int fd;
  sockaddr_in peer{};
  // A UDP sender: replies go to `peer` through the shared socket `fd`.
  bool datagram = false;
  // When the client last sent something (steady clock ticks); the text API
  // lets the connections idle longest give way first.
  std::atomic<int64_t> last_active{0};
  std::mutex send_lock;
  // Set once a send failed or timed out; the socket is shut down then, which
  // wakes the connection's thread, and nothing more is sent.
  std::atomic<bool> dead{false};
};

// How long a reply may wait for room in the socket's send buffer.
inline constexpr int kAppReplyWaitMs = 2000;

// The pushes of one pass of a daemon's worker, gathered per connection and
// sent when the pass ends, each connection's in one send: a burst of values
// wakes an app once per pass instead of once per value, and every frame or
// text still goes out whole and in order. A push never waits: a connection
// that cannot take them at once is dropped (App_Send). Past kMaxGathered
// bytes a connection's pushes go out at once. Worker thread only.
class AppPushes {
 public:
  static constexpr std::size_t kMaxGathered = 64 * 1024;
  void Add(const std::shared_ptr<AppConnection>& conn, const void* data, std::size_t size);
  void Send();
  void Clear() { m_pending.clear(); }

 private:
  struct Pending {
    std::shared_ptr<AppConnection> conn;
    std::string bytes;
  };
  std::vector<Pending> m_pending;
};

// Sends all bytes, waiting at most wait_ms in total for buffer room (0: not
// at all). On failure the connection is marked dead and shut down; false.
bool App_Send(AppConnection& conn, const void* data, std::size_t size, int wait_ms);

// Marks the connection dead and shuts its socket down: its thread sees it
// and ends, and nothing more is sent to it.
void App_Shut_Down(AppConnection& conn);

// A copy of the first unit whose primary (write) address is addr; false
// when there is none.
bool App_Find_Unit(const uint8_t (&addr)[3], EibUnit& out);

// The listening side of both app servers. Opens the listener on port
// (retrying, with a log line tagged `tag`, until it works or `closing` is
// set), publishes it in listen_socket and accepts until `closing` is set;
// between connections it sleeps until `wake` (the close sets `closing`,
// then wakes it). Each accepted socket is offered to
// `admit`, which takes it into the server's client list and logs the new
// connection, or returns false (logging why; the socket is then closed);
// a failed accept (no descriptor left) waits a second before the next;
// a taken socket gets keep-alive and is handed to `serve`, which starts its
// thread (and cleans up itself when it cannot). Returns with the listener
// closed and listen_socket -1. Once it listens, it logs the address and
// port with `what`, the listener's purpose.
void App_Accept_Loop(const char* tag, const char* what, int port, qv::WakeEvent& wake,
                     const std::atomic<uint8_t>& closing, std::atomic<int32_t>& listen_socket,
                     const std::function<bool(int fd, const sockaddr_in& peer)>& admit,
                     const std::function<void()>& serve);
