// Roller shutters and venetian blinds: relay timing and position estimates.
#include "logic/building/shading_blocks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/relay_timeline.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypShutter = 22;
constexpr int kTypBlind = 23;
constexpr int kTypShading = 34;

const Ga kRelayUp{3, 0, 0}, kRelayDown{3, 0, 1}, kShadingPosition{3, 0, 2}, kSlatOut{3, 0, 3};

// `changes` are one run of one relay: on at `start` (exact: the settling
// counts whole ticks) and off `ms` later, within a tick (whether the
// estimate meets the target in one tick or the next depends on how its
// percentages round).
// Relay up is the timeline's "open", relay down its "close".
::testing::AssertionResult IsRun(const std::vector<Relays>& changes, int start, bool up, int ms) {
  auto show = [&] {
    std::ostringstream os;
    for (const Relays& c : changes) os << c << " ";
    return os.str();
  };
  if (changes.size() != 2) return ::testing::AssertionFailure() << "not one run: " << show();
  const Relays& on = changes[0];
  const Relays& off = changes[1];
  if (on.ms != start || on.open != (up ? 1 : 0) || on.close != (up ? 0 : 1) || off.open != 0 || off.close != 0 ||
      std::abs(off.ms - on.ms - ms) > 10) {
    return ::testing::AssertionFailure() << show();
  }
  return ::testing::AssertionSuccess();
}

// A drive on bus units, past its 5 s start-up. Inputs by role, so shutter
// and blind share the tests.
struct Drive {
  explicit Drive(int typ, double travel = 30, double overrun = 10, double slat = 5)
      : rec(typ), blind(typ == kTypBlind) {
    const int s = blind ? 1 : 0;  // the blind has its slat setpoint at in1
    rec.In(0, "setpoint", {1, 1, 0}, EIS_9)
        .In(1 + s, "up", {1, 1, 1}, EIS_1)
        .In(2 + s, "down", {1, 1, 2}, EIS_1)
        .In(3 + s, "stop", {1, 1, 3}, EIS_1)
        .In(4 + s, "step", {1, 1, 4}, EIS_1)
        .In(5 + s, "stop_in", {1, 1, 5}, EIS_1)
        .Out(0, "relay_up", kRelayUp, EIS_1)
        .Out(1, "relay_down", kRelayDown, EIS_1)
        .Out(2, "position", kShadingPosition, EIS_9)
        .Param(0, travel);
    if (blind) {
      rec.In(1, "slat", {1, 1, 6}, EIS_9).Out(3, "slat_pos", kSlatOut, EIS_9).Param(1, slat).Param(2, overrun);
    } else {
      rec.Param(1, overrun);
    }
  }
  CLogic_GUI_Control& Build(bool past_startup = true) {
    CLogic_GUI_Control& b = h.Add(rec);
    block = &b;
    h.Start();
    if (past_startup) h.Run(5000);
    h.ClearSent();
    return b;
  }
  void Setpoint(double v) { h.Write({1, 1, 0}, v, EIS_9); }
  void Slat(double v) { h.Write({1, 1, 6}, v, EIS_9); }
  void Edge(Ga ga) {
    h.Write(ga, 0, EIS_1);
    h.Write(ga, 1, EIS_1);
  }
  void Up() { Edge({1, 1, 1}); }
  void Down() { Edge({1, 1, 2}); }
  // Runs `ms` and notes every relay change, timed from the start of this call.
  std::vector<Relays> Watch(int ms) {
    const int start = timeline.Now();
    std::vector<Relays> changes = timeline.Run(ms);
    for (Relays& c : changes) c.ms -= start;
    return changes;
  }
  int Relay(int i) const { return static_cast<int>(block->Record().ValueOut[i]); }
  double Position() const { return block->Record().ValueOut[2]; }
  double SlatAngle() const { return block->Record().ValueOut[3]; }

