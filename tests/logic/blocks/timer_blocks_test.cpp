// Timer, blinkers and reset pulses.
#include "logic/blocks/timer_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypTimer = 5;
constexpr int kTypBlink = 7;
constexpr int kTypBlinkSimple = 63;
constexpr int kTypResetPulse = 68;

enum Mode { kOnDelay = 0, kOffDelay = 1, kPulse = 2, kStaircase = 3 };
enum Base { kSeconds = 0, k100ms = 1, k10ms = 2 };

const Ga kTrig{1, 0, 1}, kTime{1, 0, 2}, kOut0{1, 0, 8}, kOut1{1, 0, 9};
constexpr double kOn = 5, kOff = 2;

// in0 on the bus, in1 a constant time unless `time_on_bus`; out0 and out1 on the bus.
struct Timer {
  Timer(Mode mode, Base base, double time, bool time_on_bus = false) {
    rec = Rec(kTypTimer).Logic(mode).Param(0, base).In(0, "trig", kTrig, EIS_1).OnOff(kOn, kOff)
              .Out(0, "q", kOut0, EIS_5).Out(1, "left", kOut1, EIS_9);
    if (time_on_bus) {
      rec.In(1, "time", kTime, EIS_9);
    } else {
      rec.InConst(1, time);
    }
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  void Trigger(double v) { h.Write(kTrig, v, EIS_1); }
  std::vector<double> Out0() const { return h.Sent(kOut0); }
  double Left() const { return block->Record().Counter0; }
  Rec rec{kTypTimer};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(TimerBlock, OnDelaySwitchesOnTheNthTickOfItsBase) {
  Timer t(kOnDelay, kSeconds, 5);
  t.Build();
  t.Trigger(1);
  t.h.Tick10ms();  // the start itself is sent as pending: still the off state
  ASSERT_EQ(t.Out0(), std::vector<double>{0});
  for (int second = 1; second <= 4; ++second) {
    t.h.Tick1s();
    t.h.Tick10ms();
  }
  EXPECT_EQ(t.Out0().size(), 1u);
  t.h.Tick1s();
  EXPECT_EQ(t.Out0().size(), 1u);  // switched, sent by the next 10 ms tick
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0(), (std::vector<double>{0, kOn}));
}

TEST(TimerBlock, OnDelayWithoutTimeSwitchesAtOnce) {
  Timer t(kOnDelay, kSeconds, 0);
  auto& b = t.Build();
  t.Trigger(1);
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], kOn);
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0(), std::vector<double>{kOn});
}

TEST(TimerBlock, OnDelayTriggerFallsBeforeExpiry) {
  for (int use_off : {1, 0}) {
    SCOPED_TRACE(use_off);
    Timer t(kOnDelay, kSeconds, 5);
    t.rec.UseOnOff(1, use_off);
    auto& b = t.Build();
    t.Trigger(1);
    t.h.Tick10ms();
    t.h.ClearSent();
    t.Trigger(0);
    t.h.Tick10ms();
    // Off goes out forced although the output never went on.
    EXPECT_EQ(t.Out0(), use_off ? std::vector<double>{kOff} : std::vector<double>{});
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], use_off ? kOff : 0);
    t.h.Tick1s(6);
    t.h.Tick10ms();
    EXPECT_EQ(t.Out0().size(), use_off ? 1u : 0u);
  }
}

TEST(TimerBlock, OffDelay) {
  Timer t(kOffDelay, kSeconds, 3);
  auto& b = t.Build();
  t.Trigger(1);
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0(), std::vector<double>{kOn});
  t.Trigger(0);  // the delay starts, the output stays on
  t.h.Tick1s(2);
  t.h.Tick10ms();
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], kOn);
  t.Trigger(1);  // a rising edge during the delay cancels it
  t.h.Tick1s(5);
  t.h.Tick10ms();
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], kOn);
  t.h.ClearSent();
  t.Trigger(0);
  t.h.Tick1s(2);
  t.h.Tick10ms();
  EXPECT_TRUE(t.Out0().empty());
  t.h.Tick1s();
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0(), std::vector<double>{kOff});
}

