// The time-switch daemon on the real settings object: start delay, the
// switching telegram reaching routing, the panel messages through the
// worker (request, edit with save and reload, file to panels), the web
// app's points saved when changed, at most once a second, and a change the
// program's stop could not save.
#include "foundation/client_messages.h"
#include "services/clockd/clockd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "services/clockd/timer_schedule.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

std::vector<uint8_t> ints(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  for (int32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  return out;
}

class ClockDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini", "[Pump]\nEis_Typ=1\nAddr_Write=1:0:1\n");
    dir.write_config(kTimersFileName,
                     "[Timer_0]\nUseIt=1\nCaption=Garten\nTime_On_0=07:00:00\nTime_Off_0=08:00:00\n"
                     "Eib_Unit_0=Pump\nEib_Value_0=1\nOn_Off_Enable_0=1\n");
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Eibd();
    host.settings.Read_Timers_File();
    host.settings.File_Changed(nullptr);
    host.clock.SetUtc(2026, 12, 14, 7, 0, 0);  // a Monday
    // As the re-initialisation does: states from the (fresh) state file first.
    clock.LoadTimerState();
    ASSERT_EQ(clock.start(), 1);
    // Messages are queued only once the worker runs.
    ASSERT_TRUE(WaitFor([&] { return clock.m_thread_running.load() != 0; }));
  }
  void TearDown() override { clock.close(); }
  void Send(int32_t typ, const std::vector<uint8_t>& payload, int32_t sock = 5) {
    clock.ON_DATA_READ_SERVER(typ, static_cast<int32_t>(payload.size()), payload.data(), sock);
  }

  SettingsDir dir;
  RecordingHost host;
  CQuorvan_CLOCKD clock{host};
};

TEST_F(ClockDaemon, NothingIsEvaluatedInTheFirstTenSeconds) {
  for (int s = 0; s < CQuorvan_CLOCKD::kStartDelay; ++s) clock.Thread_OnTimer_1s();
  EXPECT_EQ(host.RoutedCount(), 0u);
  EXPECT_EQ(clock.Start_Delay(), 0);
  clock.Thread_OnTimer_1s();
  ASSERT_EQ(host.RoutedCount(), 1u);  // 07:00: the pump goes on
  EXPECT_EQ(host.RoutedTelegrams()[0].origin, FROM_CLOCKD);
  // Without a running worker the tick does nothing.
  clock.close();
  host.clock.SetUtc(2026, 12, 14, 8, 0, 0);
  clock.Thread_OnTimer_1s();
  EXPECT_EQ(host.RoutedCount(), 1u);
}

TEST_F(ClockDaemon, ReqTimerIsAnsweredThroughTheWorker) {
  Send(netmsg::Req_Timer, ints({0}));
  ASSERT_TRUE(WaitFor([&] { return !host.Messages(netmsg::Req_Timer_Ok).empty(); }));
  const RecordingHost::Message m = host.Messages(netmsg::Req_Timer_Ok)[0];
  EXPECT_EQ(m.target, 5);
  ASSERT_EQ(m.payload.size(), 4 + kTimerProgramSize);
  EXPECT_STREQ(reinterpret_cast<const char*>(m.payload.data() + 4 + 8), "Garten");
  EXPECT_EQ(m.payload[4 + timer_program_offset::Eib_Unit + kEibUnitOffAddrWrite + 2], 1);  // the pump's address
}

