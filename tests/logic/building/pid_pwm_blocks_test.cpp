// PID, band and PWM blocks on simulated 1 s ticks.
#include "logic/building/pid_pwm_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/bus_block.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypPid = 18;
constexpr int kTypRaumf = 56;
constexpr int kTypPwm = 37;

// Inputs 0..3 and outputs 0..2 on the bus.
struct Block : BusBlock {
  explicit Block(int typ) : BusBlock(typ, 4, 3) {}

  // Ticks at which output i changed, over `ticks` seconds.
  std::vector<int> Switches(int i, int ticks) {
    std::vector<int> out;
    double last = Out(i);
    for (int t = 1; t <= ticks; ++t) {
      h.Tick1s();
      if (Out(i) != last) out.push_back(t);
      last = Out(i);
    }
    return out;
  }
};

// ---------------------------------------------------------------- PID

TEST(PidBlock, StepsOnTheFirstSecondThenEveryPeriodWithinTheLimits) {
  Block b(kTypPid);
  b.rec.Param(0, 10).Param(1, 1).Param(4, 0).Param(5, 255);
  b.Build();
  std::vector<double> a0;
  for (int t = 1; t <= 25; ++t) {
    b.Set(0, 10.0 * t);  // setpoint grows, actual stays 0
    b.h.Tick1s();
    a0.push_back(b.Out(0));
  }
  EXPECT_EQ(a0[0], 10);
  EXPECT_EQ(a0[9], 10);
  EXPECT_EQ(a0[10], 110);
  EXPECT_EQ(a0[20], 210);
  EXPECT_EQ(a0[24], 210);
  b.Set(0, 1000);
  b.h.Tick1s(10);
  EXPECT_EQ(b.Out(0), 255);
  b.Set(0, -1000);
  b.h.Tick1s(10);
  EXPECT_EQ(b.Out(0), 0);
}

TEST(PidBlock, PositionalPercentAndPulseOutput) {
  Block b(kTypPid);
  b.rec.Param(0, 1).Param(1, 51).Param(4, 0).Param(5, 255).Param(6, 300);
  b.Build();
  b.Set(0, 21);
  b.Set(1, 20);  // y = 51
  EXPECT_EQ(b.Switches(2, 400), (std::vector<int>{1, 61, 301, 361}));
  EXPECT_EQ(b.Out(0), 51);
  EXPECT_DOUBLE_EQ(b.Out(1), 20);
}

TEST(PidBlock, PositionalPercentIsZeroWithoutASpan) {
  Block b(kTypPid);
  b.rec.Param(1, 1).Param(4, 50).Param(5, 50);
  b.Build();
  b.Set(0, 100);
  b.h.Tick1s();
  EXPECT_EQ(b.Out(0), 50);
  EXPECT_EQ(b.Out(1), 0);
}

TEST(PidBlock, IncrementalPercentSteps) {
  struct Row {
    double lo, hi, kp, error;
    std::vector<double> percent;  // after ticks 1 .. 4
  };
  const Row rows[] = {
      {0, 100, 30, 1, {30, 60, 90, 100}},
      {0, 100, 30, -1, {0, 0, 0, 0}},  // the controller holds at its lower limit 0
      {-1000, 1000, 1, 1, {0.1, 0.2, 0.30000000000000004, 0.4}},  // 0.05 % raised to the minimum step
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    Block b(kTypPid);
    b.rec.Param(1, r.kp).Param(4, r.lo).Param(5, r.hi).Param(7, 1);
    b.Build();
    b.Set(0, r.error);
    std::vector<double> got;
    for (int t = 0; t < 4; ++t) {
      b.h.Tick1s();
      got.push_back(b.Out(1));
    }
    EXPECT_EQ(got, r.percent);
  }
  // Span 200: y = 30 moves 15 % per step, up and down, every P0 seconds.
  Block b(kTypPid);
  b.rec.Param(1, 30).Param(4, -100).Param(5, 100).Param(7, 1).Param(0, 2);
  b.Build();
  b.Set(0, 1);
  b.h.Tick1s(5);  // steps at 1, 3, 5
  EXPECT_EQ(b.Out(1), 45);
  b.Set(0, -1);
  b.h.Tick1s(2);
  EXPECT_EQ(b.Out(1), 30);
}

