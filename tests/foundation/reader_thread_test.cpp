// The stoppable reader thread and the sleeps it is built around: start,
// stop with a wake-up, restart, a thread that cannot be created, a body
// that deletes its own owner, and a datagram reader that an empty datagram
// does not end.
#include "foundation/reader_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/sleep.h"
#include "foundation/sockets.h"
#include "foundation/wake_event.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace {

using qv::ReaderThread;

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) qv::sleep_ms(10);
  return done();
}

TEST(Sleep, StopsEarlyOnTheFlagAndNotOtherwise) {
  std::atomic<uint8_t> stop{1};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(qv::sleep_until_stopped(60000, stop));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

  std::atomic<bool> never{false};
  EXPECT_FALSE(qv::sleep_until_stopped(25, never));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  qv::sleep_ms(0);
  qv::sleep_ms(-5);
}

// A sleep on a flag ends once the flag is set and its sleepers are woken,
// long before its time; a sleep on another flag sleeps on. A reader's body
// that sleeps on its stop flag is woken by the reader's stop.
TEST(Sleep, AStopWakesTheSleepersOfItsFlagAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<bool> other{false};
  std::atomic<pid_t> tid_stop{0}, tid_other{0};
  std::atomic<int> stopped{0}, ended{0};
  std::thread a([&] {
    tid_stop = static_cast<pid_t>(::syscall(SYS_gettid));
    if (qv::sleep_until_stopped(60000, stop)) ++stopped;
    ++ended;
  });
  std::thread b([&] {
    tid_other = static_cast<pid_t>(::syscall(SYS_gettid));
    if (qv::sleep_until_stopped(60000, other)) ++stopped;
    ++ended;
  });
  ASSERT_TRUE(WaitFor([&] { return tid_stop.load() != 0 && ThreadIsBlocked(tid_stop.load()); }));
  ASSERT_TRUE(WaitFor([&] { return tid_other.load() != 0 && ThreadIsBlocked(tid_other.load()); }));
  stop = true;
  qv::wake_stopped_sleepers(&stop);
  EXPECT_TRUE(WaitFor([&] { return ended.load() == 1; }));
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_TRUE(ThreadIsBlocked(tid_other.load()));
  other = true;
  qv::wake_stopped_sleepers(&other);
  a.join();
  b.join();
  EXPECT_EQ(stopped.load(), 2);

  ReaderThread reader;
  std::atomic<pid_t> tid_body{0};
  ASSERT_TRUE(reader.Start("TEST::sleeper", [&] {
    tid_body = static_cast<pid_t>(::syscall(SYS_gettid));
    qv::sleep_until_stopped(60000, reader.StopFlag());
  }));
  ASSERT_TRUE(WaitFor([&] { return tid_body.load() != 0 && ThreadIsBlocked(tid_body.load()); }));
  reader.RequestStop();
  EXPECT_TRUE(WaitFor([&] { return !reader.Running(); }));
  reader.Stop();
}

// A body blocked in a receive only leaves because the wake function shuts
// its socket down; Stop joins it, and the thread can be started again.
TEST(ReaderThread, StopWakesABlockingBodyAndJoins) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ReaderThread reader;
  std::atomic<int> loops{0};
  auto body = [&] {
    char c;
    while (!reader.Stopping()) {
      ++loops;
      if (::recv(fds[0], &c, 1, 0) <= 0) break;  // blocks without a time-out
    }
  };
  ASSERT_TRUE(reader.Start("TEST::reader", body, [&] { ::shutdown(fds[0], SHUT_RDWR); }));
  EXPECT_TRUE(reader.Running());
  ASSERT_TRUE(Eventually([&] { return loops.load() == 1; }));
  EXPECT_TRUE(reader.Start("TEST::reader", body)) << "a running thread is left alone";
  reader.Stop();
  EXPECT_FALSE(reader.Running());
  EXPECT_TRUE(reader.Stopping());
  reader.Stop();  // twice is harmless

  // Started again: the stop request is cleared for the new run.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(reader.Start("TEST::reader", [&] {
    ran = true;
    while (!reader.Stopping()) qv::sleep_ms(1);
  }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_FALSE(reader.OnThread());
  close(fds[0]);
  close(fds[1]);
}  // the destructor stops and joins the second run

TEST(ReaderThread, AThreadThatCannotBeCreatedIsLoggedAndReported) {
  LogCapture log;
  ReaderThread reader;
  // No system gives a thread a stack of the whole address space.
  const std::size_t huge = ~static_cast<std::size_t>(0xFFFF);
  bool ran = false;
  EXPECT_FALSE(reader.Start("TEST::open", [&] { ran = true; }, nullptr, huge));
  EXPECT_FALSE(reader.Running());
  EXPECT_TRUE(log.Contains("TEST::open - cannot create thread\n"));
  reader.Stop();
  EXPECT_FALSE(ran);
}

// A body may end the life of its owner (a link closed from its own hook):
// the thread is detached and still finishes cleanly.
TEST(ReaderThread, ABodyMayDeleteItsOwner) {
  auto* owner = new ReaderThread;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(owner->Start("TEST::self", [&] {
    delete owner;
    finished = true;
  }));
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
}

// An empty datagram is handed on like any other and the reader reads on;
// only a socket that fails (here: shut down without a stop) ends it.
TEST(ReaderThread, AnEmptyDatagramEndsNoReaderOnlyAFailedSocketDoes) {
  const int rx = qv::net_udp_socket(nullptr, 0, false);
  const int tx = qv::net_udp_socket(nullptr, -1, false);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  qv::net_address("127.0.0.1", qv::net_local_port(rx), to);
  ReaderThread reader;
  qv::WakeEvent wake;
  std::mutex lock;
  std::vector<std::size_t> sizes;
  std::atomic<int> ended{0};  // 1 stopped, 2 failed
  qv::NetError err;
  ASSERT_TRUE(reader.Start(
      "TEST::udp",
      [&] {
        uint8_t buf[64];
        const bool stopped = reader.ReceiveDatagrams(
            rx, buf, sizeof buf, wake,
            [&](const uint8_t*, const qv::UdpDatagram& d) {
              std::lock_guard<std::mutex> g(lock);
              sizes.push_back(d.size);
            },
            &err);
        ended = stopped ? 1 : 2;
      },
      [&] { wake.Wake(); }));
  auto received = [&] {
    std::lock_guard<std::mutex> g(lock);
    return sizes;
  };
  EXPECT_TRUE(qv::net_udp_send(nullptr, tx, to, "", 0));
  EXPECT_TRUE(qv::net_udp_send(nullptr, tx, to, "abc", 3));
  ASSERT_TRUE(Eventually([&] { return received().size() == 2; }));
  EXPECT_EQ(received(), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(ended.load(), 0);
  ::shutdown(rx, SHUT_RDWR);
  ASSERT_TRUE(Eventually([&] { return ended.load() != 0; }));
  EXPECT_EQ(ended.load(), 2);
  EXPECT_STREQ(err.call, "recvmsg");
  EXPECT_EQ(err.code, ESHUTDOWN);
  reader.Stop();
  ::close(rx);
  ::close(tx);
}

}  // namespace
