// The tick logic with a fake clock: catch-up passes of late callbacks, the
// derived 1 s to 1 h steps, the publish countdown and the statistics; and
// the real timers, with and without demand.
#include "server/ticks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "foundation/countdowns.h"
#include "foundation/wake_event.h"
#include "tests/server/server_fixture.h"
#include "tests/support/wait_for.h"

namespace {

// Monotonic time and the local second, set by the test.
class FakeClock : public CClock {
 public:
  int64_t MonotonicMs() const override { return mono; }
  void LocalTime(int64_t, std::tm& out) const override {
    out = std::tm{};
    out.tm_sec = second;
  }
  int64_t mono = 1000000;
  int second = 0;
};

class CountingCore : public CTickCore {
 public:
  explicit CountingCore(FakeClock& c) : CTickCore(c), m_fake(c) {}
  int p10 = 0, p100 = 0, s1 = 0, s10 = 0, s60 = 0, h1 = 0, publish = 0;
  bool realtime = false;
  int64_t pass_cost_ms = 0;  // how far the clock moves during one pass

 protected:
  void Pass_10ms() override {
    ++p10;
    m_fake.mono += pass_cost_ms;
  }
  void Pass_100ms() override { ++p100; }
  void Step_1s() override { ++s1; }
  void Publish_Due() override { ++publish; }
  void Step_10s() override { ++s10; }
  bool Log_Realtime() override { return realtime; }
  void Step_60s() override { ++s60; }
  void Step_1h() override { ++h1; }

