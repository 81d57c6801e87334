// Mixing-valve blocks on the server's tick schedule: controller steps,
// pulse and pause lengths, the relay interlock and the circuit cut-offs.
#include "logic/building/mixer_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/bus_block.h"
#include "tests/logic/building/relay_timeline.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypSoll = 107;
constexpr int kTypStand = 11;
constexpr int kTypVl = 12;
constexpr int kTypRl = 33;

struct Valve : BusBlock {
  Valve(int typ, int inputs, int outputs) : BusBlock(typ, inputs, outputs) {}
  std::vector<Relays> Run(int ms) { return relays.Run(ms); }
  RelayTimeline relays{h, block};
};

// ---------------------------------------------------------------- MISCHER_SOLL

TEST(MischerSoll, FixedCurveAndBlockingInput) {
  struct Row {
    double blocked, outdoor;
    double flow;
  };
  const Row rows[] = {
      {0, -12, 55},
      {0, 22, 25},
      {0, 1000, 1000},
      {1, -12, qvtest::kRelease5308 ? 55.0 : 0.0},
  };
  Valve v(kTypSoll, 5, 1);
  v.rec.InConst(2, 25).InConst(3, 55).InConst(4, -12);
  v.Build();
  for (const Row& r : rows) {
    v.Set(0, r.blocked);
    v.Set(1, r.outdoor);
    EXPECT_EQ(v.Out(0), r.flow) << r.outdoor;
  }
  EXPECT_EQ(v.h.Sent(OutAddr(0)).back(), rows[3].flow);
}

// ---------------------------------------------------------------- MISCHER_STAND

TEST(MischerStand, PulseAndPauseFollowTheControllerOutput) {
  // P4 = 60 and y = 127: 60 / 255 * 127 = 29.9 -> 29 s pulses, 31 s pauses.
  Valve v(kTypStand, 4, 5);
  v.rec.Param(4, 60).Param(1, 127);
  v.Build();
  v.Set(0, 21);
  v.Set(1, 20);
  // The wish changes on the 1 s tick; the interlock applies it two 100 ms
  // ticks later, and switches off at once.
  EXPECT_EQ(v.Run(62000), (std::vector<Relays>{{1200, 1, 0}, {30000, 0, 0}, {61200, 1, 0}}));
  EXPECT_EQ(v.Out(4), 127);
  EXPECT_EQ(v.Out(3), 1);
  EXPECT_DOUBLE_EQ(v.Out(2), 2 * 127 / 2.55);
}

TEST(MischerStand, SmallOutputKeepsBothRelaysOffAndRechecksEverySecond) {
  Valve v(kTypStand, 4, 5);
  v.rec.Param(4, 60).Param(1, 1);
  v.Build();
  v.Set(0, 21);
  v.Set(1, 20);  // y = 1
  EXPECT_TRUE(v.Run(5000).empty());
  v.Set(1, 19);  // y = 2
  EXPECT_EQ(v.Run(1500), (std::vector<Relays>{{6200, 1, 0}}));
}

TEST(MischerStand, OpeningToClosingPassesThroughBothOff) {
  Valve v(kTypStand, 4, 5);
  v.rec.Param(4, 60).Param(1, 127);
  v.Build();
  v.Set(0, 21);
  v.Set(1, 20);
  v.Run(5000);
  v.Set(1, 22);  // the opening pulse ends, 3 s wait, then a closing pulse
  EXPECT_EQ(v.Run(5000), (std::vector<Relays>{{6000, 0, 0}, {9200, 0, 1}}));
  v.Set(3, 1);  // swapping the relays mid-pulse: off for two ticks, then the other one
  const std::vector<Relays> swapped = v.Run(3000);
  ASSERT_GE(swapped.size(), 2u);
  EXPECT_EQ(swapped[0], (Relays{11000, 0, 0}));
  EXPECT_EQ(swapped[1], (Relays{11200, 1, 0}));
}

