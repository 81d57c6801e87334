// What the kernel drops on a UDP receive socket whose buffer is full is
// said with its figure: by the reader that runs through the flood, and
// once a minute at most, the rest counted in the next line.
#include "foundation/socket_drops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kept_udp_port.h"
#include "foundation/reader_thread.h"
#include "foundation/sockets.h"
#include "foundation/wake_event.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_for.h"

namespace {

int64_t g_drops_now_ms = 1000;
int64_t drops_now() { return g_drops_now_ms; }

// A reader whose work holds it up (its first datagram waits for the test)
// while 50 datagrams come to a socket with room for a few: the kernel
// drops the rest, and the datagram that comes once the reader has caught
// up brings the figure, which is said while the reader runs.
TEST(SocketDrops, AFloodThatOverflowsARunningReadersSocketIsSaidWithItsFigure) {
  if (!KernelCountsDrops()) GTEST_SKIP() << "the system does not count what a socket drops";
  constexpr int kFlood = 50;
  LogCapture log;
  qv::KeptUdpPort room("TEST", 4096);  // a few datagrams in the kernel's count
  qv::NetError err;
  const int fd = room.Open(0, 0, &err);
  ASSERT_GE(fd, 0);
  const uint16_t port = static_cast<uint16_t>(qv::net_local_port(fd));
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex lock;
  std::vector<std::size_t> sizes;
  std::atomic<bool> stop{false};
  qv::WakeEvent wake;
  std::thread reader([&] {
    uint8_t buf[256];
    qv::receive_datagrams(
        fd, buf, sizeof buf, wake, [&] { return stop.load(); },
        [&](const uint8_t*, const qv::UdpDatagram& d) {
          std::size_t n = 0;
          {
            std::lock_guard<std::mutex> g(lock);
            sizes.push_back(d.size);
            n = sizes.size();
          }
          if (n == 1) opened.wait();
        },
        nullptr, room.Drops());
  });
  const auto taken = [&] {
    std::lock_guard<std::mutex> g(lock);
    return sizes;
  };
  UdpPeer device;
  const std::string flood(200, 'f');
  ASSERT_TRUE(device.SendTo(port, "1", 1));
  ASSERT_TRUE(WaitFor([&] { return taken().size() == 1; }));
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(device.SendTo(port, flood.data(), flood.size()));
  gate.set_value();
  ASSERT_TRUE(WaitFor([&] { return qv::net_wait_readable(fd, 0) == 0; }));  // caught up
  ASSERT_TRUE(device.SendTo(port, "2", 1));
  ASSERT_TRUE(WaitFor([&] { return taken().back() == 1 && taken().size() > 1; }));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("datagrams dropped"); }));
  stop = true;
  wake.Wake();
  reader.join();

  const int flood_taken = static_cast<int>(taken().size()) - 2;
  const int dropped = kFlood - flood_taken;
  ASSERT_GT(dropped, 0) << "the socket held the whole flood";
  EXPECT_EQ(qv::net_udp_drops(fd), dropped);
  EXPECT_EQ(log.Count("TEST::" + std::to_string(dropped) + " datagrams dropped: the receive buffer was full\n"), 1);
  EXPECT_EQ(log.Count("datagrams dropped"), 1);
  room.Close(fd, port, false, 0);
}

// The lines count datagrams, not floods: one a minute, each with its own
// figure, the datagrams of the floods in between in the next.
TEST(SocketDrops, OneLineAMinuteEachWithItsFigureTheRestCountedInTheNext) {
  LogCapture log;
  g_drops_now_ms = 1000;
  qv::SocketDrops drops("TEST", &drops_now);
  drops.Seen(5);
  drops.Seen(12);  // 7 more within the minute
  drops.Seen(9);   // a count older than the last: nothing
  g_drops_now_ms += 60000;
  drops.Seen(20);
  EXPECT_EQ(log.Count("TEST::5 datagrams dropped: the receive buffer was full\n"), 1);
  EXPECT_EQ(log.Count("TEST::8 datagrams dropped: the receive buffer was full (7 more dropped since the last line)"),
            1);
  EXPECT_EQ(log.Count("datagrams dropped"), 2);
  EXPECT_EQ(drops.Total(), 20u);
}

}  // namespace