TEST(TimerBlock, PulseRetriggersAndZeroTimeSendsOnlyOff) {
  {
    Timer t(kPulse, kSeconds, 0);
    t.Build();
    t.Trigger(1);
    t.h.Tick10ms();
    EXPECT_EQ(t.Out0(), std::vector<double>{kOff});
  }
  Timer t(kPulse, kSeconds, 3);
  auto& b = t.Build();
  t.Trigger(1);
  t.h.Tick10ms();
  t.h.Tick1s(2);
  t.Trigger(0);
  t.Trigger(1);  // a new rising edge restarts the full time
  t.h.Tick1s(2);
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], kOn);
  t.h.Tick1s();
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0(), (std::vector<double>{kOn, kOff}));
}

TEST(TimerBlock, RemainingCountOn100msBase) {
  Timer t(kOnDelay, k100ms, 50);
  t.Build();
  t.Trigger(1);
  t.h.Run(6000);
  std::vector<double> left = t.h.Sent(kOut1);
  // Once per second while above 10 (49 at the first 1 s pass is not sent by
  // the 100 ms tick), then every 100 ms down to 0.
  std::vector<double> expected = {40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  ASSERT_GE(left.size(), expected.size());
  left.resize(expected.size());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(t.Out0().back(), kOn);
}

TEST(TimerBlock, TimeCorrectionWhileRunning) {
  Timer t(kOnDelay, kSeconds, 0, /*time_on_bus=*/true);
  t.rec.Param(2, 1);
  t.Build();
  t.h.Write(kTime, 60, EIS_9);
  t.Trigger(1);
  t.h.Tick1s(20);
  EXPECT_EQ(t.Left(), 40);
  t.h.Write(kTime, 70, EIS_9);  // 10 more than before
  EXPECT_EQ(t.Left(), 50);
  t.h.Write(kTime, 0, EIS_9);  // below 0: 0, and the next tick of the base ends it
  EXPECT_EQ(t.Left(), 0);
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0().size(), 1u);  // only the start so far
  t.h.Tick1s();
  t.h.Tick10ms();
  EXPECT_EQ(t.Out0().back(), kOn);
}

TEST(TimerBlock, TimeCorrectionOnlyWithParam2) {
  Timer t(kOnDelay, kSeconds, 0, /*time_on_bus=*/true);
  t.Build();
  t.h.Write(kTime, 60, EIS_9);
  t.Trigger(1);
  t.h.Tick1s(20);
  t.h.Write(kTime, 70, EIS_9);
  EXPECT_EQ(t.Left(), 40);
}

TEST(TimerBlock, StaircaseByTelegram) {
  struct Case {
    double restart;  // Param_3
    double off_by_zero;  // Param_4
    double second_write;
    bool on_after;
    int left_after;
  };
  const Case cases[] = {
      {0, 0, 1, false, 0},  // a second start switches off
      {1, 0, 1, true, 10},  // ... or restarts the time
      {0, 1, 0, false, 0},  // a write of 0 switches off
      {0, 0, 0, true, 7},   // ... or is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.restart << c.off_by_zero << c.second_write);
    Timer t(kStaircase, kSeconds, 10);
    t.rec.Param(3, c.restart).Param(4, c.off_by_zero);
    auto& b = t.Build();
    t.Trigger(1);
    t.h.Tick10ms();
    EXPECT_EQ(t.Out0(), std::vector<double>{kOn});
    t.h.Tick1s(3);
    t.Trigger(c.second_write);
    t.h.Tick10ms();
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], c.on_after ? kOn : kOff);
    EXPECT_EQ(t.Left(), c.left_after);
  }
}

TEST(TimerBlock, StaircaseFedByAnotherBlockRunsOnEdges) {
  BlockHarness h;
  auto& t = h.Add(Rec(kTypTimer).Logic(kStaircase).In(0, "linked").InConst(1, 2).OnOff(kOn, kOff)
                      .Out(0, "q", kOut0, EIS_5));
  h.Start();
  t.Record().ValueIn[0] = 1;
  t.DoVKE();
  h.Tick10ms();
  EXPECT_EQ(h.Sent(kOut0), std::vector<double>{kOn});
  t.DoVKE();  // no new edge
  h.Tick1s(2);
  h.Tick10ms();
  EXPECT_EQ(h.Sent(kOut0), (std::vector<double>{kOn, kOff}));
}

TEST(TimerBlock, UnknownTimeBaseNeverExpires) {
  Timer t(kOnDelay, static_cast<Base>(3), 1);
  t.Build();
  t.Trigger(1);
  t.h.Run(3000);
  EXPECT_EQ(t.Out0(), std::vector<double>{0});
}