TEST(MischerStand, PositionEstimateWithSwappedRelays) {
  for (double swap : {0.0, 1.0}) {
    SCOPED_TRACE(swap);
    Valve v(kTypStand, 4, 5);
    v.rec.Param(4, 10).Param(1, 127);
    v.Build();
    v.Set(3, swap);
    v.Set(0, 21);
    v.Set(1, 20);
    v.h.Tick1s(10);  // pulse 4 s (at tick 1), pause 6 s, pulse again at tick 11
    v.h.Tick1s();
    // Since 5.403 the estimate runs backwards while swapped: 49.8 -> |-49.8| -> 0.
    const double expected = (swap != 0.0 && !qvtest::kRelease5308) ? 0.0 : 2 * 127 / 2.55;
    EXPECT_DOUBLE_EQ(v.Out(2), expected);
  }
}

TEST(MischerStand, OffInputClosesFullyForTwiceTheRunTime) {
  Valve v(kTypStand, 4, 5);
  v.rec.Param(0, 30).Param(1, 127);
  v.Build();
  v.Set(0, 21);
  v.Set(1, 20);
  v.Run(3000);
  v.Set(2, 1);
  // Off, then the close relay; the close relay's own interlock follows on
  // the next second (one relay per tick), then 60 s in all.
  EXPECT_EQ(v.Run(70000),
            (std::vector<Relays>{{4000, 0, 0}, {4200, 0, 1}, {5000, 0, 0}, {5200, 0, 1}, {64000, 0, 0}}));
  EXPECT_EQ(v.Out(2), 0);
  EXPECT_EQ(v.Out(3), 0);
}

// ---------------------------------------------------------------- MISCHER_VL

struct Vl : Valve {
  Vl() : Valve(kTypVl, 9, 9) {
    rec.Param(1, 25).Param(2, 55).Param(4, -12).Param(6, 100);
  }
  int Status() const { return static_cast<int>(Out(8)); }
  // Comfort 22, economy 17, flow 30, outdoor 5.
  void Comfort() {
    Set(0, 1);
    Set(1, 22);
    Set(3, 17);
    Set(4, 30);
    Set(5, 5);
  }
};

TEST(MischerVl, FlowSetpointFromTheCurvePlusOffset) {
  Vl v;
  v.rec.Param(11, 2);
  v.Build();
  v.Comfort();
  v.h.Tick1s();
  EXPECT_EQ(v.Out(5), 40);  // 38 from the curve, plus 2
  EXPECT_EQ(v.Out(3), 1);
  v.Set(8, 3);  // the curve shift raises minimum and maximum
  v.Set(5, -20);
  v.h.Tick1s();
  EXPECT_EQ(v.Out(5), 60);  // the maximum 55 + 3, plus 2
}

TEST(MischerVl, LockRunsTheCloseRelayForTwiceTheRunTime) {
  Vl v;
  v.Build();
  v.Comfort();
  v.Set(7, 1);
  EXPECT_EQ(v.Run(250000), (std::vector<Relays>{{1200, 0, 1}, {241000, 0, 0}}));
  EXPECT_EQ(v.Out(5), 0);
  EXPECT_EQ(v.Out(3), 0);
  EXPECT_EQ(v.Out(2), 0);
  EXPECT_EQ(v.Status(), 1);
}

TEST(MischerVl, ProtectionModeWithoutRoomTemperature) {
  Vl v;
  v.rec.Param(0, 3).Param(11, 2);
  v.Build();
  v.Set(0, 4);
  struct Row {
    double outdoor;
    double heat_on, flow;
    int status;
  };
  const Row rows[] = {{5, 0, 0, 0}, {3, 1, 27, 2}, {3.8, 1, 27, 0}, {4.2, 0, 0, 0}, {2, 1, 27, 2}};
  for (const Row& r : rows) {
    v.Set(5, r.outdoor);
    v.h.Tick1s();
    EXPECT_EQ(v.Out(3), r.heat_on) << r.outdoor;
    EXPECT_EQ(v.Out(5), r.flow) << r.outdoor;  // P1 plus P11 while on
    EXPECT_EQ(v.Status(), r.status) << r.outdoor;
  }
}

TEST(MischerVl, SummerCutOffWithOneDegreeHysteresis) {
  Vl v;
  v.rec.Param(9, 18);
  v.Build();
  v.Comfort();
  const double rows[][2] = {{17, 1}, {18.5, 0}, {17.5, 0}, {16.9, 1}};
  for (const auto& r : rows) {
    v.Set(5, r[0]);
    v.h.Tick1s();
    EXPECT_EQ(v.Out(3), r[1]) << r[0];
    EXPECT_EQ(v.Status() & 4, r[1] != 0 ? 0 : 4) << r[0];
  }
}

