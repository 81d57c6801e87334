// Manual mixer (positioning by running time on the 10 ms tick) and the
// blind-actuator translation.
#include "logic/building/manual_mixer_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/relay_timeline.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypMan = 64;
constexpr int kTypJalAkt = 42;

const Ga kSetpoint{1, 0, 0}, kEnable{1, 0, 1}, kRunTime{1, 0, 2}, kOpenButton{1, 0, 3}, kCloseButton{1, 0, 4};
const Ga kOpen{1, 1, 0}, kClose{1, 1, 1}, kPosition{1, 1, 2}, kReference{1, 1, 3};

// Full running time 60 s; enabled and idle at 0 % when a test begins.
struct Man {
  Man() : rec(kTypMan) {
    rec.In(0, "set", kSetpoint, EIS_9).In(1, "enable", kEnable, EIS_1).InConst(2, 60)
        .In(3, "open", kOpenButton, EIS_1).In(4, "close", kCloseButton, EIS_1)
        .Out(0, "o", kOpen, EIS_1).Out(1, "c", kClose, EIS_1).Out(2, "pos", kPosition, EIS_9)
        .Out(3, "ref", kReference, EIS_1);
  }
  void Build() {
    CLogic_GUI_Control& b = h.Add(rec);
    block = &b;
    h.Start();
    h.Write(kEnable, 1, EIS_1);
    relays.Run(3000);  // the enable edge drives to E0 = 0: nothing to do
    h.ClearSent();
  }
  void Set(double percent) { h.Write(kSetpoint, percent, EIS_9); }
  double Out(int i) const { return block->Record().ValueOut[i]; }
  // The relay changes of the next `ms`, timed from now.
  std::vector<Relays> Run(int ms) {
    const int base = relays.Now();
    std::vector<Relays> out = relays.Run(ms);
    for (Relays& r : out) r.ms -= base;
    return out;
  }

  Rec rec;
  BlockHarness h;
  const CLogic_GUI_Control* block = nullptr;
  RelayTimeline relays{h, block};
};

TEST(MischerMan, DrivesToASetpointByRunningTime) {
  Man m;
  m.Build();
  m.Set(50);
  // 1 s settling, a 10 ms off step, the open relay until the estimate is 50 %
  // (30 s of 60), both off, 100 ms pause, idle. Setting the wall clock back
  // an hour in the middle changes nothing: relay time is monotonic.
  const int base = m.relays.Now();
  std::vector<Relays> changes = m.relays.Run(10000);
  m.h.Host().clock.now -= 3600;
  const std::vector<Relays> rest = m.relays.Run(30000);
  changes.insert(changes.end(), rest.begin(), rest.end());
  for (Relays& r : changes) r.ms -= base;
  EXPECT_EQ(changes, (std::vector<Relays>{{1030, 1, 0}, {31060, 0, 0}}));
  EXPECT_EQ(m.Out(2), 50);
  // Forced: the stop after settling, the off step, on, off.
  EXPECT_EQ(m.h.Sent(kOpen), (std::vector<double>{0, 0, 1, 0}));
  EXPECT_TRUE(m.Run(5000).empty());  // idle
}

TEST(MischerMan, RunsOnAtTheEndStop) {
  Man m;
  m.rec.Param(0, 5);
  m.Build();
  m.Set(100);
  EXPECT_EQ(m.Run(70000), (std::vector<Relays>{{1030, 1, 0}, {66050, 0, 0}}));
  EXPECT_EQ(m.Out(2), 100);
}

// A target outside 0..100 could never be reached: the relay would stay on
// for good. It is limited to the range.
TEST(MischerMan, TargetIsClampedToTheRange) {
  Man m;
  m.rec.Param(0, 2);
  m.Build();
  m.Set(150);
  EXPECT_EQ(m.Run(70000), (std::vector<Relays>{{1030, 1, 0}, {63050, 0, 0}}));
  EXPECT_EQ(m.Out(2), 100);
  m.Set(-20);
  // The whole-percent estimate shows 0 with 0.6 s of running time left.
  EXPECT_EQ(m.Run(70000), (std::vector<Relays>{{1030, 0, 1}, {62460, 0, 0}}));
  EXPECT_EQ(m.Out(2), 0);
}

