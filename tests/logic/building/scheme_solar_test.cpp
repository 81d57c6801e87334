// Scheme block: the solar and distribution schemes 11 to 18, as scenario
// tables on simulated 1 s ticks. Switched pumps show the requests; a speed
// output shows the controller where a scheme treats it specially.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "logic/building/scheme_block.h"
#include "tests/logic/building/scheme_scenario.h"

using namespace logic_test;

namespace {

// ---------------------------------------------------------------- scheme 11

// Source maximum 90, store maxima 60 and 70; on 10, off 4 by default.
struct Solar11 : Scheme {
  Solar11() : Scheme(11) { Param(0, 90).Param(1, 60).Param(2, 70); }
};

TEST(Scheme11, ChoosesTheStoreAndHoldsItsTemperature) {
  Solar11 s;
  s.Switching(0);
  s.Play({
      {1, {{0, 50}, {1, 30}, {2, 20}}, {{0, 1}, {1, 1}}},
      {2, {{1, 38}}, {{0, 1}, {1, 1}}},
      {3, {{1, 43}}, {{0, 1}, {1, 1}}},  // between the differences: kept
      {4, {{1, 47}}, {{0, 1}, {1, 0}}},  // the first store takes no more: second
      {5, {{2, 45}}, {{0, 1}, {1, 0}}},  // held store temperature 20 drives the pump
      {6, {{2, 47}}, {{0, 0}, {1, 0}}},
      {7, {{0, 60}, {1, 30}, {2, 20}}, {{0, 1}, {1, 1}}},
      {8, {{0, 91}}, {{0, 0}}},  // source above its maximum
      {9, {{0, 89}}, {{0, 0}}},  // back on only 2 below it
      {10, {{0, 87}}, {{0, 1}}},
  });
}

TEST(Scheme11, FirstStorePriorityLatch) {
  Solar11 s;
  s.Switching(0).Param(6, 1);
  s.Play({
      {1, {{0, 41}, {1, 38}, {2, 10}}, {{0, 0}, {1, 1}}},  // waits for the first store
      {2, {{1, 61}}, {{0, 1}, {1, 0}}},
      {3, {{1, 59.5}}, {{0, 1}, {1, 0}}},  // latch set only 1 below the maximum
      {4, {{1, 58}}, {{0, 0}, {1, 1}}},
  });
}

TEST(Scheme11, CheckIntervalHoldsThePumpOffInTurns) {
  Solar11 s;
  s.Switching(0).Param(7, 3);
  s.Play({
      {1, {{0, 41}, {1, 38}, {2, 10}}, {{0, 0}, {1, 0}, {2, 3}}},
      {2, {}, {{0, 0}, {2, 2}}},
      {3, {}, {{0, 0}, {2, 1}}},
      {4, {}, {{0, 1}, {2, 3}}},
      {6, {}, {{0, 1}, {2, 1}}},
      {7, {}, {{0, 0}, {2, 3}}},
      {8, {{1, 61}}, {{0, 1}, {1, 0}, {2, 3}}},  // the first store is full: no checks
  });
}

TEST(Scheme11, FullSpeedWhenTheSourceIsFarAbove) {
  Solar11 s;
  s.OutputType(0, EIS_5).Param(4, 2);
  s.Play({
      {1, {{0, 41}, {1, 38}, {2, 20}}, {{0, 62}}},  // 2 x 31 + 31 x 0.01
      {2, {{2, 10}}, {{0, 255}}},                   // 41 - 10 > 25
      {3, {{2, 20}}, {{0, 62}}},
  });
}

// ---------------------------------------------------------------- scheme 12

TEST(Scheme12, SecondConsumerHasPrecedence) {
  // Source maximum 90; on 10 / off 4 (first), on 10 / off 3 (second).
  Scheme s(12);
  s.Switching(0).Switching(1).Param(4, 90);
  s.Play({
      {1, {{0, 60}, {1, 30}, {3, 40}}, {{0, 0}, {1, 1}}},
      {2, {{3, 55}}, {{0, 0}, {1, 1}}},
      {3, {{3, 58}}, {{0, 1}, {1, 0}}},
      {4, {{1, 53}}, {{0, 1}, {1, 0}}},
      {5, {{1, 57}}, {{0, 0}, {1, 0}}},
      {6, {{1, 30}, {3, 40}, {5, 35}}, {{0, 1}, {1, 0}}},  // second at its maximum 35
      {7, {{5, 0}}, {{0, 0}, {1, 1}}},                     // maximum 75 by default
      {8, {{7, 1}}, {{0, 1}, {1, 0}}},                     // second locked
      {9, {{6, 25}}, {{0, 0}, {1, 0}}},                    // first at its maximum
      {10, {{6, 0}, {7, 0}}, {{0, 0}, {1, 1}}},
      {11, {{0, 95}}, {{0, 0}, {1, 0}}},  // source above P4: everything off
  });
  EXPECT_EQ(s.scheme->State(0), 0);
  EXPECT_EQ(s.scheme->State(1), 0);
}

// ---------------------------------------------------------------- scheme 13

TEST(Scheme13, ColderSensorDecidesAndTheSensorChoiceReturns) {
  // Store maximum 60, source maximum 90.
  Scheme s(13);
  s.Switching(0).Switching(1).Switching(2).Param(1, 60).Param(2, 90);
  s.Play({
      {1, {{0, 50}, {1, 20}, {4, 40}, {5, 30}}, {{0, 1}, {1, 0}, {2, 1}, {3, 1}}},  // decided on 30, not 40
      {2, {{2, 45}}, {{3, 0}}},
      {3, {{2, 0}}, {{3, 0}}},
      {16, {}, {{3, 0}}},
      {17, {}, {{3, 1}}},  // 15 s after the condition ended
      {18, {{1, 45}}, {{1, 1}, {2, 1}}},
      {19, {{1, 33}}, {{1, 1}}},
      {20, {{1, 31}}, {{1, 0}}},                           // off below the sensor less 2
      {21, {{4, 65}, {5, 62}}, {{0, 0}, {1, 0}, {2, 0}}},  // store full
  });
}

TEST(Scheme13, ThirdPumpAtFullSpeedFarBelowItsSetpoint) {
  Scheme s(13);
  s.OutputType(0, EIS_5).OutputType(2, EIS_5).Param(1, 60).Param(2, 90).Param(4, 1);
  s.Play({
      {1, {{0, 50}, {4, 40}, {5, 30}}, {{0, 30}, {2, 30}, {3, 1}}},  // lowest speeds on E4
      {2, {{2, 75}}, {{0, 30}, {2, 255}, {3, 0}}},                   // 85 - 30 > 40, on E5
  });
}

// ---------------------------------------------------------------- scheme 14

TEST(Scheme14, SecondPumpRunsOnlyWithTheFirst) {
  // Store maximum 60, first source maximum 90.
  Scheme s(14);
  s.Switching(0).Switching(1).Param(1, 60).Param(2, 90);
  s.Play({
      {1, {{0, 50}, {1, 20}, {2, 30}, {3, 30}}, {{0, 1}, {1, 0}}},
      {2, {{1, 45}}, {{0, 1}, {1, 1}}},
      {3, {{0, 36}}, {{0, 1}, {1, 1}}},
      {4, {{0, 31}}, {{0, 0}, {1, 0}}},
      {5, {{0, 50}, {1, 20}, {2, 5}}, {{0, 1}, {1, 1}}},  // 10 above its reference
      {6, {{3, 61}}, {{0, 0}, {1, 0}}},                   // store full
  });
}

TEST(Scheme14, SecondPumpAtFullSpeedWhileTheFirstRunsFast) {
  Scheme s(14);
  s.OutputType(0, EIS_5).OutputType(1, EIS_5).Param(1, 60).Param(2, 90);
  s.Play({
      {1, {{0, 41}, {1, 35}, {3, 30}}, {{0, 210}, {1, 255}}},
      {2, {{0, 38}}, {{0, 180}, {1, 150}}},
  });
}

// ---------------------------------------------------------------- scheme 15

TEST(Scheme15, ValveFollowsTheStoresAndP4InvertsOnlyTheOutput) {
  // Store maximum 60, source maximum 90. Rows: inputs, pump, valve state.
  struct Step {
    Values in;
    double pump, valve;
  };
  const std::vector<Step> steps = {
      {{{0, 50}, {1, 30}, {2, 20}}, 1, 0},
      {{{1, 47}}, 1, 1},
      {{{1, 44}}, 1, 1},  // between the differences: kept ...
      {{}, 1, 1},         // ... and kept
      {{{2, 47}}, 0, 0},
  };
  for (double invert : {0.0, 1.0}) {
    SCOPED_TRACE(invert);
    Scheme s(15);
    s.Switching(0).Switching(1).Param(1, 60).Param(2, 90).Param(4, invert);
    int tick = 0;
    for (const Step& step : steps) {
      const double valve_out = invert != 0.0 ? 1.0 - step.valve : step.valve;
      s.Play({{++tick, step.in, {{0, step.pump}, {1, valve_out}}}});
      EXPECT_EQ(s.scheme->State(1), step.valve) << tick;
    }
  }
}

TEST(Scheme15, ControllerSeesTheStoreBeingCharged) {
  Scheme s(15);
  s.OutputType(0, EIS_5).Param(1, 60).Param(2, 90).Param(5, 1);
  s.Play({
      {1, {{0, 50}, {1, 30}, {2, 20}}, {{0, 30}}},  // first store: 60 - 30
      {6, {{1, 47}}, {{0, 40}}},                    // second store: 60 - 20
  });
}

// ---------------------------------------------------------------- scheme 16

TEST(Scheme16, OnBelowTheOnDifferenceOffAboveTheOffDifference) {
  // Store maximum 80, source maximum 120; on 10, off 4 by default.
  Scheme s(16);
  s.Switching(0).Param(0, 80).Param(1, 120);
  s.Play({
      {1, {{0, 60}, {1, 49}}, {{0, 1}}},
      {2, {{1, 55}}, {{0, 1}}},
      {3, {{1, 57}}, {{0, 0}}},
      {4, {{1, 52}}, {{0, 0}}},
      {5, {{1, 49.5}}, {{0, 1}}},
      {6, {{0, 100}, {1, 85}}, {{0, 0}}},  // store at its maximum
      {7, {{0, 125}, {1, 30}}, {{0, 0}}},  // source above its maximum
      {8, {{0, 60}}, {{0, 1}}},
  });
}

TEST(Scheme16, FirstControllerStep) {
  Scheme s(16);
  s.OutputType(0, EIS_5).Param(0, 80).Param(1, 120);
  s.Play({{1, {{0, 60}, {1, 45}}, {{0, 250}}}});  // 10 x 25 + 25 x 0.01
  EXPECT_EQ(s.scheme->Controller(0).integral, 25);
  EXPECT_EQ(s.scheme->Controller(0).kp, 10);
}

// ---------------------------------------------------------------- scheme 17

TEST(Scheme17, FirstColderConsumerWithAUnitEveryThirtySeconds) {
  // Difference 5; output 2 has a unit without a type and is passed over.
  Scheme s(17);
  s.OutputType(2, EIS_NONE).Param(0, 5);
  s.Play({
      {1, {{0, 50}, {1, 53}, {2, 49}, {3, 10}, {4, 20}, {5, 50}}, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 0}}},
      {2, {{1, 30}}, {{0, 0}, {3, 1}}},
      {30, {}, {{0, 0}, {3, 1}}},
      {31, {}, {{0, 1}, {3, 0}}},
      {32, {{1, 50}, {2, 50}, {3, 50}, {4, 50}, {5, 50}}, {{0, 1}}},
      {61, {}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
  });
}

