// Intrusion alarm: zones, areas and the control, linked by id at start-up.
#include "logic/building/alarm_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypZone = 59;
constexpr int kTypArea = 61;
constexpr int kTypControl = 62;

const Ga kDetector{1, 0, 1}, kTamper{1, 0, 2}, kArmInternal{1, 0, 8}, kArmExternal{1, 0, 9}, kReset{1, 0, 10};

// Control out2..out8: armed ext, ext delay, armed int, int delay, alarm,
// alarm triggered, alarm delay.
using State = std::array<double, 7>;

// A control (Id 0), one area of kind 0 (Id 1) and one zone (Id 2) on a
// detector that is quiet when set, linked through internal units.
struct Alarm {
  explicit Alarm(double exit_external = 3, double exit_internal = 2, double alarm_delay = 2) {
    control = Rec(kTypControl)
                  .In(0, "area_id")
                  .In(8, "arm_int", kArmInternal, EIS_1)
                  .In(9, "arm_ext", kArmExternal, EIS_1)
                  .In(10, "reset", kReset, EIS_1)
                  .Param(0, exit_external)
                  .Param(1, exit_internal)
                  .Param(2, alarm_delay)
                  .Param(4, 1);
    for (int i = 0; i <= 8; ++i) control.Out(i, ("c" + std::to_string(i)).c_str(), {2, 0, uint8_t(i)}, EIS_9);
    area = Rec(kTypArea).In(0, "zone_id").Out(0, "area_id").Out(1, "area_ready").Out(2, "area_fault").Logic(0);
    zone =
        Rec(kTypZone).In(0, "detector", kDetector, EIS_1).Out(0, "zone_id").Out(1, "zone_quiet").Out(2, "zone_fault");
  }
  void Add() {
    c = &h.Add(control);
    a = &h.Add(area);
    z = &h.Add(zone);
  }
  void Build() {
    Add();
    h.Start();
  }
  State Out() const {
    State s;
    for (int i = 0; i < 7; ++i) s[i] = c->Record().ValueOut[2 + i];
    return s;
  }
  void Edge(Ga ga) {
    h.Write(ga, 0, EIS_1);
    h.Write(ga, 1, EIS_1);
  }
  void Seconds(int n) { h.Run(1000 * n); }

  Rec control{kTypControl}, area{kTypArea}, zone{kTypZone};
  BlockHarness h;
  CLogic_GUI_Control *c = nullptr, *a = nullptr, *z = nullptr;
};