  Rec rec;
  bool blind;
  BlockHarness h;
  const CLogic_GUI_Control* block = nullptr;
  RelayTimeline timeline{h, block};
};

TEST(ShutterBlock, PositionEstimateFollowsTheRelayTimes) {
  // 30 s travel: 1 % is 300 ms. A setpoint settles 1.5 s and the relay goes
  // on the tick after; the relay goes off two ticks after the estimate
  // reached the target, so the drive runs 20 ms beyond it.
  Drive d(kTypShutter);
  d.Build();
  struct Step {
    const char* what;
    double setpoint;
    bool up;
    int ms;  // relay on
    double position;
  };
  const std::vector<Step> steps = {
      {"0 -> 60: down for 18 s", 60, false, 18020, 60},
      {"60 -> 20: up for 12 s", 20, true, 12020, 20},
      {"20 -> 100: down to the end, then 3 s overrun", 100, false, 24010 + 3000, 100},
      {"beyond the end: taken as the end, driven with overrun", 150, false, 10 + 3000, 100},
      {"below 0: up to the end, then the overrun", -20, true, 30010 + 3000, 0},
      {"a setpoint outside 0..100 did not leave the drive deaf", 50, false, 15020, 50},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    d.Setpoint(s.setpoint);
    EXPECT_TRUE(IsRun(d.Watch(40000), 1520, s.up, s.ms));
    EXPECT_NEAR(d.Position(), s.position, 1);
    EXPECT_EQ(d.h.Sent(kShadingPosition).back(), d.Position());  // the estimate is on the bus
  }
}

TEST(ShutterBlock, SecondSetpointWhileSettlingTravelsFromTheEstimate) {
  Drive d(kTypShutter);
  d.Build();
  d.Setpoint(20);
  d.Watch(10000);
  ASSERT_NEAR(d.Position(), 20, 1);
  d.Setpoint(60);
  d.Watch(1000);
  // Restarts the settling. Taken from the setpoint seen before (60) the
  // direction would be up, and the drive would stop at once short of 50.
  d.Setpoint(50);
  EXPECT_TRUE(IsRun(d.Watch(20000), 1530, false, 9020));
  EXPECT_NEAR(d.Position(), 50, 1);
}

TEST(ShutterBlock, CommandsToggleAndTheRunGuardEndsALongRun) {
  Drive d(kTypShutter, 30, 50);  // 15 s overrun: longer than the guard allows
  d.Build();
  d.Down();
  d.Watch(2000);
  ASSERT_EQ(d.Relay(1), 1);
  d.Down();  // running: a second command stops
  EXPECT_EQ(d.Relay(1), 0);
  d.Watch(1000);
  d.Down();  // standing: a full travel; the guard ends it after 40 s
  std::vector<Relays> run = d.Watch(60000);
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[1].ms - run[0].ms, 39990);
  EXPECT_EQ(d.Position(), 100);
  // The overrun has run out meanwhile: the drive takes setpoints again.
  d.Setpoint(90);
  EXPECT_TRUE(IsRun(d.Watch(5000), 1520, true, 3020));
}

TEST(ShutterBlock, EstimateRunsOnTheMonotonicClock) {
  Drive d(kTypShutter);
  d.Build();
  d.Setpoint(50);
  d.Watch(5000);
  d.h.Host().clock.now -= 3600;  // the date is set back an hour while the relay runs
  std::vector<Relays> rest = d.Watch(20000);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NEAR(rest[0].ms, 1520 + 15020 - 5000, 10);
  EXPECT_NEAR(d.Position(), 50, 1);
}

