// The watchdogs: the thread watchdog and the hardware watchdog on a
// recording platform (and once on a plain file standing in for the device).
#include "server/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The program log goes to the temporary directory so that the test can read quorvan.log. The
// destructor closes the device, sets the threads alive again and restores the watchdog
// configuration, so each test starts from a closed device.
class WatchdogTest : public ::testing::Test, public qvtest::ServerCoreTest {
 protected:
  WatchdogTest() {
    log_set_base_dir(dir);
    saved_wd = *g_settings.m_watchdog_config.Get();
  }
  ~WatchdogTest() override {
    g_hw_watchdog.Close(false);
    g_hw_watchdog.Set_Threads_Ok(true);
    g_settings.m_watchdog_config.Set(saved_wd);
    log_set_base_dir("");
  }
  TempDir tmp{"qv_watchdog_"};
  const std::string dir = tmp.path();
  WatchdogConfig saved_wd;
};

TEST_F(WatchdogTest, SilentThreadEndsTheProcessAfterSixChecksInSoftwareMode) {
  struct Case {
    int typ;
    bool exits;
  };
  // Type 0 exits the process and type 1 does not. In both modes, five checks without ticks only
  // count misses, and the sixth clears ok.
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.typ);
    platform.calls.clear();
    g_settings.m_watchdog_config.Edit([&](WatchdogConfig& w) { w.m_typ = c.typ; });
    CWatchdogTicks t;
    bool ok = true;
    for (int i = 0; i < 5; ++i) Watchdog_Check_Thread(t, ok, 1, "MAIN THREAD");
    EXPECT_TRUE(ok);
    EXPECT_EQ(t.misses.load(), 5);
    EXPECT_TRUE(platform.calls.empty());
    Watchdog_Check_Thread(t, ok, 1, "MAIN THREAD");
    EXPECT_FALSE(ok);
    EXPECT_EQ(platform.Called("exit 1"), c.exits);
  }
  // 12 is six tickless checks for each of the two cases; the error line comes once per case, on
  // the sixth check.
  EXPECT_EQ(log.Count("WATCHDOG::MAIN THREAD: WATCHDOG: 0 Ticks after 10s"), 12);
  EXPECT_EQ(log.Count("WATCHDOG::ERROR MAIN THREAD"), 2);
  // The reason reaches the program log, which survives the restart.
  EXPECT_NE(tmp.read("quorvan.log").find("WATCHDOG::ERROR MAIN THREAD"), std::string::npos);
}

TEST_F(WatchdogTest, ThreadCheckResetsOnTicksAndWhileSwitchedOff) {
  CWatchdogTicks t;
  // Ticks above zero reset misses, and a switch of 0 clears both counters without touching ok.
  t.misses = 3;
  t.ticks = 5;
  bool ok = true;
  Watchdog_Check_Thread(t, ok, 1, "CAN");
  EXPECT_EQ(t.misses.load(), 0);
  t.misses = 3;
  Watchdog_Check_Thread(t, ok, 0, "CAN");
  EXPECT_EQ(t.misses.load(), 0);
  EXPECT_EQ(t.ticks.load(), 0);
  EXPECT_TRUE(ok);
}

TEST_F(WatchdogTest, CheckFeedsTheDeviceOnlyWhileEveryThreadIsAlive) {
  g_settings.m_watchdog_config.Set(WatchdogConfig{0, 1, 1, 300, 1, 1, 1, 1, 0});
  g_hw_watchdog.Open(300);
  platform.calls.clear();

  // With ticks present, one check writes "w" to the device exactly once.
  Wd_Main_Thread.ticks = 10;  // the writer thread is not supervised (switch 0)
  Watchdog_Check();
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"write w"}));

  platform.calls.clear();
  Wd_Main_Thread.ticks = 0;
  // The first five tickless checks still feed the device, and the sixth marks the thread dead and
  // stops feeding, so there are 5 writes.
  for (int i = 0; i < 6; ++i) Watchdog_Check();
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "write w"), 5);
  EXPECT_FALSE(platform.Called("exit 1"));  // the device resets the board instead

  // Off: nothing is checked or fed.
  platform.calls.clear();
  g_settings.m_watchdog_config.Edit([&](auto& c) { c.m_use_it1 = 0; });
  Watchdog_Check();
  EXPECT_TRUE(platform.calls.empty());
}

