// The boiler reader on a pseudo-terminal: a port that failed at the start
// is opened later, FROELING values go out when they change and the refresh
// republishes the key of the next line; HERZ lines publish every piece,
// the first two as texts.
#include "devices/herz/herzd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

// The configured port is a symlink in a temporary directory that does not exist yet. start() logs
// the opening error but still returns 1, and the link to the pseudo-terminal is made only
// afterwards, for the daemon to open later.
TEST(Herz, APortThatFailedAtTheStartIsOpenedLaterAndFroelingSendsChanges) {
  RecordingHost host;
  PtyPair line([](int, const uint8_t*, std::size_t) {});
  TempDir dir;
  const std::string link = dir.file("boiler");
  HerzConfig c{};
  c.m_fuse_it = 1;
  // m_protokoll 1 selects the FROELING format here; the next test uses 0 for HERZ.
  c.m_protokoll = 1;
  c.m_baudrate = 6;
  c.m_databit = 1;
  Set_Text(c.m_comm_port, link.c_str());
  // The units at key indexes 0 (KEST) and 19 (AZTT) are the ones the checks read at 6/0/0 and
  // 6/0/19.
  c.Units[0] = Device_Unit(5, 6, 0, 0);
  c.Units[19] = Device_Unit(15, 6, 0, 19);
  host.settings.m_herz_config.Set(c);

  LogCapture log;
  CQuorvan_HERZD daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  EXPECT_TRUE(log.Contains("CQuorvan_HERZD::SERIAL::ERROR WHILE OPENING SERIAL DEVICE"));
  ASSERT_EQ(symlink(line.Name(), link.c_str()), 0);

  // The start's refresh: the first line goes out whatever its value.
  ASSERT_TRUE(Send_Until(line, "KEST;0\r\n", [&] { return host.RoutedCount() >= 1; }));
  // The two repeated KEST;0 lines are unchanged and route nothing more; AZTT goes out once, as the
  // text "12:30".
  const std::string same = "KEST;0\r\nKEST;0\r\nAZTT;12:30\r\n";
  line.Send(same.data(), same.size());
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 6, 0, 19).size() == 1; }));
  EXPECT_EQ(Routed_To(host, 6, 0, 0).size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Routed_To(host, 6, 0, 19)[0].data)), "12:30");

  // After the refresh only the next line, KEST;0, is republished. AZTT is unchanged and stays at
  // one telegram, and KEST;72 is a change, which makes three KEST telegrams, the last 72.
  daemon.Thread_OnTimer_60s();
  const std::string next = "KEST;0\r\nAZTT;12:30\r\nKEST;72\r\n";
  line.Send(next.data(), next.size());
  ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 6, 0, 0).size() == 3; }));
  EXPECT_EQ(Routed_To(host, 6, 0, 19).size(), 1u) << "the refresh covers the first line after it only";
  EXPECT_NEAR(Telegram_Value(Routed_To(host, 6, 0, 0)[2]), 72, 0.1);
  daemon.close();
}

TEST(Herz, HerzLinesPublishEveryPiece) {
  RecordingHost host;
  PtyPair line([](int, const uint8_t*, std::size_t) {});
  HerzConfig c{};
  c.m_fuse_it = 1;
  c.m_protokoll = 0;
  c.m_baudrate = 6;
  c.m_databit = 1;
  Set_Text(c.m_comm_port, line.Name());
  // Four units for pieces 0 to 3 at 6/1/0 to 6/1/3.
  c.Units[0] = Device_Unit(15, 6, 1, 0);
  c.Units[1] = Device_Unit(15, 6, 1, 1);
  c.Units[2] = Device_Unit(5, 6, 1, 2);
  c.Units[3] = Device_Unit(1, 6, 1, 3);
  host.settings.m_herz_config.Set(c);

  CQuorvan_HERZD daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  // The header line publishes nothing, so the first four telegrams are the data line's pieces in
  // order.
  ASSERT_TRUE(Send_Until(line, "Datum Uhrzeit\r\n12.05.2015 10:15 65.5 1\r\n", [&] { return host.RoutedCount() >= 4; }));
  const auto t = host.Telegrams();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t[0].data)), "12.05.2015");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t[1].data)), "10:15");
  EXPECT_NEAR(Telegram_Value(t[2]), 65.5, 0.1);
  EXPECT_EQ(Telegram_Value(t[3]), 1);
  daemon.close();
}

}  // namespace