TEST(ShutterBlock, StartupStepAndStopInputs) {
  {
    SCOPED_TRACE("commands in the first 5 s are ignored; then the relays are sent off");
    Drive d(kTypShutter);
    d.Build(false);
    d.Down();
    EXPECT_TRUE(d.Watch(4900).empty());
    EXPECT_TRUE(d.h.Sent(kRelayDown).empty());
    d.h.Run(100);
    EXPECT_EQ(d.h.Sent(kRelayDown), std::vector<double>{0});
    EXPECT_TRUE(d.Watch(3000).empty());
  }
  {
    SCOPED_TRACE("step while standing");
    Drive d(kTypShutter);
    d.Build();
    d.Setpoint(40);
    d.Watch(15000);
    d.h.Write({1, 1, 4}, 1, EIS_1);
    if (qvtest::kRelease5308) {
      // Travels to the present setpoint again, after the settling: the
      // estimate stands a hair beyond it, so a run of a tick or two.
      const std::vector<Relays> again = d.Watch(3000);
      ASSERT_EQ(again.size(), 2u);
      EXPECT_EQ(again[0].ms, 1520);
      EXPECT_LE(again[1].ms - again[0].ms, 30);
    } else {
      EXPECT_EQ(d.Watch(1000), (std::vector<Relays>{{520, 0, 1}}));
      d.h.Write({1, 1, 4}, 0, EIS_1);  // step while moving: stop
      EXPECT_EQ(d.Relay(1), 0);
    }
  }
  {
    SCOPED_TRACE("the stop input");
    Drive d(kTypShutter);
    d.Build();
    d.Up();
    d.Watch(1000);
    ASSERT_EQ(d.Relay(0), 1);
    d.h.Write({1, 1, 5}, 0, EIS_1);
    EXPECT_EQ(d.Relay(0), qvtest::kRelease5308 ? 1 : 0);  // 5.308 stops on non-zero only
    d.h.Write({1, 1, 5}, 1, EIS_1);
    EXPECT_EQ(d.Relay(0), 0);
  }
}

TEST(BlindBlock, SlatsTurnBeforeTheBlindTravels) {
  Drive d(kTypBlind);  // 30 s travel, 5 s slats
  d.Build();
  d.Slat(100);
  d.Watch(10000);  // 5 s of relay down: the slats close, the blind stays up
  ASSERT_EQ(d.SlatAngle(), 100);
  ASSERT_EQ(d.Position(), 0);
  EXPECT_EQ(d.h.Sent(kSlatOut).back(), 100);

  d.Setpoint(20);  // 6 s of travel down, slats already closed
  EXPECT_TRUE(IsRun(d.Watch(15000), 1520, false, 6020));
  EXPECT_NEAR(d.Position(), 20, 1);

  // Slats alone: 60 % up is 3 s of relay up, the position stays.
  d.Slat(40);
  EXPECT_TRUE(IsRun(d.Watch(6000), 1520, true, 3020));
  EXPECT_NEAR(d.SlatAngle(), 40, 1);
  EXPECT_NEAR(d.Position(), 20, 1);

  // Down from here: the slats close first (3 s), then the blind travels
  // (6 s); after the travel to a middle position the slats go back to 40 %.
  d.Setpoint(40);
  std::vector<Relays> run = d.Watch(25000);
  ASSERT_EQ(run.size(), 4u);
  EXPECT_TRUE(IsRun({run[0], run[1]}, 1520, false, 9020));
  EXPECT_TRUE(IsRun({run[2], run[3]}, run[2].ms, true, 3020));
  EXPECT_NEAR(d.Position(), 40, 1);
  EXPECT_NEAR(d.SlatAngle(), 40, 1);
}

TEST(ShadingBlocks, SendOnlyWhatTheirRecordHolds) {
  for (int typ : {kTypShading, kTypShading + 1}) {
    BlockHarness h;
    auto& b = h.Add(Rec(typ).Out(0, "a", {4, 0, 0}, EIS_9));
    b.Record().ValueOut[0] = 7;
    h.Start();
    EXPECT_EQ(h.Sent({4, 0, 0}), std::vector<double>{7});
    h.Run(1000);
    b.Record().ValueOut[0] = 8;
    h.Run(10);
    EXPECT_EQ(h.Sent({4, 0, 0}), (std::vector<double>{7, 8}));
  }
}

}  // namespace