// ---------------------------------------------------------------- scheme 18

// Source maximum 90, store maxima 60, 60 and E4 = 60; on 10, off 4.
struct Solar18 : Scheme {
  Solar18() : Scheme(18) { Param(0, 90).Param(1, 60).Param(2, 60); }
};

TEST(Scheme18, StoresInOrder) {
  Solar18 s;
  s.Switching(0);
  s.Play({
      {1, {{0, 50}, {1, 30}, {2, 20}, {3, 20}, {4, 60}}, {{0, 1}, {1, 0}, {2, 0}}},
      {2, {{1, 47}}, {{0, 1}, {1, 1}, {2, 0}}},
      {3, {{2, 45}}, {{0, 1}, {1, 1}, {2, 1}}},
      {4, {{3, 45}}, {{0, 1}, {1, 1}, {2, 1}}},  // no store chosen: the held one
      {5, {{3, 61}}, {{0, 0}}},                  // the third store is full
  });
}

TEST(Scheme18, SwitchedPumpPulsesWhileALaterStoreCharges) {
  Solar18 s;
  s.Switching(0).Param(3, 60);
  s.Play({
      {1, {{0, 50}, {1, 47}, {2, 20}, {3, 20}, {4, 60}}, {{0, 1}, {1, 1}}},
      {60, {}, {{0, 1}}},
      {61, {}, {{0, 0}}},
      {120, {}, {{0, 0}}},
      {121, {}, {{0, 1}}},
      {181, {{1, 61}}, {{0, 1}}},  // the first store is full: no pulsing
      {241, {}, {{0, 1}}},
  });
}

TEST(Scheme18, SpeedWithTheGainsOfTheLoad) {
  Solar18 s;
  s.OutputType(0, EIS_5);
  s.Play({{1, {{0, 50}, {1, 30}, {2, 20}, {3, 20}, {4, 60}}, {{0, 60}}}});  // 2 x 30 + 30 x 0.01
}

}  // namespace