TEST_F(ClockDaemon, SetTimerSavesReloadsAndSendsTheFile) {
  Send(netmsg::Set_Timer, ints({0, 0, 6, 30, 21, 15, 62, 0}));
  ASSERT_TRUE(WaitFor([&] { return !host.FilesSent().empty(); }));
  const std::string file = dir.read_file(dir.config(kTimersFileName));
  EXPECT_NE(file.find("Time_On_0=06:30:00"), std::string::npos);
  EXPECT_NE(file.find("Time_Off_0=21:15:00"), std::string::npos);
  EXPECT_NE(file.find("WeekDays_0=62"), std::string::npos);
  EXPECT_NE(file.find("Caption=Garten"), std::string::npos);
  // Its own write is no change for the change check.
  EXPECT_EQ(host.settings.File_Changed(kTimersFileName), 0);

  // The file goes to every panel, and the controls are read again.
  EXPECT_EQ(host.FilesSent(), (std::vector<std::string>{std::string(kTimersFileName) + "@0"}));
  EXPECT_EQ(host.controls_changed.load(), 1);

  TimerProgram p;
  ASSERT_TRUE(clock.Table().Copy_Program(0, p));
  EXPECT_EQ(p.Time_On[0].Hour, 6);
  EXPECT_EQ(p.WeekDays[0], 62);
}

// The web app's writes: a point written as it stands saves nothing; a
// change is saved at once, a flood after it once the second has passed,
// together and with the last state of each point; a close saves what
// still waits.
TEST_F(ClockDaemon, WebAppPointsAreSavedWhenChangedAtMostOnceASecond) {
  using Write = CTimeSwitches::PointWrite;
  CTimeSwitches& switches = clock;
  TimerProgram p;
  ASSERT_TRUE(clock.Table().Copy_Program(0, p));
  const int days = p.WeekDays[0];
  EXPECT_EQ(switches.Write_Point(0, 0, 7, 0, 8, 0, days), Write::kUnchanged);
  EXPECT_EQ(switches.Write_Point(0, 0, 24, 0, 8, 0, days), Write::kRefused);
  EXPECT_EQ(switches.Write_Point(0, 0, 7, 0, 8, 0, days), Write::kUnchanged);
  const std::string timers = dir.config(kTimersFileName);
  EXPECT_EQ(switches.Write_Point(0, 0, 6, 0, 8, 0, days), Write::kSaving);
  ASSERT_TRUE(WaitFor([&] { return host.FilesSent().size() == 1; }));
  EXPECT_NE(dir.read_file(timers).find("Time_On_0=06:00:00"), std::string::npos);

  for (int minute = 1; minute < 60; ++minute)
    EXPECT_EQ(switches.Write_Point(0, 0, 6, minute, 8, 0, days), Write::kSaving);
  EXPECT_EQ(switches.Write_Point(3, 2, 12, 0, 13, 0, 0x7F), Write::kSaving);
  // The clock stands still: the second has not passed, nothing more is saved.
  EXPECT_EQ(host.FilesSent().size(), 1u);
  host.clock.Advance(CQuorvan_CLOCKD::kSaveSpacingMs);
  clock.Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return host.FilesSent().size() == 2; }));
  const std::string file = dir.read_file(timers);
  EXPECT_NE(file.find("Time_On_0=06:59:00"), std::string::npos);
  EXPECT_NE(file.find("[Timer_3]"), std::string::npos);
  EXPECT_EQ(host.controls_changed.load(), 2);

  EXPECT_EQ(switches.Write_Point(0, 0, 5, 0, 8, 0, days), Write::kSaving);
  clock.close();
  EXPECT_NE(dir.read_file(timers).find("Time_On_0=05:00:00"), std::string::npos);
  EXPECT_EQ(host.FilesSent().size(), 3u);
  ASSERT_TRUE(clock.Table().Copy_Program(0, p));
  EXPECT_EQ(p.Time_On[0].Hour, 5);
}

