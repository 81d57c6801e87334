// Scheme block: the frame (gains, schemes without logic) and the heat-source
// schemes 1, 2 and 5, as scenario tables on simulated 1 s ticks.
#include "logic/building/scheme_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/scheme_scenario.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

TEST(Scheme, ControllersStartWithGainsTwoOneZero) {
  Scheme s(16);
  const CLogic_GUI_Control_SCHEMA& b = s.Start();
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(b.Controller(c).kp, 2.0);
    EXPECT_EQ(b.Controller(c).ki, 1.0);
    EXPECT_EQ(b.Controller(c).kd, 0.0);
    EXPECT_EQ(b.Controller(c).sample_factor, kPidSampleFactor);
  }
}

TEST(Scheme, NumbersWithoutASchemeLeaveTheOutputsAlone) {
  for (int typ_logic : {0, 6, 7, 10, 19, 30, 31, -1}) {
    SCOPED_TRACE(typ_logic);
    Scheme s(typ_logic);
    s.Play({{1, {{0, 90}, {1, 10}, {2, 50}, {3, 50}}, {}}, {40, {}, {}}});
    for (int k = 0; k < 16; ++k) EXPECT_EQ(s.Out(k), 0.0) << k;
    EXPECT_TRUE(s.h.Host().Telegrams().empty());
  }
}

// ---------------------------------------------------------------- scheme 1

TEST(Scheme1, SourceRunsAtLeastTheRunTimeAndRestsThePause) {
  // Demand 50 + 5 = 55: on below 53, off above 58; at least 5 s on, then
  // 10 s pause.
  Scheme s(1);
  s.Param(0, 5).Param(1, 10).Param(2, 5).Param(7, 2).Param(8, 3);
  s.Play({
      {1, {{0, 50}, {2, 50}}, {{0, 1}, {2, 175.3125}, {3, 55}, {4, 4}, {5, 10}}},
      {2, {{0, 57}}, {{0, 1}, {4, 3}}},
      {3, {{0, 59}}, {{0, 1}, {4, 2}}},  // request off, the run time holds
      {5, {}, {{0, 1}, {4, 0}, {5, 10}}},
      {6, {}, {{0, 0}, {5, 9}}},
      {7, {{0, 40}}, {{0, 0}, {4, 4}, {5, 8}}},  // cold again, but pausing
      {15, {}, {{0, 0}, {5, 0}}},
      {16, {}, {{0, 1}, {5, 10}}},
  });
}

TEST(Scheme1, StorageChargingTakesOverTheDemand) {
  Scheme s(1);
  s.Param(3, 40).Param(4, 5);
  s.Play({
      {1, {{0, 30}, {1, 39}, {3, 50}}, {{0, 1}, {1, 1}, {3, 55}}},
      {2, {{1, 45}}, {{1, 1}, {3, 55}}},
      {3, {{1, 50}}, {{0, 0}, {1, 0}, {3, 0}}},  // the store is full
      {4, {{1, 39}, {4, 1}}, {{1, 0}, {3, 0}}},  // storage lock
      {5, {{4, 0}}, {{1, 1}, {3, 55}}},
      {6, {{3, 0}}, {{1, 0}}},  // no storage setpoint
  });
}

TEST(Scheme1, DemandLimitsAndModulation) {
  Scheme s(1);
  s.Param(0, 5).Param(6, 60).Param(9, 30);
  s.Play({
      {1, {{0, 10}, {2, 20}}, {{3, 30}, {2, 95.625}}},  // 25 raised to the lowest demand
      {2, {{2, 70}}, {{3, 60}, {2, 191.25}}},           // 75 cut to the highest; 255 / 80 x 60
      {3, {{5, 1}}, {{3, 0}, {2, 0}, {0, 0}}},          // heating lock
  });
  s.scheme->Record().Param[5] = 20;  // full modulation at 20: 255 / 20 x 60 is cut to 255
  s.Play({{4, {{5, 0}}, {{2, 255}}}});
}

// ---------------------------------------------------------------- scheme 5

