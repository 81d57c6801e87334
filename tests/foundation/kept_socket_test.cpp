// A socket kept across a re-initialisation: what comes while nobody reads
// waits for the next reader when the port stays, and is counted and the
// port given up when it changes or nobody takes the socket back.
#include "foundation/kept_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/sockets.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_peer.h"

namespace {

using Kind = qv::KeptSocket::Kind;

sockaddr_in KeptLoopback(int port) {
  sockaddr_in a;
  EXPECT_TRUE(qv::net_address("127.0.0.1", port, a));
  return a;
}

void SendKeptDatagram(int port, const char* text) {
  const int s = qv::net_udp_socket(nullptr, -1, false);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(qv::net_udp_send(nullptr, s, KeptLoopback(port), text, std::strlen(text)));
  ::close(s);
}

TEST(KeptSocket, AUdpSocketKeptForItsPortHandsWhatCameMeanwhileToTheNextReader) {
  qv::KeptSocket kept("TEST");
  const int fd = qv::net_udp_socket(nullptr, 0, false);
  ASSERT_GE(fd, 0);
  const int port = qv::net_local_port(fd);
  kept.Put(fd, {Kind::kUdp, port}, true, 1000);
  SendKeptDatagram(port, "during the pause");

  const qv::KeptSocket::Taken t = kept.Take({Kind::kUdp, port}, 1300);
  ASSERT_EQ(t.fd, fd);
  EXPECT_FALSE(t.replaced);
  EXPECT_FALSE(kept.Holding());
  char buf[64] = {};
  ASSERT_EQ(qv::net_wait_readable(t.fd, 5000), 1);
  EXPECT_EQ(::recv(t.fd, buf, sizeof buf, 0), 16);
  EXPECT_STREQ(buf, "during the pause");
  ::close(t.fd);
}

TEST(KeptSocket, AnotherPortOrKindClosesTheKeptSocketAndCountsWhatWaited) {
  struct Case {
    const char* what;
    qv::KeptSocket::Key asked;  // port -1: the kept socket's own
  };
  const Case cases[] = {{"another port", {Kind::kUdp, 1}}, {"another kind", {Kind::kTcpListener, -1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    qv::KeptSocket kept("TEST");
    const int fd = qv::net_udp_socket(nullptr, 0, false);
    ASSERT_GE(fd, 0);
    const int port = qv::net_local_port(fd);
    kept.Put(fd, {Kind::kUdp, port}, true, 1000);
    SendKeptDatagram(port, "one");
    SendKeptDatagram(port, "two");
    // Both are in the socket before it is looked at.
    ASSERT_EQ(qv::net_wait_readable(fd, 5000), 1);
    qv::KeptSocket::Key asked = c.asked;
    if (asked.port == -1) asked.port = port;

    const qv::KeptSocket::Taken t = kept.Take(asked, 1450);
    EXPECT_EQ(t.fd, -1);
    EXPECT_TRUE(t.replaced);
    EXPECT_EQ(t.old_port, port);
    EXPECT_EQ(t.unheard_ms, 450);
    EXPECT_EQ(t.waiting, 2);
    EXPECT_EQ(log.Count("TEST::socket_close - UDP port " + std::to_string(port) +
                        " not listened to for 450 ms: 2 datagrams that came meanwhile dropped"),
              1);
    // The port is free again.
    const int again = qv::net_udp_socket(nullptr, port, false);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
  }
}

// A kept socket whose room a pause outlasts: the line that gives its port
// up counts what the kernel dropped with what waited in it.
TEST(KeptSocket, WhatTheKernelDroppedWhileKeptIsCountedWithWhatWaited) {
  if (!KernelCountsDrops()) GTEST_SKIP() << "the system does not count what a socket drops";
  LogCapture log;
  qv::KeptSocket kept("TEST");
  const int fd = qv::net_udp_socket(nullptr, 0, false);
  ASSERT_GE(fd, 0);
  const int room = 1;  // the least the kernel gives: a few datagrams
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  const int port = qv::net_local_port(fd);
  kept.Put(fd, {Kind::kUdp, port}, true, 1000);
  for (int i = 0; i < 50; ++i) SendKeptDatagram(port, "flood");
  ASSERT_GT(qv::net_udp_drops(fd), 0);

  const qv::KeptSocket::Taken t = kept.Take({Kind::kUdp, 1}, 1200);
  EXPECT_EQ(t.waiting, 50);
  EXPECT_EQ(log.Count("TEST::socket_close - UDP port " + std::to_string(port) +
                      " not listened to for 200 ms: 50 datagrams that came meanwhile dropped"),
            1);
}

// The program's stop closes a UDP socket for good: the datagrams still
// waiting in it, which no reader reads now, are said in one line, whether
// a re-initialisation kept the socket before the stop came or the stop's
// own close hands it back after its reader's last read. (Before, they
// went with the socket without a word.)
TEST(KeptSocket, TheStopSaysTheDatagramsLeftUnreadInTheSocket) {
  for (const bool kept_before : {true, false}) {
    SCOPED_TRACE(kept_before ? "kept by a re-initialisation" : "handed back at the stop's close");
    LogCapture log;
    qv::KeptSocket kept("TEST");
    const int fd = qv::net_udp_socket(nullptr, 0, false);
    ASSERT_GE(fd, 0);
    const int port = qv::net_local_port(fd);
    if (kept_before) kept.Put(fd, {Kind::kUdp, port}, true, 1000);
    for (const char* text : {"one", "two", "three"}) SendKeptDatagram(port, text);
    // They are in the socket before it is closed.
    ASSERT_EQ(qv::net_wait_readable(fd, 5000), 1);
    kept.For_Good(true);
    if (!kept_before) kept.Put(fd, {Kind::kUdp, port}, true, 1000);
    EXPECT_FALSE(kept.Holding());
    EXPECT_EQ(log.Count("TEST::close - 3 datagrams on UDP port " + std::to_string(port) + " not read, lost"), 1);
    EXPECT_EQ(log.Count("TEST::"), 1);
    // Closed: the port is free again.
    const int again = qv::net_udp_socket(nullptr, port, false);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
  }
}

TEST(KeptSocket, AListenerKeptKeepsItsPortAndTheConnectionsWaitingInItsBacklog) {
  qv::KeptSocket kept("TEST");
  const int lfd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 8, false);
  ASSERT_GE(lfd, 0);
  const int port = qv::net_local_port(lfd);
  kept.Put(lfd, {Kind::kTcpListener, port}, true, 0);
  const int c = qv::net_tcp_connect(nullptr, KeptLoopback(port), 5000);
  ASSERT_GE(c, 0);

  qv::KeptSocket::Taken t = kept.Take({Kind::kTcpListener, port}, 10);
  ASSERT_EQ(t.fd, lfd);
  const int a = ::accept(t.fd, nullptr, nullptr);
  EXPECT_GE(a, 0);
  if (a >= 0) ::close(a);
  ::close(c);

  // Nobody takes it back (the owner stays closed): given up and said, the
  // port is free at once.
  LogCapture log;
  kept.Put(t.fd, {Kind::kTcpListener, port}, true, 20);
  const int c2 = qv::net_tcp_connect(nullptr, KeptLoopback(port), 5000);
  ASSERT_GE(c2, 0);
  kept.Give_Up(30);
  EXPECT_FALSE(kept.Holding());
  EXPECT_EQ(log.Count("TEST::socket_close - TCP port " + std::to_string(port) +
                      " not listened to for 10 ms: 1 connections that came meanwhile dropped"),
            1);
  ::close(c2);
  // The stop closes without a word; nothing kept, nothing said.
  kept.Put(qv::net_udp_socket(nullptr, 0, false), {Kind::kUdp, 0}, true, 40);
  kept.Drop();
  EXPECT_FALSE(kept.Holding());
  EXPECT_EQ(log.Count("socket_close"), 1);
}

}  // namespace
