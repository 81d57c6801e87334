// The battery monitor daemon on a pseudo-terminal: a reading that a 2-byte
// float cannot hold exactly is published once however often the monitor
// repeats it, and the minute's refresh publishes every configured unit once.
#include "devices/victron_bmv/victron_bmv.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_for.h"

namespace {

TEST(VictronBmv, AReadingGoesOutOnceAndTheRefreshSendsEveryUnit) {
  RecordingHost host;
  PtyPair line([](int, const uint8_t*, std::size_t) {});
  VictronBmvConfig c{};
  c.UseIt = 1;
  Set_Text(c.m_str_comm_port, line.Name());
  c.Units[0] = Device_Unit(5, 7, 0, 0);    // V, 2-byte float
  c.Units[3] = Device_Unit(10, 7, 0, 3);   // SOC
  c.Units[20] = Device_Unit(10, 7, 0, 20);  // never filled
  host.settings.m_victron_bmv_config.Set(c);

  CQuorvan_Victron_BMV daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  const std::string block = "V\t12850\r\nSOC\t985\r\n";
  ASSERT_TRUE(Send_Until(line, block, [&] { return !Routed_To(host, 7, 0, 3).empty(); }));
  for (int i = 0; i < 10; ++i) line.Send(block.data(), block.size());
  const std::string mark = "SOC\t986\r\n";
  line.Send(mark.data(), mark.size());
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 7, 0, 3).size() == 2; }));
  const auto v = Routed_To(host, 7, 0, 0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NEAR(Telegram_Value(v[0]), 12850, 10);
  EXPECT_EQ(v[0].cmd, CMD_WRITE);
  EXPECT_EQ(host.RoutedTelegrams()[0].origin, FROM_VICTRON_BMV);
  EXPECT_TRUE(Routed_To(host, 7, 0, 20).empty());

  daemon.Thread_OnTimer_60s();
  line.Send(mark.data(), mark.size());
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 7, 0, 20).size() == 1; }));
  EXPECT_EQ(Routed_To(host, 7, 0, 0).size(), 2u);
  EXPECT_EQ(Routed_To(host, 7, 0, 3).size(), 3u);
  EXPECT_EQ(Telegram_Value(Routed_To(host, 7, 0, 20)[0]), 0);
  daemon.close();
}

}  // namespace