TEST(MischerMan, NewSetpointDuringSettlingRestartsTheWait) {
  Man m;
  m.Build();
  m.Set(50);
  EXPECT_TRUE(m.Run(500).empty());
  m.Set(30);
  const std::vector<Relays> changes = m.Run(30000);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (Relays{1040, 1, 0}));  // settled from the second setpoint
  EXPECT_EQ(m.Out(2), 30);
}

TEST(MischerMan, DisableStopsAtOnceAndEnableMakesAReferenceRun) {
  Man m;
  m.rec.Param(3, 1);
  m.Build();
  m.Run(70000);  // the reference run of the first enable
  ASSERT_EQ(m.Out(3), 0);
  m.Set(80);
  m.Run(7000);  // about 6 s open: 10 %
  EXPECT_EQ(m.Out(0), 1);
  m.h.Write(kEnable, 0, EIS_1);
  EXPECT_EQ(m.Run(10), (std::vector<Relays>{{10, 0, 0}}));
  const double position = m.Out(2);
  EXPECT_EQ(position, 9);
  EXPECT_TRUE(m.Run(5000).empty());

  // On again: close until the estimate is 0, then the whole running time
  // more; then the drive to the setpoint.
  m.h.Write(kEnable, 1, EIS_1);
  m.Run(10);
  EXPECT_EQ(m.Out(3), 1);
  const std::vector<Relays> changes = m.Run(130000);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (Relays{1020, 0, 1}));
  EXPECT_NEAR(changes[1].ms - changes[0].ms, 5400 + 60000, 50);  // 9.95 % to "0 %", then 60 s
  EXPECT_EQ(changes[2].open, 1);
  EXPECT_NEAR(changes[3].ms - changes[2].ms, 48000, 100);
  EXPECT_EQ(m.Out(3), 0);
  EXPECT_EQ(m.Out(2), 80);
}

TEST(MischerMan, ManualButtonsRunWhileHeld) {
  Man m;
  m.Build();
  m.h.Write(kOpenButton, 1, EIS_1);
  EXPECT_EQ(m.Run(12000), (std::vector<Relays>{{20, 1, 0}}));
  m.h.Write(kOpenButton, 0, EIS_1);
  EXPECT_EQ(m.Run(100), (std::vector<Relays>{{10, 0, 0}}));
  EXPECT_EQ(m.Out(2), 19);  // 11.98 s of 60
  m.h.Write(kCloseButton, 1, EIS_1);
  m.Run(3000);
  m.h.Write(kCloseButton, 0, EIS_1);
  m.Run(100);
  EXPECT_EQ(m.Out(2), 15);  // 9 s of 60
}

// ---------------------------------------------------------------- MISCHER_JAL_AKT

TEST(MischerJalAkt, CommandsBecomeMoveAndStop) {
  BlockHarness h;
  const Ga open{1, 0, 0}, close{1, 0, 1}, move{1, 1, 0}, stop{1, 1, 1};
  h.Add(Rec(kTypJalAkt).In(0, "open", open, EIS_1).In(1, "close", close, EIS_1).Out(0, "move", move, EIS_1)
            .Out(1, "stop", stop, EIS_1));
  h.Start();
  h.Write(open, 1, EIS_1);
  EXPECT_EQ(h.Sent(move), std::vector<double>{1});
  h.Write(open, 0, EIS_1);
  EXPECT_EQ(h.Sent(stop), std::vector<double>{1});
  h.Write(close, 1, EIS_1);
  EXPECT_EQ(h.Sent(move), (std::vector<double>{1, 0}));
  h.Write(close, 0, EIS_1);
  EXPECT_EQ(h.Sent(stop), (std::vector<double>{1, 1}));  // forced each time, never back to 0
  h.Tick1s(3);
  EXPECT_EQ(h.Sent(move).size(), 2u);
  EXPECT_EQ(h.Sent(stop).size(), 2u);
}

}  // namespace