// The web app's change the close could not save: a restart keeps it in
// force, the program's stop says it is lost and fails, and a stop whose
// save works ends well.
TEST_F(ClockDaemon, TheStopSaysTheChangesItCouldNotSaveAndFails) {
  using Write = CTimeSwitches::PointWrite;
  CTimeSwitches& switches = clock;
  const std::string timers = dir.config(kTimersFileName);
  const std::string content = dir.read_file(timers);
  // The first change is saved at once; with the clock standing still, the
  // next ones wait for the close.
  ASSERT_EQ(switches.Write_Point(0, 0, 6, 0, 8, 0, 0x7F), Write::kSaving);
  ASSERT_TRUE(WaitFor([&] { return host.FilesSent().size() == 1; }));
  LogCapture log;
  const std::string lost = "CLOCKD::close - timer programs changed since the last save are not saved, lost\n";
  struct Case {
    const char* what;
    CloseKind kind;
    bool fails;
    int result;
    int lost_lines;  // so far
  };
  const Case cases[] = {
      {"a restart keeps the change", CloseKind::kRestart, true, 1, 0},
      {"the stop loses the change", CloseKind::kStop, true, 0, 1},
      {"a stop that saves it", CloseKind::kStop, false, 1, 1},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(timers);
    if (c.fails) {
      // A directory in the file's place: the save cannot replace it.
      std::filesystem::create_directory(timers);
    } else {
      dir.write_config(kTimersFileName, content);
      host.settings.Read_Timers_File();
    }
    if (i > 0) {
      ASSERT_EQ(clock.start(), 1);
      // The change the last close could not save is still in force.
      TimerProgram p;
      ASSERT_TRUE(clock.Table().Copy_Program(0, p));
      EXPECT_EQ(p.Time_On[0].Minute, i);
    }
    ASSERT_EQ(switches.Write_Point(0, 0, 6, i + 1, 8, 0, 0x7F), Write::kSaving);
    clock.Tell_Close(c.kind);
    EXPECT_EQ(clock.close(), c.result);
    EXPECT_EQ(log.Count(lost), c.lost_lines);
  }
  EXPECT_NE(dir.read_file(timers).find("Time_On_0=06:03:00"), std::string::npos);
}

// A panel's change the timer file cannot take (a directory in its place,
// as a full disk or a read-only folder would fail it): it stays in force,
// answered to the panels and switching, is said as kept, and is saved with
// the next change and, failed again, at the stop.
TEST_F(ClockDaemon, AChangeThatCannotBeSavedStaysInForceUntilTheNextSave) {
  const std::string timers = dir.config(kTimersFileName);
  auto unwritable = [&](bool on) {
    std::filesystem::remove_all(timers);
    if (on) std::filesystem::create_directory(timers);
  };
  auto on_time = [&](const std::string& file, int minute) {
    char key[32];
    std::snprintf(key, sizeof key, "Time_On_0=07:%02d:00", minute);
    return file.find(key) != std::string::npos;
  };
  LogCapture log;
  unwritable(true);
  // 07:00 becomes 07:01.
  Send(netmsg::Set_Timer, ints({0, 0, 7, 1, 8, 0, 0x7F, 0}));
  ASSERT_TRUE(
      WaitFor([&] { return log.Contains("CLOCKD::SaveTimer - cannot save program 0: the change stays in force"); }));
  EXPECT_TRUE(host.FilesSent().empty());  // the file on disk is as it was
  EXPECT_EQ(host.controls_changed.load(), 1);
  // A load, as a re-initialisation's, keeps it too.
  clock.LoadTimers();

  Send(netmsg::Req_Timer, ints({0}));
  ASSERT_TRUE(WaitFor([&] { return !host.Messages(netmsg::Req_Timer_Ok).empty(); }));
  // Channel 0's on minute, after the index and the hour.
  EXPECT_EQ(host.Messages(netmsg::Req_Timer_Ok)[0].payload[4 + timer_program_offset::Time_On + 4], 1);

  // It switches: nothing at 07:00, the pump at 07:01.
  for (int s = 0; s <= CQuorvan_CLOCKD::kStartDelay; ++s) clock.Thread_OnTimer_1s();
  EXPECT_EQ(host.RoutedCount(), 0u);
  host.clock.SetUtc(2026, 12, 14, 7, 1, 0);
  clock.Thread_OnTimer_1s();
  EXPECT_EQ(host.RoutedCount(), 1u);

  // The next change saves it along.
  unwritable(false);
  ASSERT_EQ(clock.Write_Point(3, 2, 12, 0, 13, 0, 0x7F), CTimeSwitches::PointWrite::kSaving);
  ASSERT_TRUE(WaitFor([&] { return host.FilesSent().size() == 1; }));
  std::string file = dir.read_file(timers);
  EXPECT_TRUE(on_time(file, 1)) << file;
  EXPECT_NE(file.find("Caption=Garten"), std::string::npos);
  EXPECT_NE(file.find("[Timer_3]"), std::string::npos);
  EXPECT_EQ(log.Count("CLOCKD::SaveTimer - timer programs kept since an earlier try are saved now"), 1);

  // Failed again, the stop saves it.
  unwritable(true);
  Send(netmsg::Set_Timer, ints({0, 0, 7, 2, 8, 0, 0x7F, 0}));
  ASSERT_TRUE(WaitFor([&] { return log.Count("cannot save program 0") == 2; }));
  unwritable(false);
  host.stopping = true;
  EXPECT_EQ(clock.close(), 1);
  file = dir.read_file(timers);
  EXPECT_TRUE(on_time(file, 2)) << file;
  EXPECT_NE(file.find("[Timer_3]"), std::string::npos);
  EXPECT_EQ(log.Count("not saved, lost"), 0);
}

