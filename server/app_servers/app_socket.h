// The connections of the app servers (app_server.h). A server pushes every
// changed value to all its clients from the daemon worker while each
// connection's own thread answers its requests, so a connection is shared:
// every send takes the connection's send lock and goes out whole, and a
// client that cannot take a push at once is dropped rather than letting one
// slow reader hold up the others.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/listener.h"

// One client of an app server, as its listener keeps it (`dead` once a send
// failed or timed out, or it gave way: its socket is shut down then, which
// wakes the connection's thread, and nothing more is sent). A server whose
// clients carry more state derives its own connection from it.
struct AppConnection : qv::ListenerConnection {
  explicit AppConnection(int fd_) : qv::ListenerConnection(fd_) {}
  // A UDP sender: replies go to `peer` through the shared socket `fd`.
  bool datagram = false;
  // Which of the server's writers the connection is: what it writes is
  // routed with it (App_Connection_Writer, App_Sender_Writer).
  int32_t writer = 0;
  std::mutex send_lock;
};

// A new number for a connection the server takes; positive, each once.
int32_t App_Connection_Writer();
// The same number for every datagram of one UDP sender; negative.
int32_t App_Sender_Writer(const sockaddr_in& peer);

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