 private:
  FakeClock& m_fake;
};

class TickTest : public ::testing::Test {
 protected:
  TickTest() : core(clock) {
    qvtest::Reset_Countdowns();
    core.Reset_Last_Calls();
  }
  ~TickTest() override { qvtest::Reset_Countdowns(); }
  // One 100 ms callback after a new second.
  void NextSecond() {
    clock.mono += 100;
    clock.second = (clock.second + 1) % 60;
    core.OnTimer_100ms_Tick();
  }
  FakeClock clock;
  CountingCore core;
};

TEST_F(TickTest, LateTenMillisecondCallbackCatchesUpAtMostThreePasses) {
  struct Case {
    int64_t interval;
    int passes;
  };
  const Case cases[] = {{9, 1}, {10, 1}, {19, 1}, {20, 2}, {29, 2}, {30, 3}, {45, 3}, {5000, 3}, {10, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    core.p10 = 0;
    clock.mono += c.interval;
    core.OnTimer_10ms_Tick();
    EXPECT_EQ(core.p10, c.passes);
  }
  // The 5 s gap shows as jitter; the remainder of it was dropped, not replayed.
  EXPECT_EQ(core.Get_Stats().jitter_10, 5000);
}

TEST_F(TickTest, ReinitTimeDoesNotCountAsLateness) {
  clock.mono += 4000;  // a long re-initialisation
  core.Reset_Last_Calls();
  clock.mono += 10;
  core.OnTimer_10ms_Tick();
  EXPECT_EQ(core.p10, 1);
}

// A sleeping 100 ms timer calls once a second: each call is on time (one
// pass, no second of jitter), and the seconds still make their steps.
TEST_F(TickTest, CallsOfTheSleepingHundredMillisecondTimerAreOnTime) {
  for (int i = 0; i < 3; ++i) {
    clock.mono += 1000;
    clock.second = (clock.second + 1) % 60;
    core.Resume_100ms();
    core.OnTimer_100ms_Tick();
  }
  EXPECT_EQ(core.p100, 3);
  EXPECT_EQ(core.s1, 3);
  EXPECT_EQ(core.Get_Stats().jitter_100, 100);
}

// The sleeping 100 ms timer wakes just after each second of the wall clock
// has begun, and its call reads that second: wherever in a second it starts,
// no wake finds the old second, so every second makes its step and the
// minute's step (the save of the unit values) comes every 60 s, not 62 to 76.
TEST_F(TickTest, WakesOfTheSleepingTimerLoseNoSecond) {
  for (const int64_t start_ms : {1700000000000LL, 1700000000004LL, 1700000000500LL, 1700000000995LL, 1700000000999LL}) {
    SCOPED_TRACE(start_ms);
    CountingCore counting(clock);
    int64_t wall_ms = start_ms;
    clock.second = static_cast<int>((wall_ms / 1000) % 60);
    counting.OnTimer_100ms_Tick();  // the second it starts in
    const int first = counting.s1;
    for (int wake = 0; wake < 120; ++wake) {
      const long wait_ms = Ms_To_Next_Second(wall_ms);
      ASSERT_GT(wait_ms, 0);
      ASSERT_LE(wait_ms, 1005);
      wall_ms += wait_ms;
      clock.mono += wait_ms;
      ASSERT_GT(wall_ms % 1000, 0);  // after the change, never at or before it
      clock.second = static_cast<int>((wall_ms / 1000) % 60);
      counting.Resume_100ms();
      counting.OnTimer_100ms_Tick();
    }
    EXPECT_EQ(counting.s1 - first, 120);
    EXPECT_EQ(counting.s60, 2);
  }
}

TEST_F(TickTest, RunTimeOfAPassIsItsMaximum) {
  core.pass_cost_ms = 7;
  clock.mono += 10;
  core.OnTimer_10ms_Tick();
  core.pass_cost_ms = 3;
  clock.mono += 10;
  core.OnTimer_10ms_Tick();
  EXPECT_EQ(core.Get_Stats().run_10, 7);
}

TEST_F(TickTest, OneSecondStepOncePerChangedSecondHoweverLate) {
  clock.second = 0;
  core.OnTimer_100ms_Tick();  // second 0 vs initial 0: nothing
  EXPECT_EQ(core.s1, 0);
  clock.mono += 2500;  // 2.5 s late, second jumped from 0 to 2
  clock.second = 2;
  core.OnTimer_100ms_Tick();
  EXPECT_EQ(core.s1, 1);
  EXPECT_EQ(core.p100, 1 + 3);  // one on time, three for the late one
  clock.mono += 100;
  core.OnTimer_100ms_Tick();  // same second
  EXPECT_EQ(core.s1, 1);
  // A clock set back still changes the second: one step.
  clock.mono += 100;
  clock.second = 1;
  core.OnTimer_100ms_Tick();
  EXPECT_EQ(core.s1, 2);
}

TEST_F(TickTest, LongerStepsCountOneSecondSteps) {
  for (int i = 0; i < 9; ++i) NextSecond();
  EXPECT_EQ(core.s10, 0);
  NextSecond();
  EXPECT_EQ(core.s10, 1);
  for (int i = 0; i < 50; ++i) NextSecond();
  EXPECT_EQ(core.s10, 6);
  EXPECT_EQ(core.s60, 1);
  for (int i = 0; i < 3600 - 60 - 1; ++i) NextSecond();
  EXPECT_EQ(core.h1, 0);
  NextSecond();
  EXPECT_EQ(core.h1, 1);
  EXPECT_EQ(core.s60, 60);
  EXPECT_EQ(core.s1, 3600);
}

TEST_F(TickTest, TenSecondStepClearsTheWatchdogTickCounters) {
  Wd_Main_Thread.ticks = 42;
  Wd_Logic_Gui.ticks = 3;
  for (int i = 0; i < 9; ++i) NextSecond();
  EXPECT_EQ(Wd_Main_Thread.ticks.load(), 42);
  NextSecond();
  EXPECT_EQ(Wd_Main_Thread.ticks.load(), 0);
  EXPECT_EQ(Wd_Logic_Gui.ticks.load(), 0);
}

TEST_F(TickTest, PublishCountdownRunsOutInTheOneSecondStep) {
  Publish_Countdown = 2;
  NextSecond();
  EXPECT_EQ(core.publish, 0);
  NextSecond();
  EXPECT_EQ(core.publish, 1);
  NextSecond();
  EXPECT_EQ(core.publish, 1);
}

TEST_F(TickTest, StatisticsResetTheirMaximaOnlyWhenReported) {
  qvtest::LogCapture log;
  core.pass_cost_ms = 4;
  clock.mono += 10;
  core.OnTimer_10ms_Tick();
  for (int i = 0; i < 10; ++i) NextSecond();  // not reported: kept
  EXPECT_EQ(core.Get_Stats().run_10, 4);
  EXPECT_EQ(log.Count("RT  10ms"), 0);

  core.realtime = true;
  for (int i = 0; i < 10; ++i) NextSecond();
  EXPECT_EQ(log.Count("RT  10ms: 4ms = 40.00%"), 1);
  EXPECT_EQ(log.Count("RT Jitter  10ms = 10ms"), 1);
  EXPECT_EQ(core.Get_Stats().run_10, 0);
  EXPECT_EQ(core.Get_Stats().jitter_10, 0);
}

// The real timers: both callbacks run, and none runs after stop.
std::atomic<int> g_calls[2];
void on_10(int period) { g_calls[0] += period == 10; }
void on_100(int period) { g_calls[1] += period == 100; }

TEST(RtTimerTest, StartsBothTimersAndStopsThem) {
  RT_TIMER timer;
  timer.start(&on_10, &on_100);
  EXPECT_TRUE(WaitFor([] { return g_calls[0] > 0 && g_calls[1] > 0; }));
  timer.stop();
  EXPECT_FALSE(timer.running());
  const int after_stop = g_calls[0].load();
  // Five periods in which a stopped timer must not call: the time is the test.
  usleep(50 * 1000);
  EXPECT_EQ(g_calls[0].load(), after_stop);
}

// Without demand the 10 ms timer sleeps while the 100 ms one goes on; a
// check that finds demand wakes it, and a stop ends its sleep too.
std::atomic<bool> g_want_10{false};
std::atomic<int> g_resumed{0};
std::atomic<int> g_paused_calls[2];
void count_10(int) { ++g_paused_calls[0]; }
void count_100(int) { ++g_paused_calls[1]; }

TEST(RtTimerTest, TenMillisecondTimerSleepsWhileNothingWantsIt) {
  RT_TIMER timer;
  timer.Set_10ms_Demand([] { return g_want_10.load(); }, [] { ++g_resumed; });
  timer.start(&count_10, &count_100);
  for (int i = 0; i < 500 && g_paused_calls[1] < 3; ++i) usleep(10 * 1000);
  ASSERT_GE(g_paused_calls[1].load(), 3);
  EXPECT_TRUE(timer.Paused_10ms());
  EXPECT_EQ(g_paused_calls[0].load(), 0);

  g_want_10 = true;
  timer.Check_10ms_Demand();
  for (int i = 0; i < 500 && g_paused_calls[0] < 3; ++i) usleep(10 * 1000);
  EXPECT_GE(g_paused_calls[0].load(), 3);
  EXPECT_EQ(g_resumed.load(), 1);

  g_want_10 = false;
  for (int i = 0; i < 500 && !timer.Paused_10ms(); ++i) usleep(10 * 1000);
  EXPECT_TRUE(timer.Paused_10ms());
  timer.stop();  // returns although the 10 ms thread sleeps without a limit
  EXPECT_FALSE(timer.running());
}

// Without demand the 100 ms timer still calls once a second (the 1 s steps
// hang off it), each time after its resume hook; demand found by a check
// makes it periodic again, however often it comes and goes, and a stop ends
// its sleep.
std::atomic<bool> g_want_100{false};
std::atomic<int> g_resumed_100{0};
std::atomic<int> g_calls_100{0};
void count_only_100(int period) { g_calls_100 += period == 100; }

TEST(RtTimerTest, HundredMillisecondTimerSleepsToTheNextSecondWhileNothingWantsIt) {
  RT_TIMER timer;
  timer.Set_Demand(
      RT_TIMER::k100ms, [] { return g_want_100.load(); }, [] { ++g_resumed_100; });
  timer.start(nullptr, &count_only_100);
  ASSERT_TRUE(WaitFor([&] { return timer.Paused(RT_TIMER::k100ms) && g_calls_100 >= 2; }));
  EXPECT_GE(g_resumed_100.load(), g_calls_100.load() - 1);  // the first call may precede the pause

  for (int round = 0; round < 10; ++round) {
    g_want_100 = true;
    timer.Check_Demand(RT_TIMER::k100ms);
    ASSERT_TRUE(WaitFor([&] { return !timer.Paused(RT_TIMER::k100ms); })) << "round " << round;
    const int calls = g_calls_100.load();
    ASSERT_TRUE(WaitFor([&] { return g_calls_100.load() >= calls + 2; })) << "round " << round;
    g_want_100 = false;
    ASSERT_TRUE(WaitFor([&] { return timer.Paused(RT_TIMER::k100ms); })) << "round " << round;
  }
  timer.stop();
  EXPECT_FALSE(timer.running());
}

// A callback that does not return is reported by the timer's watch, again
// while it lasts, though the tick thread itself is stuck.
qv::WakeEvent g_release;
std::atomic<int> g_stall_reports{0};
std::atomic<int64_t> g_stall_ms{0};
std::atomic<int> g_stall_which{-1};
std::atomic<bool> g_released{false};
// Stuck until released; a call after the release (the timer may fire once
// more before it stops) returns at once.
void stuck_100(int) {
  if (!g_released.load()) g_release.Wait(-1);
}
void on_stall(RT_TIMER::Which which, int64_t busy_ms) {
  g_stall_which = which;
  g_stall_ms = busy_ms;
  ++g_stall_reports;
}

TEST(RtTimerTest, AStuckCallbackIsReportedByTheWatchWhileItLasts) {
  RT_TIMER timer;
  timer.Set_Stall_Report(&on_stall, 200);
  timer.start(nullptr, &stuck_100);
  ASSERT_TRUE(WaitFor([] { return g_stall_reports.load() >= 2; }));
  EXPECT_EQ(g_stall_which.load(), RT_TIMER::k100ms);
  EXPECT_GE(g_stall_ms.load(), 400);
  g_released = true;
  g_release.Wake();
  timer.stop();
  EXPECT_FALSE(timer.running());
}

}  // namespace
