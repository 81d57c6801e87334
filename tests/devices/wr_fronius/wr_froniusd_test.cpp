// The Fronius daemon in its unfinished state: it builds and logs the poll
// request of each used inverter without writing it, logs the missing reply
// and publishes nothing; without inverters it only opens the line.
#include "devices/wr_fronius/wr_froniusd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "devices/wr_fronius/fronius_frame.h"
#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_for.h"

namespace {

TEST(WrFronius, PollRequestBytes) {
  uint8_t out[kFroniusPollSize];
  FroniusRequest_ToBytes(1, kFroniusPoll, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out),
            (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x00, 0x01, 0x01, 0x10, 0x12}));
  FroniusRequest_ToBytes(300, kFroniusPoll, out);
  EXPECT_EQ(out[5], 44) << "the address modulo 256";
  EXPECT_EQ(out[7], static_cast<uint8_t>(1 + 44 + 0x10));
}

TEST(WrFronius, LogsItsRequestAndNeverWritesIt) {
  RecordingHost host;
  std::atomic<std::size_t> written{0};
  PtyPair line([&](int, const uint8_t*, std::size_t size) { written += size; });
  WrFroniusConfig c{};
  c.UseIt = 1;
  c.m_baudrate = 6;
  c.m_databit = 1;
  Set_Text(c.m_str_comm_port, line.Name());
  WrFroniusEntry inverter{};
  inverter.UseIt = 1;
  inverter.m_addr = 1;
  inverter.m_intervall = 10;
  inverter.Units[0] = Device_Unit(9, 3, 0, 0);
  c.inverters = {inverter};
  host.settings.m_wr_fronius_config.Set(c);
  host.settings.m_daemon_config.LogFronius = 1;

  LogCapture log;
  CQuorvan_WR_FRONIUSD daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(Wait_Ticking(daemon, [&] { return log.Count("WR_FRONIUSD::no data read") >= 2; }));
  EXPECT_TRUE(log.Contains("FRONIUS->: HEX:  80 80 80 00 01 01 10 12"));
  ASSERT_TRUE(Send_Until(line, "x", [&] {
    daemon.Thread_OnTimer_100ms();
    return log.Contains("WR_FRONIUSD::too less data read: 1");
  }));
  daemon.close();
  host.settings.m_daemon_config.LogFronius = 0;
  EXPECT_EQ(written.load(), 0u);
  EXPECT_EQ(host.RoutedCount(), 0u);
  EXPECT_TRUE(log.Contains("WR_FRONIUSD::close()"));

  // Without inverters it starts and only opens the line; switched off it
  // does not start.
  c.inverters.clear();
  host.settings.m_wr_fronius_config.Set(c);
  log.Clear();
  ASSERT_EQ(daemon.start(), 1);
  EXPECT_TRUE(WaitFor([&] { return log.Contains("WR_FRONIUSD::open"); }));
  daemon.close();
  EXPECT_FALSE(log.Contains("no data read"));
  c.UseIt = 0;
  host.settings.m_wr_fronius_config.Set(c);
  log.Clear();
  ASSERT_EQ(daemon.start(), 1);
  EXPECT_FALSE(log.Contains("WR_FRONIUSD::open"));
}

}  // namespace
