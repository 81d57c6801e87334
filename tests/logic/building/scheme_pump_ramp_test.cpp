// Scheme block: the speed-controlled pump (scheme 3) and the ramped
// temperature program (scheme 4), as scenario tables on simulated 1 s ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "foundation/eis_codec.h"
#include "logic/building/scheme_block.h"
#include "tests/logic/building/scheme_scenario.h"

using namespace logic_test;

namespace {

// ---------------------------------------------------------------- scheme 3

TEST(Scheme3, SpeedNeverBelowTwenty) {
  // kp 10 (P5 below 1), no integral: y = 10 x (E4 - E1), stepped every 4th s.
  Scheme s(3);
  s.OutputType(0, EIS_5);
  s.Play({
      {1, {{1, 40}, {4, 45}}, {{0, 50}}},
      {5, {{1, 50}}, {{0, 20}}},  // y = 0: the lowest speed
      {9, {{1, 20}}, {{0, 250}}},
      {13, {{1, 10}}, {{0, 255}}},
  });
}

TEST(Scheme3, SwitchedPumpWithHysteresis) {
  Scheme s(3);
  s.Switching(0).Param(5, 1);
  s.Play({
      {1, {{1, 40}, {4, 45}}, {{0, 1}}},  // y = 5
      {5, {{1, 43}}, {{0, 1}}},           // y = 2: unchanged
      {9, {{1, 46}}, {{0, 0}}},           // y = 0
      {13, {{1, 43}}, {{0, 0}}},
      {17, {{1, 42}}, {{0, 1}}},  // y = 3
  });
}

TEST(Scheme3, RunOnThenIntervalOperationAndStops) {
  // Run-on 5 s, then 3 s on and 2 s off in turns.
  Scheme s(3);
  s.Param(2, 5).Param(3, 3).Param(4, 2);
  s.Play({
      {1, {{3, 1}}, {{1, 1}}},
      {2, {{3, 0}}, {{1, 1}}},
      {5, {}, {{1, 1}}},
      {6, {}, {{1, 1}}},  // run-on over: the interval starts on
      {8, {}, {{1, 1}}},
      {9, {}, {{1, 0}}},
      {10, {}, {{1, 0}}},
      {11, {}, {{1, 1}}},
      {12, {{5, 1}}, {{1, 0}}},
      {13, {{5, 0}, {3, 1}, {1, 20}, {4, 45}}, {{1, 1}, {0, 250}}},
      {14, {{6, 1}}, {{1, 0}, {0, 0}}},
  });
}

TEST(Scheme3, WithoutIntervalThePumpStopsAfterTheRunOnThoughTelegramsKeepComing) {
  // A setpoint base and actual values arriving every second: only the
  // request E3 restarts the run-on.
  Scheme s(3);
  s.Param(2, 3);
  s.Play({
      {1, {{4, 45}, {1, 40}, {3, 1}}, {{1, 1}}},
      {2, {{3, 0}, {1, 41}}, {{1, 1}}},
      {3, {{1, 42}}, {{1, 1}}},
      {4, {{1, 43}}, {{1, 0}}},
      {5, {{1, 44}}, {{1, 0}}},
      {6, {{1, 43}}, {{1, 0}}},
  });
}

TEST(Scheme3, RequestTelegramStartsThePumpAtOnce) {
  Scheme s(3);
  s.Param(2, 60);
  s.Play({{1, {}, {{1, 0}}}});
  s.Set(3, 1);
  EXPECT_EQ(s.Out(1), 1);
  EXPECT_EQ(s.scheme->State(0), 60);
  EXPECT_EQ(s.Sent(1), (std::vector<double>{1}));
  // Forced: every output goes out, changed or not.
  EXPECT_EQ(s.Sent(5), (std::vector<double>{0}));
}

// ---------------------------------------------------------------- scheme 4

TEST(Scheme4, RampUpHoldRampDownFinish) {
  // One second per time unit: steps of 5 every 2 s from 20 to 45, held
  // 3 s, down to the end value 25.
  Scheme s(4);
  s.Param(0, 1);
  s.Play({
      {1, {{0, 20}, {1, 5}, {2, 45}, {3, 25}, {4, 2}, {5, 3}}, {{0, 20}, {1, 2}, {2, 0}}},  // 5, raised to 20
      {2, {}, {{0, 20}, {1, 1}}},
      {3, {}, {{0, 25}, {1, 2}}},
      {9, {}, {{0, 40}}},
      {11, {}, {{0, 45}, {1, 3}, {2, 1}}},
      {13, {}, {{0, 45}, {1, 1}, {2, 1}}},
      {14, {}, {{0, 45}, {1, 0}, {2, 2}}},
      {15, {}, {{0, 40}, {1, 2}, {2, 2}}},
      {21, {}, {{0, 25}, {2, 2}}},
      {23, {}, {{0, 25}, {1, 0}, {2, 3}}},  // 20 is below the end: finished
      {24, {}, {{0, 0}, {1, 0}, {2, 3}}},
      {30, {}, {{0, 0}, {2, 3}}},
      {31, {{6, 1}}, {{0, 20}, {1, 2}, {2, 0}}},  // reset: the program restarts
      {35, {}, {{0, 20}, {1, 2}, {2, 0}}},        // ... every second while set
      {36, {{6, 0}}, {{0, 20}, {1, 1}}},
  });
}

TEST(Scheme4, TimeUnitIsAnHourByDefault) {
  Scheme s(4);
  s.Play({{1, {{1, 5}, {2, 45}, {4, 24}}, {{0, 5}, {1, 24 * 3600.0}, {2, 0}}}});
}

TEST(Scheme4, ProgramStateIsRestoredFromTheBus) {
  Scheme s(4);
  s.Param(0, 1);
  s.Start();
  s.Set(2, 45);
  s.Set(4, 2);
  // Value, countdown and phase written to the outputs' addresses.
  s.h.Write(OutAddr(0), 33, EIS_9);
  s.h.Write(OutAddr(1), 10, EIS_9);
  s.h.Write(OutAddr(2), 1, EIS_9);
  s.h.Write(OutAddr(1), 99, EIS_9, CMD_READ);  // a read restores nothing
  EXPECT_EQ(s.Out(0), 33);
  EXPECT_EQ(s.Out(1), 10);
  EXPECT_EQ(s.Out(2), 1);
  s.Play({{1, {}, {{0, 45}, {1, 9}, {2, 1}}}});  // holding

  // A phase that is no number counts as phase 0.
  s.h.Write(OutAddr(2), std::numeric_limits<float>::quiet_NaN(), EIS_9);
  EXPECT_TRUE(std::isnan(s.Out(2)));
  s.Play({{2, {}, {{1, 8}}}});
  s.h.Write(OutAddr(2), 7, EIS_9);  // no phase: the program rests
  s.Play({{3, {}, {{0, 45}, {1, 8}, {2, 7}}}});
}

}  // namespace
