// The PI step and the heating curve as pure functions.
#include "logic/building/heating_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PidState Fresh(double kp, double ki = 0.0, double kd = 0.0) {
  PidState s;
  PidState_Init(s);
  s.kp = kp;
  s.ki = ki;
  s.kd = kd;
  return s;
}

TEST(PidStep, InitGivesTheSinglePrecisionSampleFactor) {
  PidState s;
  s.integral = s.prev_error = s.output = 7.0;
  s.countdown = 3;
  PidState_Init(s);
  EXPECT_EQ(s.sample_factor, 0.009999999776482582);
  EXPECT_EQ(s.integral, 0.0);
  EXPECT_EQ(s.output, 0.0);
  EXPECT_EQ(s.countdown, 0);
}

// The setpoint is the call number, so the output shows the last call that stepped.
TEST(PidStep, StepsOnTheFirstCallThenEveryNth) {
  struct Row {
    int16_t n;
    std::vector<double> outputs;  // after calls 1 .. 12
  };
  const Row rows[] = {
      {5, {1, 1, 1, 1, 1, 6, 6, 6, 6, 6, 11, 11}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {-3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    PidState s = Fresh(1.0);
    std::vector<double> got;
    for (int call = 1; call <= 12; ++call) {
      PidStep(0, 255, s, r.n, 0.0, call);
      got.push_back(s.output);
    }
    EXPECT_EQ(got, r.outputs);
  }
}

TEST(PidStep, IntegralClampsAndNeverWindsBelowZeroForAPositiveRange) {
  PidState heat = Fresh(0.0, 1.0);
  PidState cool = Fresh(0.0, 1.0);
  for (int i = 0; i < 500; ++i) {
    PidStep(0, 255, heat, 1, 25.0, 20.0);
    PidStep(-255, 0, cool, 1, 25.0, 20.0);
  }
  EXPECT_EQ(heat.integral, 0.0);
  EXPECT_EQ(cool.integral, -2000.0);
  PidState up = Fresh(0.0, 1.0);
  for (int i = 0; i < 500; ++i) PidStep(0, 255, up, 1, 15.0, 20.0);
  EXPECT_EQ(up.integral, 2000.0);
  EXPECT_EQ(up.output, 19.0);  // 1 * 0.01f * 2000 = 19.99..., truncated
}

TEST(PidStep, OutputTruncatesTowardZeroThenClamps) {
  struct Row {
    double actual;
    int16_t min, max;
    double output;
  };
  const Row rows[] = {
      {20.4, 0, 255, 1},      // raw 1.2
      {21.6, 0, 255, 0},      // raw -1.2 -> -1, raised to 0
      {21.6, -255, 0, -1},    // kept
      {10.0, 0, 5, 5},        // raw 22, lowered to max
      {21.0, 10, 5, 5},       // min above max: max wins
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.actual);
    PidState s = Fresh(2.0);
    PidStep(r.min, r.max, s, 1, r.actual, 21.0);
    EXPECT_EQ(s.output, r.output);
  }
}

// A raw value beyond 16 bits saturates at the int16 range instead of wrapping
// (40000 would otherwise become -25536 and close the valve).
TEST(PidStep, LargeRawValuesSaturateInsteadOfFlippingSign) {
  struct Row {
    double kp;
    double output;
  };
  const Row rows[] = {{40000, 32767}, {-40000, -32768}, {1e12, 32767}, {-1e300, -32768}, {32767, 32767}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kp);
    PidState s = Fresh(r.kp);
    PidStep(-32768, 32767, s, 1, 0.0, 1.0);
    EXPECT_EQ(s.output, r.output);
  }
  PidState heat = Fresh(40000);
  PidStep(0, 255, heat, 1, 0.0, 1.0);
  EXPECT_EQ(heat.output, 255);  // wide open, as the demand says
}

