// Watch blocks: value changes within a period, and telegram time-outs.
#include "logic/blocks/watch_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypTempWatch = 72;
constexpr int kTypTelegramWatch = 44;
// kRestart and kDisable are reused by TelegramWatch as its acknowledge and time-out inputs.
const Ga kWatchValue{1, 0, 1}, kRestart{1, 0, 2}, kDisable{1, 0, 3}, kAlarm{1, 1, 0}, kWatchLeft{1, 1, 1};

struct TempWatch {
  TempWatch(int direction, double period) {
    // In1 is the threshold of 2 and in5 the 30 s hold time of the alarm, as traced below: 20 to 22
    // alarms, but 20 to 21.9 does not. Param0 is the direction.
    rec = Rec(kTypTempWatch).Param(0, direction).In(0, "t", kWatchValue, EIS_9).InConst(1, 2)
              .In(2, "restart", kRestart, EIS_1).In(3, "disable", kDisable, EIS_1).InConst(4, period)
              .InConst(5, 30).Out(0, "alarm", kAlarm, EIS_1).Out(1, "change").Out(2, "left");
  }
  // The start value is written before Start, so it is already in place when the five-second start
  // delay ends and becomes the reference.
  CLogic_GUI_Control& Build(double start_value) {
    block = &h.Add(rec);
    h.Write(kWatchValue, start_value, EIS_9);
    h.Start();
    h.Tick1s(5);  // the start delay ends: the current value is the reference
    return *block;
  }
  // These read the block's record rather than the bus, so they show values whether or not they
  // were sent.
  double Alarm() const { return block->Record().ValueOut[0]; }
  double Change() const { return block->Record().ValueOut[1]; }
  double Left() const { return block->Record().ValueOut[2]; }
  Rec rec{kTypTempWatch};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(TempWatchBlock, RiseWithinThePeriodAlarmsForTheHoldTime) {
  TempWatch w(1, 600);
  w.Build(20);
  w.h.Write(kWatchValue, 17, EIS_9);  // a fall of 3: direction 1 watches rises only
  EXPECT_EQ(w.Alarm(), 0);
  w.h.Write(kWatchValue, 21.9, EIS_9);  // 1.9 counts as 1
  EXPECT_EQ(w.Alarm(), 0);
  w.h.Write(kWatchValue, 22, EIS_9);
  EXPECT_EQ(w.Alarm(), 1);
  EXPECT_EQ(w.h.Sent(kAlarm), (std::vector<double>{0, 1}));
  // The alarm rose at the write of 22; 29 further ticks keep it up and the 30th drops it.
  w.h.Tick1s(29);
  EXPECT_EQ(w.Alarm(), 1);
  const double left = w.Left();
  w.h.Tick1s();
  EXPECT_EQ(w.Left(), left);  // the period stood still while the alarm was up
  EXPECT_EQ(w.Alarm(), 0);
  EXPECT_EQ(w.Change(), 0);  // the new reference is the current value
}

TEST(TempWatchBlock, DirectionsAndPeriodRenewal) {
  struct Case {
    int direction;
    double to;
    bool alarm;
  };
  // Direction 0 alarms on a change of 3 either way, 2 only on the fall, and 3 not even on a fall
  // of 10.
  const Case cases[] = {{0, 17, true}, {0, 23, true}, {2, 17, true}, {2, 23, false}, {3, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    SCOPED_TRACE(c.to);
    TempWatch w(c.direction, 600);
    w.Build(20);
    w.h.Write(kWatchValue, c.to, EIS_9);
    EXPECT_EQ(w.Alarm(), c.alarm ? 1 : 0);
  }
  // The reference follows the value at the end of every period.
  TempWatch w(0, 10);
  w.Build(20);
  w.h.Write(kWatchValue, 21, EIS_9);
  w.h.Tick1s(10);
  w.h.Write(kWatchValue, 22, EIS_9);
  // The change is 22 minus the renewed reference 21; without the renewal it would be 2 and alarm.
  EXPECT_EQ(w.Change(), 1);
  EXPECT_EQ(w.Alarm(), 0);
}

TEST(TempWatchBlock, NoTimeRenewalWithoutPeriodAndDisableHoldsItOff) {
  TempWatch w(0, 0);
  w.Build(20);
  w.h.Write(kWatchValue, 21, EIS_9);
  // With a period of 600, 10000 s would have renewed the reference many times over.
  w.h.Tick1s(10000);
  w.h.Write(kWatchValue, 22, EIS_9);
  EXPECT_EQ(w.Alarm(), 1);  // 20 is still the reference

  TempWatch d(0, 600);
  d.Build(20);
  // While disabled, a new value gives no alarm and the period count stays at its full length.
  d.h.Write(kDisable, 1, EIS_1);
  d.h.Write(kWatchValue, 30, EIS_9);
  EXPECT_EQ(d.Alarm(), 0);
  EXPECT_EQ(d.Left(), 600);
  d.h.Write(kDisable, 0, EIS_1);
  d.h.Write(kWatchValue, 31, EIS_9);  // the reference is 30 now
  EXPECT_EQ(d.Alarm(), 0);
}

TEST(TempWatchBlock, InputsAreIgnoredForFiveSecondsAfterStart) {
  TempWatch w(0, 600);
  // Build is skipped so that the value 50 arrives inside the start delay rather than before Start.
  w.block = &w.h.Add(w.rec);
  w.h.Start();
  w.h.Write(kWatchValue, 50, EIS_9);
  w.h.Tick1s(4);
  EXPECT_EQ(w.Alarm(), 0);
  EXPECT_TRUE(w.h.Sent(kAlarm).empty());
  w.h.Tick1s();
  EXPECT_EQ(w.h.Sent(kAlarm), std::vector<double>{0});  // forced at the end of the delay
  w.h.Write(kWatchValue, 52, EIS_9);
  // 52 against the reference 50 is a rise of 2, which reaches the threshold.
  EXPECT_EQ(w.Alarm(), 1);
}

struct TelegramWatch {
  TelegramWatch(double only_writes, double clear_on_telegram) {
    // The constructor takes only_writes first, but it goes into Param1 and clear_on_telegram into
    // Param0.
    rec = Rec(kTypTelegramWatch).Param(0, clear_on_telegram).Param(1, only_writes).In(0, "watched", kWatchValue, EIS_9)
              .In(1, "timeout", kDisable, EIS_9).In(2, "ack", kRestart, EIS_1).Out(0, "alarm", kAlarm, EIS_1)
              .Out(1, "left", kWatchLeft, EIS_9);
  }
  void Build(double timeout) {
    block = &h.Add(rec);
    // The time-out is written before Start, so counting starts from 60 s.
    h.Write(kDisable, timeout, EIS_9);
    h.Start();
  }
  double Alarm() const { return block->Record().ValueOut[0]; }
  double Left() const { return block->Record().ValueOut[1]; }
  Rec rec{kTypTelegramWatch};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(TelegramWatchBlock, AlarmsAfterEveryTimeOutUntilAcknowledged) {
  TelegramWatch w(0, 0);
  w.Build(60);
  // Left counts down from 60, reaching 1 after 59 ticks; the 60th tick sends the alarm.
  w.h.Tick1s(59);
  EXPECT_EQ(w.Left(), 1);
  EXPECT_EQ(w.Alarm(), 0);
  w.h.Tick1s();
  EXPECT_EQ(w.h.Sent(kAlarm), std::vector<double>{1});
  w.h.Tick1s(60);
  EXPECT_EQ(w.h.Sent(kAlarm), (std::vector<double>{1, 1}));  // again, forced
  w.h.Tick1s(30);
  w.h.Write(kWatchValue, 5, EIS_9);  // a sign of life restarts the time only
  w.h.Tick1s();
  // The write 30 s into the second period restarts the count at 60, and one tick leaves 59; the
  // alarm stays latched until the ack.
  EXPECT_EQ(w.Left(), 59);
  EXPECT_EQ(w.Alarm(), 1);
  w.h.Write(kRestart, 1, EIS_1);
  EXPECT_EQ(w.Alarm(), 0);
  EXPECT_EQ(w.h.Sent(kAlarm).back(), 0);
}

TEST(TelegramWatchBlock, WhatCountsAsASignOfLife) {
  struct Case {
    double only_writes, clear;
    uint8_t cmd;
    bool counts;
  };
  const Case cases[] = {{0, 0, CMD_RESPONSE, true}, {1, 0, CMD_RESPONSE, false}, {1, 0, CMD_WRITE, true},
                        {0, 1, CMD_WRITE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.only_writes << " " << c.clear << " " << int(c.cmd));
    TelegramWatch w(c.only_writes, c.clear);
    w.Build(60);
    w.h.Tick1s(60);
    ASSERT_EQ(w.Alarm(), 1);
    w.h.Tick1s(30);
    w.h.Write(kWatchValue, 1, EIS_9, c.cmd);
    // Only a counting telegram with clear set drops the alarm at once.
    EXPECT_EQ(w.Alarm(), c.counts && c.clear ? 0 : 1);
    w.h.Tick1s();
    // A counting telegram restarts the count at 60, so one tick leaves 59; otherwise 60 − 30 − 1 =
    // 29 remain.
    EXPECT_EQ(w.Left(), c.counts ? 59 : 29);
  }
}

TEST(TelegramWatchBlock, ANewTimeOutRestartsTheCountAtOnce) {
  TelegramWatch w(0, 0);
  w.Build(60);
  w.h.Tick1s(50);
  // The new time-out of 20 replaces the 10 s still left, so the alarm comes 20 s later, not 10 s.
  w.h.Write(kDisable, 20, EIS_9);
  w.h.Tick1s(19);
  EXPECT_EQ(w.Alarm(), 0);
  w.h.Tick1s();
  EXPECT_EQ(w.Alarm(), 1);
}

}  // namespace