TEST(PidBlock, OffInputZeroesTheOutputsWithoutRepeatingThem) {
  Block b(kTypPid);
  b.rec.Param(1, 51).Param(4, 0).Param(5, 255).Param(6, 10);
  b.Build();
  b.Set(0, 21);
  b.Set(1, 20);
  b.h.Tick1s();
  ASSERT_EQ(b.Out(2), 1);
  b.Set(2, 1);
  b.h.ClearSent();
  b.h.Tick1s(5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.Out(i), 0) << i;
    EXPECT_EQ(b.h.Sent(OutAddr(i)), std::vector<double>{0}) << i;
  }
}

// With a lower limit above 0 the percentage can pass 100 (before 5.403 it is
// not limited): the pulse's off-time then is 0, never a wrapped 65,000 s, so
// a lower demand takes effect within a second.
TEST(PidBlock, PulseOffTimeNeverWraps) {
  Block b(kTypPid);
  b.rec.Param(1, 100).Param(4, 10).Param(5, 100).Param(6, 300);
  b.Build();
  b.Set(0, 1);  // y = 100: 111 % before 5.403, 100 % since
  b.h.Tick1s(400);
  EXPECT_DOUBLE_EQ(b.Out(1), qvtest::kRelease5308 ? 100 / 0.9 : 100);
  EXPECT_EQ(b.Out(2), 1);
  b.Set(0, 0.1);  // y = 10: 11.1 %, 33 s on and 267 s off
  EXPECT_EQ(b.Switches(2, 600), (std::vector<int>{1, 268, 301, 568}));
}

// ---------------------------------------------------------------- RAUMF

TEST(RaumfBlock, MapsTheSumToItsBand) {
  struct Row {
    double e0, e1;
    double a0, a1, a2;
  };
  const Row rows[] = {
      {5, 0, 5, 1, 1}, {10, 5, 5, 3, 1}, {15, 5, 0, 4, 1}, {-1, 0, -1, 9, 0}, {3, -4, -1, 9, 0}, {0, 0, 0, 1, 1},
  };
  Block b(kTypRaumf);
  b.rec.Param(0, 0).Param(1, 0).Param(2, 10).Param(3, 10).Param(4, 20).Param(5, 20);
  b.Build();
  b.Set(2, 9);
  for (const Row& r : rows) {
    b.Set(0, r.e0);
    b.Set(1, r.e1);
    EXPECT_EQ(b.Out(0), r.a0) << r.e0 << "+" << r.e1;
    EXPECT_EQ(b.Out(1), r.a1) << r.e0 << "+" << r.e1;
    EXPECT_EQ(b.Out(2), r.a2) << r.e0 << "+" << r.e1;
  }
}

// ---------------------------------------------------------------- PWM

TEST(PwmBlock, DefaultCycleStartsWithTheOffPhase) {
  Block b(kTypPwm);
  b.Build();
  b.Set(0, 51);  // 10 s cycle, full scale 255: 2 s on, 8 s off
  b.h.Tick1s();
  EXPECT_EQ(b.Out(0), 0);
  EXPECT_EQ(b.Out(1), 8);
  EXPECT_EQ(b.Switches(0, 20), (std::vector<int>{8, 10, 18, 20}));
  EXPECT_EQ(b.h.Sent(OutAddr(0)), (std::vector<double>{1, 0, 1, 0}));
}

TEST(PwmBlock, FullScaleAndZeroOverrideThePhase) {
  Block b(kTypPwm);
  b.rec.InConst(3, 100).InConst(2, 20);
  b.Build();
  b.Set(0, 100);
  for (int t = 0; t < 15; ++t) {
    b.h.Tick1s();
    EXPECT_EQ(b.Out(0), 1) << t;
  }
  b.Set(0, 0);  // E2 lengthens the on phase, but E0 = 0 keeps the output off
  for (int t = 0; t < 15; ++t) {
    b.h.Tick1s();
    EXPECT_EQ(b.Out(0), 0) << t;
  }
}

}  // namespace