// Blinkers: enable on 1/0/1, on time in1, off time in2; out0 on 1/0/8.
std::vector<int> PhasesPerTick(BlockHarness& h, CLogic_GUI_Control& b, int ticks, bool seconds) {
  std::vector<int> on;
  for (int i = 0; i < ticks; ++i) {
    if (seconds) {
      h.Tick1s();
    } else {
      h.Tick100ms();
    }
    on.push_back(b.Record().ValueOut[0] == kOn ? 1 : 0);
  }
  return on;
}

TEST(BlinkBlock, SimpleBlinkerPhases) {
  struct Case {
    double base;
    double on_time, off_time;
    bool seconds;
    std::vector<int> phases;
  };
  const Case cases[] = {
      {0, 2, 3, true, {1, 1, 0, 0, 0, 1, 1, 0}},
      {1, 1, 2, false, {1, 0, 0, 1, 0, 0}},
      {7, 1, 1, true, {1, 0, 1, 0}},     // a base outside 0..1 counts as seconds
      {0, 0, 0, true, {1, 0, 1, 0}},     // zero times toggle at every tick
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << c.on_time << "/" << c.off_time);
    BlockHarness h;
    auto& b = h.Add(Rec(kTypBlinkSimple).Param(0, c.base).In(0, "en", {1, 0, 1}, EIS_1).InConst(1, c.on_time)
                        .InConst(2, c.off_time).OnOff(kOn, kOff).Out(0, "q", kOut0, EIS_5));
    h.Start();
    h.Write({1, 0, 1}, 1, EIS_1);
    EXPECT_EQ(PhasesPerTick(h, b, static_cast<int>(c.phases.size()), c.seconds), c.phases);
  }
}

TEST(BlinkBlock, DisablingSendsOffAtTheNextStep) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypBlinkSimple).In(0, "en", {1, 0, 1}, EIS_1).InConst(1, 5).InConst(2, 5).OnOff(kOn, kOff)
                      .Out(0, "q", kOut0, EIS_5).Out(1, "left", kOut1, EIS_9));
  h.Start();
  h.Write({1, 0, 1}, 1, EIS_1);
  h.Tick1s(2);
  h.ClearSent();
  h.Write({1, 0, 1}, 0, EIS_1);
  h.Tick1s();
  EXPECT_EQ(h.Sent(kOut0), std::vector<double>{kOff});
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[1], 5);  // a standing blinker shows its on time
}