TEST(MischerVl, RoomOverheatSwitchesOffUntilBelowTheSetpoint) {
  Vl v;
  v.rec.Param(10, 2);
  v.Build();
  v.Comfort();
  const double rows[][2] = {{23, 1}, {24.5, 0}, {22.5, 0}, {21.5, 1}};
  for (const auto& r : rows) {
    v.Set(6, r[0]);
    v.h.Tick1s();
    EXPECT_EQ(v.Out(3), r[1]) << r[0];
  }
}

TEST(MischerVl, OutputCorrectionAgainstTheIntegral) {
  // A large integral from a cold start keeps the output positive when the
  // flow is hot; more than 2 degrees above the setpoint it becomes -3.
  Vl v;
  v.rec.Param(7, 1).Param(8, 100).Param(13, 1);
  v.Build();
  v.Comfort();
  v.Set(4, 28);  // setpoint 38
  v.h.Tick1s(10);
  EXPECT_GT(v.Out(4), 100);
  v.Set(4, 41);
  v.h.Tick1s();
  EXPECT_EQ(v.Out(4), -3);
}

TEST(MischerVl, PositionPulseFollowsTheEstimate) {
  Vl v;
  v.rec.Param(3, 100).Param(7, 51).Param(13, 1);
  v.Build();
  v.Comfort();
  v.Set(4, 37);  // y = 51: the position grows by 20 % per pulse
  v.h.Tick1s();
  EXPECT_DOUBLE_EQ(v.Out(2), 20);
  EXPECT_EQ(v.Out(6), 1);  // on for 20 s of 100
  v.h.Tick1s(19);
  EXPECT_EQ(v.Out(6), 1);
  v.h.Tick1s();
  EXPECT_EQ(v.Out(6), 0);
}

// ---------------------------------------------------------------- MISCHER_RL

struct Rl : Valve {
  Rl() : Valve(kTypRl, 12, 8) { rec.Param(1, 25).Param(2, 55).Param(6, -12).Param(8, 100).Param(15, 1); }
  int Status() const { return static_cast<int>(Out(7)); }
  void Comfort() {
    Set(0, 1);
    Set(1, 22);
    Set(4, 30);
    Set(5, 5);
  }
};

TEST(MischerRl, ForcedModeOverridesLockAndCutOffs) {
  Rl v;
  v.rec.Param(13, 3).Param(11, 18).Param(12, 1);
  v.Build();
  v.Comfort();
  v.Set(7, 1);
  v.Set(5, 25);  // summer
  v.Set(6, 30);  // room far too warm
  v.h.Tick1s();
  EXPECT_EQ(v.Out(3), 0);
  EXPECT_EQ(v.Out(5), 0);
  v.Set(9, 1);
  v.Set(10, 60);
  v.h.Tick1s();
  EXPECT_EQ(v.Out(3), 1);
  EXPECT_EQ(v.Out(5), 63);
  EXPECT_EQ(v.Status(), 1 | 4 | 8 | 16);
}

TEST(MischerRl, ReturnLimitLetsTheValveOnlyCloseOrHold) {
  struct Row {
    double forced, ret;
    bool limited;
    int status;
  };
  const Row rows[] = {
      {0, 40, false, 0}, {0, 51, true, 32}, {1, 51, false, 16}, {1, 61, true, 16 | 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "forced " << r.forced << " return " << r.ret);
    Rl v;
    v.rec.Param(3, 50).Param(4, 60).Param(9, 20);
    v.Build();
    v.Comfort();
    v.Set(9, r.forced);
    v.Set(10, 45);
    v.Set(4, 20);  // flow far too cold: the controller wants to open
    v.Set(8, r.ret);
    bool opened = false;
    for (const Relays& c : v.Run(10000)) opened = opened || c.open != 0;
    EXPECT_EQ(v.Out(4), r.limited ? 0 : 255);
    EXPECT_EQ(v.Status(), r.status);
    EXPECT_EQ(opened, !r.limited);
    if (r.limited) {
      EXPECT_EQ(v.Out(2), 0);
    }
  }
}

}  // namespace
