// Housekeeping: response time-outs, the countdowns and log rotation, on a
// recording platform.
#include "foundation/client_messages.h"
#include "server/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/server/server_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

// Truncates or creates the file; there is no error check, so a failed open writes nothing.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Returns an empty string for a missing file, which the rotation checks compare against.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only checks existence (F_OK), not readability.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class HousekeepingTest : public ::testing::Test, public qvtest::ServerCoreTest {
 protected:
  // The log's base directory points at the temporary directory, so rotation works on quorvan.log
  // there. Logrotate_Counter starts at 0, so the 602-run rhythm counts from this test.
  HousekeepingTest() {
    log_set_base_dir(dir);
    saved_main = *g_settings.m_main_config.Get();
    saved_wd = *g_settings.m_watchdog_config.Get();
    Logrotate_Counter = 0;
  }
  // The destructor body runs before tmp is destroyed, so file logging is off and the base
  // directory cleared before the directory goes.
  ~HousekeepingTest() override {
    g_settings.m_main_config.Set(saved_main);
    g_settings.m_watchdog_config.Set(saved_wd);
    log_set_file_enable(0);
    log_set_base_dir("");
  }
  TempDir tmp{"qv_housekeeping_"};
  const std::string dir = tmp.path();
  MainConfig saved_main;
  WatchdogConfig saved_wd;
};

// With Response_Countdown 4, three runs leave the bus unit valid. The fourth sets Valid and the
// countdown to 0. The fifth run logs the timeout once, without a second line, and exactly one
// refresh event is recorded. The unit on 16/0/1 keeps its countdown of 4 and stays valid.
TEST_F(HousekeepingTest, UnansweredBusReadTimesOutOnTheFourthRun) {
  EibUnit bus = Unit("bus", 1, 2, 3, EIS_1);
  bus.Response_Countdown = 4;
  EibUnit internal = Unit("internal", 16, 0, 1, EIS_1);
  internal.Response_Countdown = 4;
  g_settings.m_eib_units.Replace({bus, internal});

  for (int i = 0; i < 3; ++i) Housekeeping_1s();
  EibUnit now;
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("bus", now));
  EXPECT_EQ(now.Valid, 1);
  Housekeeping_1s();
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("bus", now));
  EXPECT_EQ(now.Valid, 0);
  EXPECT_EQ(now.Response_Countdown, 0);
  Housekeeping_1s();
  EXPECT_EQ(log.Count("SVR::RESPONSE TIMEOUT: bus"), 1);

  int refreshes = 0;
  for (const qvtest::Event& e : qvtest::Events().Take()) refreshes += e.what == "refresh";
  EXPECT_EQ(refreshes, 1);
  // Internal addresses are never read from the bus and never time out.
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("internal", now));
  EXPECT_EQ(now.Response_Countdown, 4);
  EXPECT_EQ(now.Valid, 1);
}

// Each countdown acts on the run that brings it to 0. Logic_Gui_Dbg and Ini_Check act on run 1,
// Fs_Sync and Trace_Svr on run 2, and Logic_Script_Dbg on run 3. The trace countdown logs its line
// on run 1 and sends its message on run 2.
TEST_F(HousekeepingTest, CountdownsActWhenTheyRunOut) {
  Fs_Sync_Countdown = 2;
  Trace_Svr_Countdown = 2;
  Logic_Gui_Dbg_Countdown = 1;
  Logic_Script_Dbg_Countdown = 3;
  Ini_Check_Countdown = 1;

  Housekeeping_1s();
  EXPECT_FALSE(platform.Called("sync"));
  // The trace's time-out line comes a second before its message.
  EXPECT_EQ(log.Count("Network_Msg::Trace_Svr_Disable after timout 600s"), 1);
  EXPECT_EQ(log.Count("Network_Msg::Logic_Gui_Dbg_Disabe after timout 1800s"), 1);
  EXPECT_EQ(Ini_Check_Countdown.load(), 8);  // ran the check and restarted
  std::vector<int32_t> types;
  for (const auto& m : clients.Take()) types.push_back(m.typ);
  EXPECT_EQ(types, (std::vector<int32_t>{netmsg::Logic_Gui_Dbg_Timeout}));

  Housekeeping_1s();
  // The flush runs on the flush thread, so the test waits for it to be idle before checking the
  // sync call.
  ASSERT_TRUE(Fs_Sync().Wait_Idle(20000));
  EXPECT_TRUE(platform.Called("sync"));
  EXPECT_EQ(log.Count("Syncing filesystem..."), 1);
  types.clear();
  for (const auto& m : clients.Take()) types.push_back(m.typ);
  EXPECT_EQ(types, (std::vector<int32_t>{netmsg::Trace_Svr_Timeout}));

  Housekeeping_1s();
  types.clear();
  for (const auto& m : clients.Take()) {
    types.push_back(m.typ);
    EXPECT_EQ(m.target, 0);
    EXPECT_TRUE(m.data.empty());
  }
  EXPECT_EQ(types, (std::vector<int32_t>{netmsg::Logic_Script_Dbg_Timeout}));
  // The trace countdown stays at 0 once it has acted; only the ini check is restarted (to 8).
  EXPECT_EQ(Trace_Svr_Countdown.load(), 0);
}

