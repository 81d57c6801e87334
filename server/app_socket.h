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
#include <mutex>

#include "settings/eib_unit.h"

struct AppConnection {
  explicit AppConnection(int fd_) : fd(fd_) {}
  int fd;
  sockaddr_in peer{};
  // A UDP sender: replies go to `peer` through the shared socket `fd`.
  bool datagram = false;
  std::mutex send_lock;
  // Set once a send failed or timed out; the socket is shut down then, which
  // wakes the connection's thread, and nothing more is sent.
  std::atomic<bool> dead{false};
};

// How long a reply may wait for room in the socket's send buffer.
inline constexpr int kAppReplyWaitMs = 2000;

// Sends all bytes, waiting at most wait_ms in total for buffer room (0: not
// at all). On failure the connection is marked dead and shut down; false.
bool App_Send(AppConnection& conn, const void* data, std::size_t size, int wait_ms);

// A copy of the first unit whose primary (write) address is addr; false
// when there is none.
bool App_Find_Unit(const uint8_t (&addr)[3], EibUnit& out);

// The listening side of both app servers. Opens the listener on port
// (retrying, with a log line tagged `tag`, until it works or `closing` is
// set), publishes it in listen_socket and accepts until `closing` is set,
// looking at `closing` every poll_ms. Each accepted socket is offered to
// `admit`, which takes it into the server's client list or returns false
// when the list is full (the socket is then closed and the refusal logged);
// a taken socket gets keep-alive, so a peer that vanished without closing
// is noticed even when it never sends again, and is handed to `serve`,
// which starts its thread. Returns with the listener closed and listen_socket -1.
void App_Accept_Loop(const char* tag, int port, int poll_ms, const std::atomic<uint8_t>& closing,
                     std::atomic<int32_t>& listen_socket,
                     const std::function<bool(int fd, const sockaddr_in& peer)>& admit,
                     const std::function<void()>& serve);