TEST(AlarmBlocks, ArmExitDelayAlarmDisarmAndResetInSequence) {
  Alarm al;
  al.Build();
  al.h.Write(kDetector, 1, EIS_1);  // quiet
  ASSERT_EQ(al.c->Record().ValueOut[0], 1);  // ready for external arming
  ASSERT_EQ(al.c->Record().ValueOut[1], 1);

  // Disarming with Param_4 clears the alarm, except at 5.308.
  const double kept = qvtest::kRelease5308 ? 1 : 0;
  struct Step {
    const char* what;
    std::function<void(Alarm&)> act;
    State expect;  // armed ext, ext delay, armed int, int delay, alarm, triggered, alarm delay
  };
  const std::vector<Step> steps = {
      {"arm externally: both exit delays start", [](Alarm& x) { x.Edge(kArmExternal); }, {0, 3, 0, 2, 0, 0, 0}},
      {"1 s", [](Alarm& x) { x.Seconds(1); }, {0, 2, 0, 1, 0, 0, 0}},
      {"2 s: armed internally", [](Alarm& x) { x.Seconds(1); }, {0, 1, 1, 0, 0, 0, 0}},
      {"3 s: armed externally", [](Alarm& x) { x.Seconds(1); }, {1, 0, 1, 0, 0, 0, 0}},
      {"detector opens: alarm triggered", [](Alarm& x) { x.h.Write(kDetector, 0, EIS_1); }, {1, 0, 1, 0, 0, 1, 2}},
      {"1 s of alarm delay", [](Alarm& x) { x.Seconds(1); }, {1, 0, 1, 0, 0, 1, 1}},
      {"alarm", [](Alarm& x) { x.Seconds(1); }, {1, 0, 1, 0, 1, 1, 0}},
      {"reset while armed does nothing", [](Alarm& x) { x.Edge(kReset); }, {1, 0, 1, 0, 1, 1, 0}},
      {"disarm", [](Alarm& x) { x.Edge(kArmExternal); }, {0, 0, 0, 0, kept, kept, 0}},
      {"the reset edge was not kept", [](Alarm& x) { x.h.Write(kArmInternal, 0, EIS_1); }, {0, 0, 0, 0, kept, kept, 0}},
      {"reset while disarmed", [](Alarm& x) { x.Edge(kReset); }, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(al);
    EXPECT_EQ(al.Out(), s.expect);
  }
  // The alarm went out on the bus.
  EXPECT_EQ(al.h.Sent({2, 0, 6}).back(), 0);
  EXPECT_NE(al.h.Sent({2, 0, 6}), std::vector<double>{0});
}

TEST(AlarmBlocks, ResetClearsLatchedFaultsOfAreasAndZonesWithoutRecursing) {
  // The reset evaluates areas and zones, which evaluate the control again:
  // the edge is taken first, so this ends after one repeat.
  Alarm al;
  al.zone.In(1, "tamper", kTamper, EIS_1).Param(2, 0);  // tamper when set
  al.Build();
  al.h.Write(kDetector, 1, EIS_1);
  al.h.Write(kTamper, 1, EIS_1);
  al.h.Write(kTamper, 0, EIS_1);  // a tamper latches
  ASSERT_EQ(al.z->Record().ValueOut[2], 1);
  ASSERT_EQ(al.a->Record().ValueOut[2], 1);
  ASSERT_EQ(al.c->Record().ValueOut[0], 0);  // not ready while a fault stands

  al.Edge(kReset);
  EXPECT_EQ(al.z->Record().ValueOut[2], 0);
  EXPECT_EQ(al.a->Record().ValueOut[2], 0);
  // Ready again at once: the control evaluated after the children.
  EXPECT_EQ(al.c->Record().ValueOut[0], 1);
  EXPECT_EQ(al.Out(), (State{0, 0, 0, 0, 0, 0, 0}));

  // A tamper input still active sets the fault again in the reset's evaluation.
  al.h.Write(kTamper, 1, EIS_1);
  al.h.Write(kReset, 0, EIS_1);
  al.Edge(kReset);
  EXPECT_EQ(al.z->Record().ValueOut[2], 1);
  EXPECT_EQ(al.c->Record().ValueOut[0], 0);
}

TEST(AlarmBlocks, DelaysThatAreNotWholeSecondsStillArm) {
  struct Case {
    double external, internal;
    int armed_internal_after, armed_external_after;
  };
  for (const Case& k : {Case{3.5, 2.7, 2, 3}, Case{1, 0.5, 2, 2}, Case{-4, 2.999, 2, 2}}) {
    SCOPED_TRACE(std::to_string(k.external) + " / " + std::to_string(k.internal));
    Alarm al(k.external, k.internal);
    al.Build();
    al.h.Write(kDetector, 1, EIS_1);
    al.Edge(kArmExternal);
    int internal_at = 0, external_at = 0;
    for (int s = 1; s <= 10 && external_at == 0; ++s) {
      al.Seconds(1);
      if (internal_at == 0 && al.Out()[2] == 1) internal_at = s;
      if (al.Out()[0] == 1) external_at = s;
    }
    EXPECT_EQ(internal_at, k.armed_internal_after);
    EXPECT_EQ(external_at, k.armed_external_after);
  }
}

TEST(AlarmBlocks, ArmingRulesOfTheControl) {
  {
    SCOPED_TRACE("an internal edge while not ready disarms; an external one changes nothing");
    Alarm al;
    al.area.Logic(1);  // watched in both modes
    al.Build();
    al.h.Write(kDetector, 0, EIS_1);  // open: not ready
    al.Edge(kArmExternal);
    EXPECT_EQ(al.Out(), (State{0, 0, 0, 0, 0, 0, 0}));
    al.Edge(kArmInternal);
    EXPECT_EQ(al.Out(), (State{0, 0, 0, 0, 0, 0, 0}));
  }
  for (int param3 : {0, 1}) {
    SCOPED_TRACE(param3 ? "second internal edge during the delay disarms" : "second edge restarts the delay");
    Alarm al(3, 5);
    al.control.Param(3, param3);
    al.Build();
    al.h.Write(kDetector, 1, EIS_1);
    al.Edge(kArmInternal);
    al.Seconds(2);
    ASSERT_EQ(al.Out()[3], 3);
    al.Edge(kArmInternal);
    EXPECT_EQ(al.Out()[3], param3 ? 0 : 5);
  }
  {
    SCOPED_TRACE("an alarm started while armed runs out after a disarm without Param_4");
    Alarm al(2, 2, 3);
    al.area.Logic(1);
    al.control.Param(4, 0);
    al.Build();
    al.h.Write(kDetector, 1, EIS_1);
    al.Edge(kArmInternal);
    al.Seconds(2);
    ASSERT_EQ(al.Out()[2], 1);
    al.h.Write(kDetector, 0, EIS_1);
    ASSERT_EQ(al.Out()[6], 3);
    al.Edge(kArmInternal);  // disarm
    EXPECT_EQ(al.Out(), (State{0, 0, 0, 0, 0, 1, 3}));
    al.Seconds(3);
    EXPECT_EQ(al.Out(), (State{0, 0, 0, 0, 1, 1, 0}));
  }
}

TEST(AlarmBlocks, ZoneSupervisionAsksEveryPeriodAndFaultsAfterTwoSilentPeriods) {
  Alarm al;
  al.zone.Param(0, 10);
  al.Build();
  al.h.Write(kDetector, 1, EIS_1);
  al.h.ClearSent();
  al.Seconds(20);
  std::vector<TelegramRecord> asked = al.h.SentTo(kDetector);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].cmd, CMD_READ);
  EXPECT_EQ(asked[0].src_addr[0], 15);  // the server's own address
  EXPECT_EQ(al.z->Record().ValueOut[2], 0);
  al.Seconds(1);  // the 21st silent second
  EXPECT_EQ(al.z->Record().ValueOut[2], 1);
  EXPECT_EQ(al.a->Record().ValueOut[2], 1);

  // An answer clears the fault; it goes out with the next evaluation.
  al.h.Write(kDetector, 1, EIS_1, CMD_RESPONSE);
  EXPECT_EQ(al.z->Record().ValueOut[2], 0);

  // A period below 1 s asks nothing and faults at every tick.
  Alarm fast;
  fast.zone.Param(0, 0.5);
  fast.Build();
  fast.h.Write(kDetector, 1, EIS_1);
  fast.h.ClearSent();
  fast.Seconds(1);
  EXPECT_EQ(fast.z->Record().ValueOut[2], 1);
  EXPECT_TRUE(fast.h.SentTo(kDetector).empty());
}

