// The weather-station daemon on a pseudo-terminal: a field goes out when
// its value changes, "?" fields never, J and N as 1 and 0; a wrong
// checksum and a telegram shorter than its layout publish nothing; the
// minute's refresh republishes every field with a value once.
#include "devices/elsner/elsnerd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_for.h"

namespace {

std::string Telegram(const std::string& temperature, bool good_sum = true) {
  const std::string body = "W" + temperature + "05" "06" "07" "N" "120" "03.4" "J" "N" "11" "12" "13" "14" "15" "16" "?";
  unsigned sum = 0;
  for (const char c : body) sum += static_cast<uint8_t>(c);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", (sum + (good_sum ? 0 : 1)) % 10000);
  return "\r\n" + body + digits + "\x03";
}

TEST(Elsner, FieldsGoOutWhenTheyChangeAndBadTelegramsPublishNothing) {
  PtyPair line([](int, const uint8_t*, std::size_t) {});
  SerialConfig c{};
  c.m_fuse_it = 1;
  c.m_baudrate = 6;
  c.m_databit = 1;
  Set_Text(c.m_comm_port, line.Name());
  c.Units[0] = Device_Unit(5, 5, 0, 0);
  c.Units[4] = Device_Unit(1, 5, 0, 4);
  c.Units[5] = Device_Unit(15, 5, 0, 5);
  c.Units[7] = Device_Unit(5, 5, 0, 7);
  c.Units[15] = Device_Unit(5, 5, 0, 15);
  RecordingHost host;
  host.settings.m_serial_config.Set(c);

  LogCapture log;
  CQuorvan_ELSNERD daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  const std::string first = Telegram("+21.5");
  ASSERT_TRUE(Send_Until(line, first, [&] { return !Routed_To(host, 5, 0, 0).empty(); }));
  const std::string again = first + first + Telegram("+22.0", false) + Telegram("+22.5");
  line.Send(again.data(), again.size());
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 5, 0, 0).size() == 2; }));
  EXPECT_TRUE(log.Contains("ELSNERD::parse_elsner_v1() - wrong checksum"));
  EXPECT_NEAR(Telegram_Value(Routed_To(host, 5, 0, 0)[1]), 22.5, 0.1);
  EXPECT_EQ(Routed_To(host, 5, 0, 5).size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Routed_To(host, 5, 0, 5)[0].data)), "120");
  EXPECT_EQ(Routed_To(host, 5, 0, 7).size(), 1u);
  EXPECT_EQ(Telegram_Value(Routed_To(host, 5, 0, 7)[0]), 1) << "J";
  EXPECT_TRUE(Routed_To(host, 5, 0, 4).empty()) << "N: 0, as the unit held";
  EXPECT_TRUE(Routed_To(host, 5, 0, 15).empty()) << "?";

  // A layout G telegram of 40 characters has no room for its last fields.
  const std::string cut = "G" + std::string(35, '1') + "0000\x03";
  line.Send(cut.data(), cut.size());
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ELSNERD::parse_elsner_v2() - telegram too short: 40"); }));

  daemon.Thread_OnTimer_60s();
  const std::string last = Telegram("+22.5");
  line.Send(last.data(), last.size());
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 5, 0, 0).size() == 3; }));
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 5, 0, 4).size() == 1; }));
  EXPECT_EQ(Routed_To(host, 5, 0, 5).size(), 2u);
  EXPECT_TRUE(Routed_To(host, 5, 0, 15).empty()) << "? even at a refresh";
  daemon.close();
}

}  // namespace