// The flush of the disk runs beside the ticks and the main loop: while one
// hangs (a full disk), housekeeping goes on and telegrams are routed, and a
// flush asked for meanwhile follows once the first one ends.
TEST_F(HousekeepingTest, AHangingFlushHoldsUpNeitherTheTicksNorTheMainLoop) {
  // Sync_Fs blocks until released is set. The destructor releases it, waits for the flush thread
  // to go idle and only then removes the platform, so no flush still running can call into the
  // destroyed object.
  struct HangingPlatform : qvtest::RecordingPlatform {
    std::mutex lock;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<int> flushes{0};
    void Sync_Fs() override {
      ++flushes;
      std::unique_lock<std::mutex> l(lock);
      // Bounded, so a flush run on the caller's thread fails the test
      // instead of hanging it.
      released_cv.wait_for(l, std::chrono::seconds(30), [this] { return released; });
    }
    ~HangingPlatform() override {
      {
        std::lock_guard<std::mutex> l(lock);
        released = true;
      }
      released_cv.notify_all();
      Fs_Sync().Wait_Idle(20000);
      Set_Platform(nullptr);
    }
  } hanging;
  Set_Platform(&hanging);
  const uint64_t done = Fs_Sync().Done();

  // The first run starts a flush that then hangs. The second request comes while it hangs, and the
  // telegram is still routed with the queue emptied. Once released, exactly two flushes have run,
  // and Done rises by 2.
  Fs_Sync_Countdown = 1;
  Housekeeping_1s();
  ASSERT_TRUE(WaitFor([&] { return hanging.flushes.load() == 1; }));
  Fs_Sync_Countdown = 1;
  Housekeeping_1s();
  SendNetvar_Intern(Tgm(CMD_WRITE, 1, 1, 1), FROM_LOGIC);
  EXPECT_TRUE(Main_Loop_Pass());
  EXPECT_EQ(SendNetvar_Queue_Size(), 0u);
  EXPECT_EQ(Fs_Sync().Done(), done);  // both returned while the flush hangs

  {
    std::lock_guard<std::mutex> l(hanging.lock);
    hanging.released = true;
  }
  hanging.released_cv.notify_all();
  ASSERT_TRUE(Fs_Sync().Wait_Idle(20000));
  EXPECT_EQ(hanging.flushes.load(), 2);
  EXPECT_EQ(Fs_Sync().Done(), done + 2);
}

// The log is 2003 bytes, over the limit of 1000. Only run 602 rotates. With 2 copies, log moves to
// .0, c0 to .1 and c1 to .2, and the old c2 is gone. With 0 copies, .1 and .2 were removed
// beforehand, and .0 holds the log.
TEST_F(HousekeepingTest, LogRotatesBySizeEvery602Runs) {
  struct Case {
    int max_copies;
    std::vector<std::string> expect;  // contents of copies 0, 1, 2 ("-" = absent)
  };
  const Case cases[] = {
      {2, {"log", "c0", "c1"}},
      {0, {"log", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_copies);
    const std::string log_path = dir + "quorvan.log";
    write_file(log_path, "log" + std::string(2000, ' '));
    write_file(log_path + ".0", "c0");
    write_file(log_path + ".1", "c1");
    if (c.max_copies == 0) std::remove((log_path + ".1").c_str());
    write_file(log_path + ".2", "c2");
    if (c.max_copies == 0) std::remove((log_path + ".2").c_str());
    g_settings.m_main_config.Edit([&](MainConfig& m) { m.LogToFileEnable = 1; });
    g_settings.m_main_config.Edit([&](MainConfig& m) { m.LogToFileSize = 1000; });
    g_settings.m_main_config.Edit([&](MainConfig& m) { m.LogToFileMaxLogrotate = c.max_copies; });
    Logrotate_Counter = 0;

    for (int i = 0; i < 601; ++i) Housekeeping_1s();
    // After 601 runs, .0 must not yet hold the log's text.
    EXPECT_FALSE(exists(log_path + ".0") && read_file(log_path + ".0").rfind("log", 0) == 0);
    Housekeeping_1s();
    for (int k = 0; k < 3; ++k) {
      const std::string copy = log_path + "." + std::to_string(k);
      if (c.expect[k] == "-")
        EXPECT_FALSE(exists(copy)) << copy;
      else
        EXPECT_EQ(read_file(copy).substr(0, c.expect[k].size()), c.expect[k]) << copy;
    }
    EXPECT_EQ(Logrotate_Counter.load(), 0);
  }
}

// 700 runs pass the 602-run mark, yet with file logging off no copy is made and the counter stays
// at 0.
TEST_F(HousekeepingTest, LogIsNotRotatedWhileFileLoggingIsOff) {
  const std::string log_path = dir + "quorvan.log";
  write_file(log_path, std::string(5000, 'x'));
  g_settings.m_main_config.Edit([&](MainConfig& m) { m.LogToFileEnable = 0; });
  g_settings.m_main_config.Edit([&](MainConfig& m) { m.LogToFileSize = 10; });
  for (int i = 0; i < 700; ++i) Housekeeping_1s();
  EXPECT_FALSE(exists(log_path + ".0"));
  EXPECT_EQ(Logrotate_Counter.load(), 0);
}

}  // namespace