TEST(AlarmBlocks, LinkingTakesOnlyNamedInputsAndActiveChildren) {
  {
    SCOPED_TRACE("an unnamed input that holds a zone's id links nothing");
    BlockHarness h;
    auto& area = h.Add(Rec(kTypArea).In(0, "other", {1, 0, 20}, EIS_9).Out(0, "area_id").Out(1, "ready"));
    h.Add(Rec(kTypZone).In(0, "detector", kDetector, EIS_1).Out(0, "zone_id").Out(1, "quiet"));
    area.Record().ValueIn[3] = 1;  // the zone's id, on an input without a unit
    h.Start();
    h.Write({1, 0, 20}, 5, EIS_9);  // the area evaluates: ready without zones
    ASSERT_EQ(area.Record().ValueOut[1], 1);
    h.Write(kDetector, 0, EIS_1);
    EXPECT_EQ(area.Record().ValueOut[1], 1);
  }
  {
    SCOPED_TRACE("an inactive zone is ignored by its area");
    Alarm al;
    al.area.In(1, "zone_b_id");
    al.Add();
    auto& b = al.h.Add(Rec(kTypZone).In(0, "b", {1, 0, 3}, EIS_1).Out(0, "zone_b_id").Out(1, "b_quiet"));
    al.h.Start();
    al.h.Write(kDetector, 1, EIS_1);
    al.h.Write({1, 0, 3}, 0, EIS_1);  // zone b open
    ASSERT_EQ(al.a->Record().ValueOut[1], 0);
    b.Record().Active = 0;  // as a block update would
    al.h.Write(kDetector, 0, EIS_1);
    al.h.Write(kDetector, 1, EIS_1);
    EXPECT_EQ(al.a->Record().ValueOut[1], 1);
    EXPECT_EQ(al.c->Record().ValueOut[0], 1);
  }
}

}  // namespace
