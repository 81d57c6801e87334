// The socket helpers on the loopback interface only: listen and connect,
// a refused and a timed-out connect, datagrams, the options, the bounded
// drain of surplus bytes, and the one way every failure is reported.
#include "foundation/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/sleep.h"
#include "tests/support/log_capture.h"

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  EXPECT_TRUE(qv::net_address("127.0.0.1", port, a));
  return a;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(Sockets, ListenConnectAndAccept) {
  const int lfd = qv::net_tcp_listen("TEST::", "127.0.0.1", 0, 4);
  ASSERT_GE(lfd, 0);
  EXPECT_EQ(IntOption(lfd, SOL_SOCKET, SO_REUSEADDR), 1);
  const int port = qv::net_local_port(lfd);
  ASSERT_GT(port, 0);

  const int cfd = qv::net_tcp_connect("TEST::", Loopback(port), 2000);
  ASSERT_GE(cfd, 0);
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  const int afd = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(afd, 0);
  EXPECT_EQ(qv::net_peer_text(peer), "127.0.0.1");
  EXPECT_EQ(qv::net_peer_text_port(Loopback(19003)), "127.0.0.1:19003");

  // The connected socket blocks again, as its owner expects.
  EXPECT_EQ(fcntl(cfd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(qv::net_send_all(cfd, "ping", 4, 1000));
  EXPECT_EQ(qv::net_wait_readable(afd, 2000), 1);
  char buf[4];
  EXPECT_EQ(recv(afd, buf, 4, 0), 4);
  EXPECT_EQ(qv::net_wait_readable(afd, 10), 0);

  // The options a long-lived link needs.
  EXPECT_TRUE(qv::net_set_keepalive("TEST::", afd, 30, 10, 3));
  EXPECT_EQ(IntOption(afd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(afd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(afd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(IntOption(afd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_TRUE(qv::net_set_nodelay("TEST::", afd));
  EXPECT_EQ(IntOption(afd, IPPROTO_TCP, TCP_NODELAY), 1);
  // Whole seconds: the armhf emulator of the test run reads back no
  // microseconds.
  EXPECT_TRUE(qv::net_set_timeouts("TEST::", afd, 2000, -1));
  timeval tv{};
  socklen_t tlen = sizeof tv;
  ASSERT_EQ(getsockopt(afd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tlen), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  ASSERT_EQ(getsockopt(afd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tlen), 0);
  EXPECT_EQ(tv.tv_sec, 0) << "a negative time leaves that direction alone";

  close(afd);
  close(cfd);
  close(lfd);
}

TEST(Sockets, FailuresNameTheCallLogWithThePrefixAndCloseWhatTheyOpened) {
  LogCapture log;
  const int held = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 4);
  ASSERT_GE(held, 0);
  const int port = qv::net_local_port(held);

  qv::NetError err;
  EXPECT_EQ(qv::net_tcp_listen("TEST::", "127.0.0.1", port, 4, false, &err), -1);
  EXPECT_STREQ(err.call, "bind");
  EXPECT_EQ(err.code, EADDRINUSE);
  EXPECT_TRUE(log.Contains(std::string("TEST::bind failed: ") + strerror(EADDRINUSE) + "\n"));

  err = qv::NetError{};
  EXPECT_EQ(qv::net_tcp_listen("TEST::", "no.such.address", 0, 4, true, &err), -1);
  EXPECT_STREQ(err.call, "inet_pton");

  // Without a prefix nothing is logged: the owner writes its own line.
  log.Clear();
  const int udp = qv::net_udp_socket(nullptr, 0, false);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(qv::net_udp_socket(nullptr, qv::net_local_port(udp), false, &err), -1);
  EXPECT_STREQ(err.call, "bind");
  EXPECT_TRUE(log.Lines().empty());

  // No descriptor was left open by the failed helpers: the next socket
  // gets the lowest free number, right above the two we hold.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_LE(probe, std::max(held, udp) + 2);
  close(probe);
  close(udp);
  close(held);
}

TEST(Sockets, ConnectToAClosedPortIsRefused) {
  const int lfd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 1);
  ASSERT_GE(lfd, 0);
  const int port = qv::net_local_port(lfd);
  close(lfd);  // nobody listens there any more
  qv::NetError err;
  EXPECT_EQ(qv::net_tcp_connect(nullptr, Loopback(port), 2000, nullptr, &err), -1);
  EXPECT_STREQ(err.call, "connect");
  EXPECT_EQ(err.code, ECONNREFUSED);
}

// A listener whose backlog is full drops further handshakes: the connect
// neither succeeds nor is refused, and only our time-out (or a stop) ends it.
TEST(Sockets, ConnectTimesOutOnAFullBacklogAndStopsOnRequest) {
  const int lfd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 0);
  ASSERT_GE(lfd, 0);
  const sockaddr_in to = Loopback(qv::net_local_port(lfd));
  std::vector<int> held;
  qv::NetError err;
  for (int i = 0; i < 8 && err.code != ETIMEDOUT; ++i) {
    const int fd = qv::net_tcp_connect(nullptr, to, 200, nullptr, &err);
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_EQ(err.code, ETIMEDOUT);
  EXPECT_STREQ(err.call, "connect");

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    qv::sleep_ms(50);
    stop = true;
  });
  err = qv::NetError{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qv::net_tcp_connect(nullptr, to, 60000, &stop, &err), -1);
  stopper.join();
  EXPECT_EQ(err.code, ECANCELED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  for (int fd : held) close(fd);
  close(lfd);
}

TEST(Sockets, DatagramsGoOutWholeAndBroadcastIsAllowed) {
  const int rx = qv::net_udp_socket("TEST::", 0, true);
  ASSERT_GE(rx, 0);
  EXPECT_EQ(IntOption(rx, SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_EQ(IntOption(rx, SOL_SOCKET, SO_REUSEADDR), 1);
  const int tx = qv::net_udp_socket("TEST::", -1, false);
  ASSERT_GE(tx, 0);
  EXPECT_EQ(IntOption(tx, SOL_SOCKET, SO_BROADCAST), 0);
  EXPECT_TRUE(qv::net_udp_send("TEST::", tx, Loopback(qv::net_local_port(rx)), "\x01\x02\x03", 3));
  ASSERT_EQ(qv::net_wait_readable(rx, 2000), 1);
  uint8_t buf[8];
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 3);

  LogCapture log;
  std::vector<uint8_t> huge(70000, 0);
  qv::NetError err;
  EXPECT_FALSE(qv::net_udp_send("TEST::", tx, Loopback(9), huge.data(), huge.size(), &err));
  EXPECT_STREQ(err.call, "sendto");
  EXPECT_TRUE(log.Contains("TEST::sendto failed: "));
  close(tx);
  close(rx);
}

TEST(Sockets, SendAllGivesUpWhenThePeerDoesNotRead) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<char> block(1 << 22, 'x');
  EXPECT_FALSE(qv::net_send_all(fds[0], block.data(), block.size(), 50));
  close(fds[1]);
  EXPECT_FALSE(qv::net_send_all(fds[0], "x", 1, 50)) << "a closed peer";
  close(fds[0]);
}

// A peer's surplus is thrown away up to the bound: what is there, never
// more than the bound, never after a stop.
TEST(Sockets, DrainTakesWhatWaitsUpToItsBound) {
  struct Case {
    const char* name;
    std::size_t waiting;
    bool closed;
    bool stop;
    qv::NetDrain result;
    std::size_t dropped;
  } cases[] = {
      {"nothing", 0, false, false, qv::NetDrain::kEmpty, 0},
      {"less than the bound", 100, false, false, qv::NetDrain::kEmpty, 100},
      {"exactly the bound", 300, false, false, qv::NetDrain::kEmpty, 300},
      {"more than the bound", 5000, false, false, qv::NetDrain::kTooMuch, 301},
      {"the peer closed", 10, true, false, qv::NetDrain::kClosed, 10},
      {"stopped", 100, false, true, qv::NetDrain::kStopped, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::vector<char> bytes(c.waiting, 'x');
    if (!bytes.empty()) {
      ASSERT_EQ(send(fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    if (c.closed) close(fds[1]);
    const std::atomic<bool> stop{c.stop};
    std::size_t dropped = 99;
    EXPECT_EQ(qv::net_drain(fds[0], 300, &stop, &dropped), c.result);
    EXPECT_EQ(dropped, c.dropped);
    close(fds[0]);
    if (!c.closed) close(fds[1]);
  }
}

}  // namespace