TEST(PidStep, ZeroSampleFactorIsReplacedBeforeTheDerivative) {
  PidState s = Fresh(0.0, 0.0, 0.01);
  s.sample_factor = 0.0;
  PidStep(-255, 255, s, 1, 0.0, 1.0);
  EXPECT_EQ(s.sample_factor, 0.009999999776482582);
  EXPECT_EQ(s.output, 1.0);  // 0.01 / 0.01f * 1 = 1.0000000223..., truncated
  EXPECT_EQ(s.prev_error, 1.0);
}

TEST(PidStep, NonFiniteErrorChangesNothingButTheCountdown) {
  PidState s = Fresh(1.0, 1.0, 1.0);
  PidStep(-255, 255, s, 1, 10.0, 20.0);
  const PidState before = s;
  for (double actual : {kNaN, std::numeric_limits<double>::infinity()}) {
    PidStep(-255, 255, s, 1, actual, 20.0);
    EXPECT_EQ(s.output, before.output);
    EXPECT_EQ(s.integral, before.integral);
    EXPECT_EQ(s.prev_error, before.prev_error);
  }
  PidStep(-255, 255, s, 1, 19.0, 20.0);  // the next good value steps normally
  EXPECT_EQ(s.integral, 11.0);
}

TEST(HeatingCurve, ReferencePoints) {
  struct Row {
    double room, outdoor, setpoint, max_flow, min_flow, design, curvature, gain;
    double flow;
  };
  const Row rows[] = {
      {0, -12, 22, 55, 25, -12, 100, 0, 55},    // the design point
      {0, 5, 22, 55, 25, -12, 100, 0, 38},      // 33 * 0.5 = 16.5 -> 16 whole degrees
      {0, 22, 22, 55, 25, -12, 100, 0, 25},     // 22, raised to the minimum
      {0, 30, 22, 55, 25, -12, 100, 0, 25},     // rise -7, then the minimum
      {0, 30, 22, 55, 25, -12, 110, 0, 25},     // no real power: curve term 0
      {0, 30, 22, 55, 0, -12, 110, 0, 22},
      {0, 30, 22, 55, 0, -12, 100, 0, 15},      // the negative rise shows without a minimum
      {0, 5, 22, 50, 60, -12, 100, 0, 50},      // minimum above maximum: the maximum
      {0, -12, 22, 55, 25, -12, 110, 0, 55},    // the mixer's fixed curve
      {0, 22, 22, 55, 25, -12, 110, 0, 25},
      {150, 5, 22, 55, 25, -12, 100, 10, 38 + 2 * (1 + 33.0 / 34)},  // room beyond +-100 counts as 0: shift 2
      {0, 5, 22, 55, 25, -12, 100, 10, 38 + 2 * (1 + 33.0 / 34)},
      {20, 5, 22, 55, 25, -12, 100, 50, 39.970588235294116},  // shift 1 * (1 + 33/34)
      {0, 1000, 22, 55, 25, -12, 100, 0, 1000}, // no outdoor value: no clamping either
      {0, 5, 1000, 55, 25, -12, 100, 0, 1000},
      {0, 5, 22, 55, 25, 22, 100, 0, 55},       // span 0 becomes 0.001
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "outdoor " << r.outdoor << " curvature " << r.curvature << " room " << r.room);
    EXPECT_DOUBLE_EQ(HeatingCurve(r.room, r.outdoor, r.setpoint, r.max_flow, r.min_flow, r.design, r.curvature, r.gain),
                     r.flow);
  }
}

TEST(HeatingCurve, RoomCorrectionShiftSaturatesAt16Bits) {
  // (22 - (-50)) * 1e6 * 10 / 1000 is far beyond int16: the shift holds at
  // 32767 and the flow goes to the maximum instead of wrapping below zero.
  EXPECT_EQ(HeatingCurve(-50, 5, 22, 55, 25, -12, 100, 1e6), 55);
  EXPECT_EQ(HeatingCurve(90, 5, 22, 55, 25, -12, 100, 1e6), 25);
}

}  // namespace