// Apps on several connections write their points at once, beside the
// worker that saves them: each program ends in the file with its last point.
TEST_F(ClockDaemon, PointsFromManyConnectionsEndInTheFileAsLastWritten) {
  constexpr int kApps = 4;
  std::vector<std::thread> apps;
  for (int p = 0; p < kApps; ++p) {
    apps.emplace_back([this, p] {
      for (int minute = 0; minute < 60; ++minute) clock.Write_Point(p, 1, 6, minute, 8, 0, 0x7F);
    });
  }
  for (std::thread& app : apps) app.join();
  host.clock.Advance(CQuorvan_CLOCKD::kSaveSpacingMs);
  clock.Wake_Worker();
  const std::string timers = dir.config(kTimersFileName);
  auto program_text = [&](int p) {
    const std::string file = dir.read_file(timers);
    const std::size_t at = file.find("[Timer_" + std::to_string(p) + "]");
    return at == std::string::npos ? std::string() : file.substr(at, file.find("\n[", at + 1) - at);
  };
  for (int p = 0; p < kApps; ++p) {
    EXPECT_TRUE(WaitFor([&] { return program_text(p).find("Time_On_1=06:59:00") != std::string::npos; }))
        << program_text(p);
  }
  EXPECT_LE(host.FilesSent().size(), 2u);
}

TEST_F(ClockDaemon, SetTimerChannelWritesTheStateFileThroughTheWorker) {
  Send(netmsg::Set_Timer_Channel, ints({0, 3, 1, 0}));
  const std::string state = dir.config(kTimerStateFileName);
  ASSERT_TRUE(WaitFor([&] { return dir.read_file(state).find("Timer_0_3=1") != std::string::npos; }));
  EXPECT_TRUE(clock.Table().Channel_State(0, 3));
}

// The daemon measures the hour between the warnings of a held clock on
// its host's monotonic clock, not on the wall clock that holds it.
TEST_F(ClockDaemon, AHeldClockIsSaidAgainAfterAnHourOfTheHostsMonotonicClock) {
  dir.write_config(kTimerStateFileName, "[Clock]\nRun_Until=2027-12-14 07:00\n");
  clock.LoadTimerState();
  LogCapture log;
  const char* held = "is earlier than the last minute run, 2027-12-14 07:00";
  for (int s = 0; s <= CQuorvan_CLOCKD::kStartDelay; ++s) clock.Thread_OnTimer_1s();
  EXPECT_EQ(log.Count(held), 1);
  host.clock.mono_ms += CTimerTable::kHoldLineRepeatMs - 1000;
  clock.Thread_OnTimer_1s();
  EXPECT_EQ(log.Count(held), 1);
  host.clock.mono_ms += 1000;
  clock.Thread_OnTimer_1s();
  EXPECT_EQ(log.Count(held), 2);
  EXPECT_EQ(host.RoutedCount(), 0u);  // 07:00 is held
}

}  // namespace