TEST(BlinkBlock, EnableRule) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> named;  // input, value
    std::vector<int> inverted;
    double on_time;
    bool blinks;
  };
  const Case cases[] = {
      {"no enable inputs", {}, {}, 1, true},
      {"in0 off", {{0, 0}}, {}, 1, false},
      {"in0 inverted", {{0, 0}}, {0}, 1, true},
      {"in3 blocks", {{3, 0}}, {}, 1, false},
      {"in6 blocks", {{0, 1}, {6, 0}}, {}, 1, false},
      {"in7 overrides", {{3, 0}, {7, 1}}, {}, 1, true},
      {"no on time", {}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rec rec = Rec(kTypBlink).InConst(1, c.on_time).InConst(2, 1).OnOff(kOn, kOff).Out(0, "q", kOut0, EIS_5);
    for (const auto& [slot, value] : c.named) rec.InConst(slot, value);
    for (int i : c.inverted) rec.InvertIn(i);
    BlockHarness h;
    auto& b = h.Add(rec);
    h.Start();
    const std::vector<int> phases = PhasesPerTick(h, b, 4, true);
    EXPECT_EQ(phases, c.blinks ? (std::vector<int>{1, 0, 1, 0}) : (std::vector<int>{0, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[2], c.blinks ? 1 : 0);
  }
}

// Reset pulses: out0 and out1 the two pulses, out2 the display.
struct Pulses {
  Pulses(int period, double length) {
    rec = Rec(kTypResetPulse).Param(0, period).Param(1, length).In(0, "enable", {1, 0, 1}, EIS_1)
              .In(1, "sync", {1, 0, 2}, EIS_1);
  }
  void Build(int y, int mo, int d, int hh, int mm, int ss) {
    h.SetTime(y, mo, d, hh, mm, ss);
    block = &h.Add(rec);
    h.Start();
    h.Write({1, 0, 1}, 1, EIS_1);
  }
  // out0, out1 and out2 after each of n seconds, as "01:10" style rows.
  std::vector<std::string> Seconds(int n) {
    std::vector<std::string> rows;
    for (int i = 0; i < n; ++i) {
      h.Run(1000);
      const double* o = block->Record().ValueOut;
      rows.push_back(std::to_string(static_cast<int>(o[0])) + std::to_string(static_cast<int>(o[1])) + ":" +
                     std::to_string(static_cast<int>(o[2])));
    }
    return rows;
  }
  Rec rec{kTypResetPulse};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(ResetPulseBlock, HourPulsesAtTheFullHour) {
  Pulses p(1, 10);
  p.Build(2024, 5, 6, 9, 59, 58);
  const std::vector<std::string> expected = {
      "00:0",                                                       // 09:59:59
      "10:0",                                                       // 10:00:00 first pulse
      "10:9", "10:8", "10:7", "10:6", "10:5", "10:4", "10:3", "10:2", "10:1",  // 10 s in all
      "00:0",                                                       // out0 falls
      "00:0", "00:0", "00:0", "00:0", "00:0",                       // five seconds of pause
      "01:10", "01:9", "01:8", "01:7", "01:6", "01:5", "01:4", "01:3", "01:2",  // 9 s in all
      "00:1",  // out1 falls; the display keeps its last count until its next update
  };
  EXPECT_EQ(p.Seconds(static_cast<int>(expected.size())), expected);
}

TEST(ResetPulseBlock, NoPulseAtLoadAndShortLengthsBecomeTwoSeconds) {
  Pulses p(0, 0);
  p.Build(2024, 5, 6, 10, 0, 0);  // loading at a minute start gives no pulse
  const std::vector<std::string> rows = p.Seconds(63);
  EXPECT_EQ(rows[0], "00:0");
  EXPECT_EQ(rows[59], "10:0");  // 10:01:00
  EXPECT_EQ(rows[60], "10:1");
  EXPECT_EQ(rows[61], "00:0");  // two seconds of out0
}

TEST(ResetPulseBlock, MonthShowsTheHoursOfTheNewMonth) {
  Pulses p(4, 2);
  p.Build(2023, 2, 28, 23, 59, 59);
  const std::vector<std::string> rows = p.Seconds(30);
  EXPECT_EQ(rows[0], "10:0");  // 1 March 00:00:00
  // After the pulses the display shows the hours left of March (31 days).
  EXPECT_EQ(rows.back(), "00:743");
  EXPECT_NEAR(p.block->Record().ValueOut[2], 744.0, 0.02);
}

TEST(ResetPulseBlock, WeekAndYearStartOnlyOnTheirDay) {
  struct Case {
    int period;
    int y, mo, d;  // the day before midnight
    bool pulse;
  };
  const Case cases[] = {
      {3, 2024, 5, 5, true},     // Sunday -> Monday
      {3, 2024, 5, 6, false},    // Monday -> Tuesday
      {5, 2023, 12, 31, true},   // -> 1 January
      {5, 2024, 5, 6, false},
      {9, 2024, 5, 6, false},    // no such period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.period << " " << c.d);
    Pulses p(c.period, 3);
    p.Build(c.y, c.mo, c.d, 23, 59, 58);
    const std::vector<std::string> rows = p.Seconds(3);
    EXPECT_EQ(rows[1] == "10:0", c.pulse);
  }
}

TEST(ResetPulseBlock, DisablingEndsTheSequence) {
  Pulses p(1, 10);
  p.Build(2024, 5, 6, 9, 59, 59);
  p.Seconds(3);                       // first pulse running
  p.h.Write({1, 0, 1}, 0, EIS_1);
  const std::vector<std::string> rows = p.Seconds(30);
  for (const std::string& row : rows) EXPECT_EQ(row, "00:0");
  p.h.Write({1, 0, 1}, 1, EIS_1);
  EXPECT_EQ(p.Seconds(1)[0], "00:0");  // nothing left over from before
}

TEST(ResetPulseBlock, ResynchronisingRestartsThePeriod) {
  Pulses p(1, 2);
  p.Build(2024, 5, 6, 9, 59, 59);
  p.block->Record().Param[0] = 0;  // now minutes, not yet synchronised: the hour field is still remembered
  p.h.Write({1, 0, 2}, 1, EIS_1);  // re-synchronise: the minute becomes the watched field
  p.h.Write({1, 0, 2}, 0, EIS_1);
  const std::vector<std::string> rows = p.Seconds(2);
  EXPECT_EQ(rows[0], "10:0");  // 10:00:00 is a new minute
}

}  // namespace