TEST_F(WatchdogTest, ADaemonsWatchdogTickCountsIntoItsThreadsCounter) {
  const struct {
    WatchdogSwitch thread;
    CWatchdogTicks* counter;
  } cases[] = {{WatchdogSwitch::LogicGui, &Wd_Logic_Gui},
               {WatchdogSwitch::Can, &Wd_Can},
               {WatchdogSwitch::ModbusRead, &Wd_Modbus_Read}};
  for (const auto& c : cases) {
    // All counters are zeroed for each case, so only the counter that belongs to the ticked thread
    // may read 1, and Watchdog_Ticks must map the same switch to that same counter.
    for (const auto& other : cases) other.counter->ticks = 0;
    Server_Host().WatchdogTick(c.thread);
    for (const auto& other : cases) EXPECT_EQ(other.counter->ticks.load(), other.counter == c.counter ? 1 : 0);
    EXPECT_EQ(&Watchdog_Ticks(c.thread), c.counter);
  }
}

TEST_F(WatchdogTest, OpeningTheDeviceSetsItsTimeOut) {
  struct Case {
    int timeout_setting;
    int get_ok;
    int boot_status;
    std::vector<std::string> calls;
    const char* line;
  };
  // Fields: timeout setting, result of get_timeout, boot status, the platform calls expected and a
  // log line. A setting of 10 is raised to 30, and a failed get_timeout stops after two calls, yet
  // the device still counts as open.
  const Case cases[] = {
      {10,
       1,
       0,
       {"open", "get_timeout", "boot_status", "set_timeout 30", "get_timeout"},
       "NEW WATCHDOG INTERVAL IS 30"},
      {300,
       1,
       1,
       {"open", "get_timeout", "boot_status", "set_timeout 300", "get_timeout"},
       "LAST BOOT IS CAUSED BY : WATCHDOG"},
      {300, 0, 0, {"open", "get_timeout"}, "WATCHDOG::ERROR: CANNOT READ WATCHDOG INTERVAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each Open must start from a closed device.
    g_hw_watchdog.Close(false);
    platform.calls.clear();
    platform.get_timeout_ok = c.get_ok;
    platform.boot_status = c.boot_status;
    g_hw_watchdog.Open(c.timeout_setting);
    EXPECT_EQ(platform.calls, c.calls);
    EXPECT_GE(log.Count(c.line), 1);
    EXPECT_TRUE(g_hw_watchdog.Is_Open());
  }
  platform.calls.clear();
  g_hw_watchdog.Close(false);
  // A failing open leaves the device closed and logs the open error once.
  platform.open_result = -1;
  g_hw_watchdog.Open(300);
  EXPECT_FALSE(g_hw_watchdog.Is_Open());
  EXPECT_EQ(log.Count("WATCHDOG::OPEN ERROR: /dev/watchdog"), 1);
}

TEST_F(WatchdogTest, CloseKeepsTheDeviceCountingStopAsksItToStop) {
  g_hw_watchdog.Open(300);
  platform.calls.clear();
  // Close(true) only closes, while Stop first writes "V" and then closes.
  g_hw_watchdog.Close(true);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"close"}));
  EXPECT_EQ(log.Count("WATCHDOG::CLOSE: /dev/watchdog"), 1);

  g_hw_watchdog.Open(300);
  platform.calls.clear();
  g_hw_watchdog.Stop();
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"write V", "close"}));
}

TEST_F(WatchdogTest, ReinitFeedsAtMostOnceASecondAndNeverForADeadThread) {
  g_hw_watchdog.Open(300);
  // Feeding is refused while the threads are not all alive; the two feeds that follow fall within
  // the same second, so only one write results.
  g_hw_watchdog.Set_Threads_Ok(false);
  platform.calls.clear();
  g_hw_watchdog.Feed_During_Reinit();
  EXPECT_TRUE(platform.calls.empty());
  g_hw_watchdog.Set_Threads_Ok(true);
  g_hw_watchdog.Feed_During_Reinit();
  g_hw_watchdog.Feed_During_Reinit();
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"write w"}));
}

TEST_F(WatchdogTest, RealPlatformOnAPlainFileFailsItsQueriesButFeeds) {
  CPlatform real;
  // A plain empty file is used as the device path, so the interval cannot be read, but Open
  // succeeds and Feed writes "w". The recording platform is set back before the assertion, so the
  // later tests use it again.
  real.watchdog_path = dir + "watchdog";
  tmp.write("watchdog", "");
  Set_Platform(&real);
  g_hw_watchdog.Open(300);
  EXPECT_TRUE(g_hw_watchdog.Is_Open());
  EXPECT_EQ(log.Count("WATCHDOG::ERROR: CANNOT READ WATCHDOG INTERVAL"), 1);
  g_hw_watchdog.Feed();
  g_hw_watchdog.Close(true);
  Set_Platform(&platform);
  EXPECT_EQ(tmp.read("watchdog"), "w");
}

}  // namespace
