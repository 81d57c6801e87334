// The remaining-time block: start, expiry, day steps, the countdown with its
// display, and its entry in the counter file.
#include "logic/blocks/remaining_time_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "logic/blocks/counter_file.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypRTimer = 40;
const Ga kStart{1, 0, 1}, kExpire{1, 0, 2}, kDays{1, 0, 3}, kMore{1, 0, 4}, kLess{1, 0, 5};
const Ga kExpired{1, 1, 0}, kLeft{1, 1, 1}, kWholeDays{1, 1, 2}, kHours{1, 1, 3};
constexpr double kOn = 1, kOff = 0;

struct RTimer {
  RTimer() {
    rec = Rec(kTypRTimer).Name("filter").OnOff(kOn, kOff).In(0, "start", kStart, EIS_1)
              .In(1, "expire", kExpire, EIS_1).In(2, "days", kDays, EIS_9).In(3, "more", kMore, EIS_1)
              .In(4, "less", kLess, EIS_1).Out(0, "expired", kExpired, EIS_1).Out(1, "left", kLeft, EIS_9)
              .Out(2, "whole_days", kWholeDays, EIS_9).Out(3, "hours", kHours, EIS_9);
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  const double* Out() const { return block->Record().ValueOut; }
  double Stored() const {
    CMyIniFileMem ini(h.Dir().path().c_str(), "", kLogicCounterFileName);
    return ini.GetDouble("Actual", "filter", -1);
  }
  Rec rec{kTypRTimer};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(RemainingTimeBlock, StartCountsDownAndShowsDaysAndHours) {
  RTimer r;
  r.Build();
  r.h.Write(kDays, 30, EIS_9);
  r.h.ClearSent();
  r.h.Write(kStart, 1, EIS_1);
  EXPECT_EQ(r.Out()[1], 2592000);
  EXPECT_EQ(r.Out()[2], 30);
  EXPECT_EQ(r.Out()[3], 0);
  EXPECT_EQ(r.h.Sent(kExpired), std::vector<double>{kOff});
  EXPECT_EQ(r.h.Sent(kExpire), std::vector<double>{0});  // the clearing write
  EXPECT_EQ(r.Stored(), 2592000);
  r.h.Tick1s(3600);
  EXPECT_EQ(r.Out()[1], 2588400);
  EXPECT_EQ(r.Out()[2], 29);
  EXPECT_EQ(r.Out()[3], 23);
  // The display follows every 52nd tick; out1 itself once an hour.
  EXPECT_EQ(r.h.Sent(kHours).back(), 23);
}

TEST(RemainingTimeBlock, TimeStandsStillWhileStartIsZero) {
  RTimer r;
  r.Build();
  r.h.Write(kDays, 2, EIS_9);
  r.h.Write(kStart, 0, EIS_1);  // a start with 0 does nothing
  EXPECT_EQ(r.Out()[1], 2 * 86400);  // only the interval telegram set it
  r.h.Tick1s(100);
  EXPECT_EQ(r.Out()[1], 2 * 86400);
}

TEST(RemainingTimeBlock, DaySteps) {
  RTimer r;
  r.Build();
  r.h.Write(kDays, 2, EIS_9);
  r.h.Write(kStart, 1, EIS_1);
  r.h.Tick1s(2 * 86400 - 50000);
  EXPECT_EQ(r.Out()[1], 50000);
  r.h.Write(kMore, 1, EIS_1);
  EXPECT_EQ(r.Out()[1], 50000 + 86400);
  EXPECT_EQ(r.Out()[2], 1);
  r.h.Write(kLess, 0, EIS_1);
  r.h.Write(kLess, 1, EIS_1);
  EXPECT_EQ(r.Out()[1], 50000);
  r.h.Write(kLess, 1, EIS_1);
  EXPECT_EQ(r.Out()[1], 0);
  r.h.Tick1s();
  // Ended by a day step, not by the tick: out0 keeps its value.
  EXPECT_EQ(r.Out()[0], kOff);
}

TEST(RemainingTimeBlock, ExpiryByTimeAndByTelegram) {
  RTimer r;
  r.Build();
  r.h.Write(kDays, 1, EIS_9);
  r.h.Write(kStart, 1, EIS_1);
  r.h.Tick1s(86400);
  EXPECT_EQ(r.Out()[0], kOn);
  EXPECT_EQ(r.Out()[1], 0);

  r.h.Write(kStart, 0, EIS_1);
  r.h.Write(kStart, 1, EIS_1);
  r.h.ClearSent();
  r.h.Write(kExpire, 1, EIS_1);
  EXPECT_EQ(r.h.Sent(kExpired), std::vector<double>{kOn});
  EXPECT_EQ(r.h.Sent(kStart), std::vector<double>{0});
  EXPECT_EQ(r.Out()[1], 0);
  EXPECT_EQ(r.Stored(), 0);
}

TEST(RemainingTimeBlock, StoredTimeComesBackAndALockedBlockKeepsIt) {
  {
    RTimer r;
    r.h.Dir().write(kLogicCounterFileName, "[Actual]\nfilter=1000\n");
    r.Build();
    EXPECT_EQ(r.Out()[1], 1000);
    r.h.Write(kStart, 1, EIS_1);  // in2 is 0: a start sets 0 days
    EXPECT_EQ(r.Stored(), 0);
  }
  for (const char* lock : {"#1", "#0"}) {
    SCOPED_TRACE(lock);
    RTimer r;
    r.h.Dir().write(kLogicCounterFileName, "[Actual]\nfilter=1000\n");
    r.rec.Lock(lock);
    r.Build();
    r.h.List().Clear();  // deleted at the next restart
    // Locked by a constant, the block never read the file: it keeps 1000.
    EXPECT_EQ(r.Stored(), 1000);
  }
}

}  // namespace