TEST(Scheme5, SecondSupplyAndChargingFromTheSetpointLessP3) {
  Scheme s(5);
  s.Param(0, 5).Param(4, 3);
  s.Play({
      {1, {{0, 60}, {1, 45}, {2, 85}, {3, 50}}, {{0, 1}, {1, 0}, {2, 286.875}, {3, 90}}},  // A2 unlimited
      {2, {{4, 70}, {5, 1}}, {{6, 1}, {1, 1}, {3, 73}}},  // the second supply is warmer
      {3, {{5, 0}}, {{6, 1}, {3, 73}}},                   // held until the store passes it
      {4, {{1, 71}}, {{6, 0}, {1, 0}, {3, 90}}},
      {5, {{1, 39}}, {{1, 1}, {3, 53}}},  // below 50 - 10: charging
      {6, {{6, 1}}, {{1, 0}, {3, 90}}},   // storage lock
      {7, {{7, 1}}, {{3, 0}, {0, 0}}},    // heating lock
  });
}

TEST(Scheme5, TelegramsToInput5RunTheSchemeWithoutCountingTimeDown) {
  Scheme s(5);
  s.Param(1, 10).Param(2, 10);
  s.Play({{1, {{0, 40}, {1, 45}, {2, 50}, {4, 70}}, {{0, 1}, {4, 9}, {5, 10}}}});
  const CLogic_GUI_Control_SCHEMA& b = *s.scheme;

  // Five writes to in5 between two ticks: five passes, no second gone.
  for (int i = 0; i < 5; ++i) s.Set(5, 0);
  EXPECT_EQ(s.Out(4), 9);
  EXPECT_EQ(b.State(2), 9);
  EXPECT_EQ(b.State(3), 10);

  // The hook's pass is sent at once: the second supply takes over.
  s.Set(5, 1);
  EXPECT_EQ(s.Out(6), 1);
  EXPECT_EQ(s.Out(3), 70);
  EXPECT_EQ(s.Sent(6), (std::vector<double>{1}));

  // A read of in5 runs nothing: the source stays requested until the tick.
  s.Set(0, 80);
  s.h.Write(InAddr(5), 0, EIS_9, CMD_READ);
  EXPECT_EQ(b.State(0), 1);
  s.h.Tick1s();
  EXPECT_EQ(b.State(0), 0);
  EXPECT_EQ(s.Out(4), 8);
}

// ---------------------------------------------------------------- scheme 2

TEST(Scheme2, RunTimeLimitPauseAndHysteresis) {
  // Setpoints 55 / 45 by default, hysteresis 2, run time and pause 5 s.
  const bool r5308 = qvtest::kRelease5308;
  Scheme s(2);
  s.Param(0, 2).Param(2, 5).Param(3, 3);
  s.Play({
      {1, {{0, 50}, {1, 40}}, {{0, 1}, {1, 48}, {2, 1}, {3, 4}}},
      {4, {}, {{0, 1}, {3, 1}}},
      {5, {}, {{0, 0}, {1, 0}, {2, 0}, {3, 4}}},  // run time over: pause
      {9, {}, {{0, 0}, {3, 0}}},
      {10, {}, {{0, 1}, {1, 48}, {3, 4}}},  // pause over: runs again
      // The second temperature at its setpoint: off only at 5.308, which
      // has no hysteresis; with it both must be 2 above.
      {11, {{0, 56}, {1, 46}}, {{0, r5308 ? 0.0 : 1.0}}},
      {12, {{0, 57}, {1, 47}}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      // 54 is not 2 below 55.
      {13, {{0, 54}, {1, 40}}, {{0, r5308 ? 1.0 : 0.0}}},
      {14, {{0, 50}}, {{0, 1}}},
      {15, {{2, 1}}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},  // off input
  });
}

TEST(Scheme2, PumpFollowsAValidReferenceWithHysteresis) {
  Scheme s(2);
  s.Param(2, 100).Param(3, 4);
  s.Play({
      {1, {{0, 50}, {1, 40}}, {{0, 1}, {2, 1}}},  // no reference yet: pump on
      {2, {{5, 43}}, {{2, 1}}},                   // between 42 and 44: unchanged
      {3, {{5, 41}}, {{2, 0}}},
      {4, {{5, 43}}, {{2, 0}}},
      {5, {{5, 45}}, {{2, 1}}},
  });
}

}  // namespace
