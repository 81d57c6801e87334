// Single-room controllers on simulated 1 s ticks.
#include "logic/building/room_controller_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/bus_block.h"
#include "tests/logic/support/block_harness.h"
#include "tests/logic/support/daemon_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kRoomTypStand = 14;
constexpr int kTypKomfort = 97;

// ---------------------------------------------------------------- EINZELRR_STAND

// E6 has no unit unless a test gives it one: the block then heats.
struct Stand : BusBlock {
  Stand() : BusBlock(kRoomTypStand, 6, 5) {}
};

// The values in the order they changed, repeats dropped.
std::vector<double> Changes(const std::vector<double>& sent) {
  std::vector<double> out;
  for (double v : sent) {
    if (out.empty() || out.back() != v) out.push_back(v);
  }
  return out;
}

TEST(EinzelrrStand, WithoutSetpointAllOutputsAreZeroAndRepeatedEveryMinute) {
  Stand s;
  s.rec.InConst(0, 1);  // comfort, but E1 never arrives
  s.Build();
  s.Set(4, 19);
  s.h.Tick1s();
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(s.Sent(i), std::vector<double>{0}) << i;
  EXPECT_TRUE(s.Sent(1).empty());  // the cooling valve is not the chosen one
  s.h.Tick1s(59);
  EXPECT_EQ(s.Sent(4).size(), 1u);
  s.h.Tick1s();  // the 61st tick
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(s.Sent(i), (std::vector<double>{0, 0})) << i;
}

TEST(EinzelrrStand, ProtectionModeUsesP4WithoutAnyReceivedSetpoint) {
  Stand s;
  s.rec.InConst(0, 4).Param(4, 7).Param(1, 0.5);
  s.Build();
  s.Set(4, 5);
  s.h.Tick1s();
  EXPECT_EQ(s.Out(4), 7);
  EXPECT_EQ(s.Out(0), 1);
  EXPECT_EQ(s.Sent(0), std::vector<double>{1});
}

TEST(EinzelrrStand, TwoPointWithHysteresisHeatsAndCools) {
  struct Row {
    double e4;
    double heat_valve;
    double cool_valve;
  };
  // Setpoint 21, hysteresis 0.5.
  const Row rows[] = {{20.4, 1, 0}, {21.3, 1, 0}, {21.6, 0, 1}, {20.6, 0, 1}, {20.4, 1, 0}};
  for (bool heat : {true, false}) {
    SCOPED_TRACE(heat ? "heat" : "cool");
    Stand s;
    s.rec.InConst(0, 1).InConst(1, 21).InConst(6, heat ? 1 : 0).Param(1, 0.5);
    auto& b = s.Build();
    for (const Row& r : rows) {
      s.Set(4, r.e4);
      s.h.Tick1s();
      const double valve = heat ? r.heat_valve : r.cool_valve;
      EXPECT_EQ(b.Record().ValueOut[heat ? 0 : 1], valve) << r.e4;
      EXPECT_EQ(b.Record().ValueOut[heat ? 1 : 0], 0) << r.e4;
      EXPECT_EQ(s.Out(2), valve * 100) << r.e4;
      EXPECT_EQ(s.Out(3), valve * 100) << r.e4;
    }
  }
}

TEST(EinzelrrStand, PulseWidthFollowsTheControllerOutput) {
  // kp 51 and an error of 1 give y = 51: 600 / 255 * 51 = 120 s on, 480 s off.
  Stand s;
  s.rec.Logic(1).InConst(0, 1).InConst(1, 21).Param(0, 600).Param(2, 51);
  s.Build();
  s.Set(4, 20);
  std::vector<int> switches;  // ticks at which A0 changed
  double last = 0;
  for (int tick = 1; tick <= 700; ++tick) {
    s.h.Tick1s();
    if (s.Out(0) != last) switches.push_back(tick);
    last = s.Out(0);
  }
  EXPECT_EQ(switches, (std::vector<int>{1, 121, 601}));
  EXPECT_DOUBLE_EQ(s.Out(2), 20);
  EXPECT_EQ(s.Out(3), 51);
  EXPECT_EQ(Changes(s.Sent(0)), (std::vector<double>{1, 0, 1}));
  // The valve goes out forced every minute (ticks 1, 61, ... 661); both of
  // its changes fall on such ticks.
  EXPECT_EQ(s.Sent(0).size(), 12u);
}

TEST(EinzelrrStand, SmallDemandKeepsTheValveClosedAndRechecksEveryFiveSeconds) {
  Stand s;
  s.rec.Logic(1).InConst(0, 1).InConst(1, 21).Param(0, 600).Param(2, 2);
  s.Build();
  s.Set(4, 20);  // y = 2
  s.h.Tick1s();
  EXPECT_EQ(s.Out(0), 0);
  s.Set(4, 19);  // y = 4 from now on
  s.h.Tick1s(4);
  EXPECT_EQ(s.Out(0), 0);
  s.h.Tick1s();
  EXPECT_EQ(s.Out(0), 1);
}

// Left as it is: a period below 1 s switches the valve every second; the
// block says so once.
TEST(EinzelrrStand, ZeroPeriodChattersWithOneWarning) {
  LogLines lines;
  Stand s;
  s.rec.Logic(1).InConst(0, 1).InConst(1, 21).Param(2, 51);
  s.Build();
  s.Set(4, 20);
  std::vector<double> valve;
  for (int t = 0; t < 4; ++t) {
    s.h.Tick1s();
    valve.push_back(s.Out(0));
  }
  EXPECT_EQ(valve, (std::vector<double>{1, 0, 1, 0}));
  EXPECT_TRUE(lines.Contains("EINZELRR_STAND - block 0: pulse period P0 below 1 s"));
}

TEST(EinzelrrStand, PulseWidthCoolingOpensTheCoolingValve) {
  Stand s;
  s.rec.Logic(1).InConst(0, 1).InConst(1, 21).InConst(6, 0).Param(0, 600).Param(2, 51);
  s.Build();
  s.Set(4, 22);
  s.h.Tick1s();
  EXPECT_EQ(s.Out(1), 1);
  EXPECT_EQ(s.Out(0), 0);
  EXPECT_EQ(s.Out(3), -51);
  EXPECT_DOUBLE_EQ(s.Out(2), 20);
  EXPECT_EQ(s.Sent(1), std::vector<double>{1});
}

// Standby with P5 = 0 heats whatever E6 says (since 5.403); the heating
// valve it drives is the one that reaches the bus, and the cooling valve
// closes on the bus when the direction changes.
TEST(EinzelrrStand, SendsTheValveOfTheDirectionActuallyChosen) {
  Stand s;
  s.rec.InConst(1, 21).InConst(2, 19).In(6, "in6", InAddr(6), EIS_9).Param(1, 0.5);
  s.Build();
  s.Set(0, 1);
  s.Set(6, 0);  // cooling by the direction input
  s.Set(4, 25);
  s.h.Tick1s();
  EXPECT_EQ(s.Sent(1), std::vector<double>{1});

  s.Set(0, 2);  // standby, room cold
  s.Set(4, 17);
  s.h.Tick1s();
  if (qvtest::kRelease5308) {
    // E6 alone decides: still cooling, the cold room closes the cooling valve.
    EXPECT_TRUE(s.Sent(0).empty());
    EXPECT_EQ(s.Sent(1), (std::vector<double>{1, 0}));
  } else {
    EXPECT_EQ(s.Out(0), 1);
    EXPECT_EQ(s.Sent(0), std::vector<double>{1});
    EXPECT_EQ(s.Sent(1), (std::vector<double>{1, 0}));
  }
}

TEST(EinzelrrStand, OffInputClosesBothValvesOnTheBus) {
  Stand s;
  s.rec.InConst(0, 1).InConst(1, 21).Param(1, 0.5);
  s.Build();
  s.Set(4, 18);
  s.h.Tick1s();
  ASSERT_EQ(s.Sent(0), std::vector<double>{1});
  s.Set(5, 1);
  s.h.Tick1s();
  EXPECT_EQ(s.Sent(0), (std::vector<double>{1, 0}));
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(s.Out(i), 0) << i;
}

TEST(EinzelrrStand, NonPositiveGainBecomesTwoAtLoad) {
  Stand s;
  s.rec.Param(2, -1);
  auto& b = s.Build();
  EXPECT_EQ(b.Record().Param[2], 2.0);
  EXPECT_EQ(b.Record().ValueIn[6], 1.0);  // no direction unit: heating
}

// ---------------------------------------------------------------- EINZELRR_KOMFORT

struct Komfort : BusBlock {
  Komfort() : BusBlock(kTypKomfort, 12, 11) {}
  // Comfort 21, standby 19, economy 17, protection 7, present, window shut.
  CLogic_GUI_Control& Build() {
    CLogic_GUI_Control& b = BusBlock::Build();
    Set(0, 1);
    Set(1, 21);
    Set(2, 19);
    Set(3, 17);
    Set(6, 7);
    Set(7, 1);
    return b;
  }
  int Status() const { return static_cast<int>(Out(8)); }
};

TEST(EinzelrrKomfort, HeatsWithPercentOutputsAndStopsOneDegreeAbove) {
  Komfort k;
  k.rec.Param(0, 1).Param(1, 51).Param(5, 0.5);
  k.Build();
  k.Set(4, 20);
  k.h.Tick1s();
  EXPECT_EQ(k.Status(), 1);
  EXPECT_EQ(k.Out(7), 51);
  EXPECT_DOUBLE_EQ(k.Out(0), 51 / static_cast<double>(2.55f));
  EXPECT_EQ(k.Out(1), k.Out(0));
  EXPECT_EQ(k.Out(4), 21);
  k.Set(4, 22);
  k.h.Tick1s();
  EXPECT_EQ(k.Out(7), 0);  // at setpoint + 1 the output is cut
  EXPECT_EQ(k.Out(0), 0);
}

// The setpoint of each mode keeps its fraction, in what the block shows
// (A4, A9) and in what it regulates to (A7 = P1 x the difference).
TEST(EinzelrrKomfort, SetpointsKeepTheirFraction) {
  struct Row {
    double mode, presence, setpoint;
  };
  const Row rows[] = {{1, 1, 21.5}, {2, 1, 19.5}, {3, 1, 17.5}, {4, 1, 7.5}, {1, 0, 19.5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << ", presence " << r.presence);
    Komfort k;
    k.rec.Param(0, 1).Param(1, 10);
    k.Build();
    k.Set(1, 21.5);
    k.Set(2, 19.5);
    k.Set(3, 17.5);
    k.Set(6, 7.5);
    k.Set(0, r.mode);
    k.Set(7, r.presence);
    k.Set(4, 5);
    k.h.Tick1s();
    EXPECT_EQ(k.Out(9), r.setpoint);
    EXPECT_EQ(k.Out(4), r.setpoint);
    EXPECT_EQ(k.Out(7), std::trunc(10 * (r.setpoint - 5)));
  }
}

TEST(EinzelrrKomfort, AbsenceTurnsComfortIntoStandbyAndNeverCools) {
  Komfort k;
  k.rec.Param(5, 0.5);
  k.Build();
  k.Set(5, 1);  // shift
  k.Set(7, 0);  // nobody there
  k.Set(4, 30);
  k.h.Tick1s(3);
  EXPECT_EQ(k.Out(4), 20);  // E2 + E5
  EXPECT_EQ(k.Out(9), 20);
  EXPECT_EQ(k.Status(), 8);
  EXPECT_EQ(k.Out(2), 0);
  k.Set(7, 1);
  k.h.Tick1s();
  EXPECT_EQ(k.Status(), 2);  // present again: comfort, and the room is hot
}

TEST(EinzelrrKomfort, WindowMustStayOpenForItsDelay) {
  Komfort k;
  k.rec.Param(4, 30);
  k.Build();
  k.Set(4, 20);
  k.Set(8, 1);
  k.h.Tick1s(29);
  EXPECT_EQ(k.Out(4), 21);
  k.h.Tick1s();
  EXPECT_EQ(k.Out(4), 7);  // building protection
  EXPECT_EQ(k.Status() & 4, 4);
  k.Set(8, 0);
  k.h.Tick1s();
  EXPECT_EQ(k.Out(4), 21);
  EXPECT_EQ(k.Status() & 4, 0);
}

TEST(EinzelrrKomfort, InvertedWindowContact) {
  Komfort k;
  k.rec.Param(3, 1).Param(4, 2);
  k.Build();
  k.Set(8, 1);  // contact closed = window shut
  k.h.Tick1s(5);
  EXPECT_EQ(k.Status() & 4, 0);
  k.Set(8, 0);
  k.h.Tick1s(2);
  EXPECT_EQ(k.Status() & 4, 4);
}

TEST(EinzelrrKomfort, CoolingValueTakesTheShiftWhileZero) {
  Komfort k;
  k.rec.Param(5, 0.5).Param(1, 51);
  auto& b = k.Build();
  k.Set(5, 1.5);
  k.Set(4, 30);
  k.h.Tick1s();
  EXPECT_EQ(b.Record().ValueIn[11], 1.5);
  EXPECT_EQ(k.Out(9), 22.5);   // 21 + 1.5
  EXPECT_EQ(k.Out(10), 23.5);  // 22.5 + 2 * 0.5
  EXPECT_EQ(k.Status(), 2);
  EXPECT_EQ(k.Out(4), 22.5);   // the cooling setpoint E1 + E11
  EXPECT_EQ(k.Out(7), -255);
  EXPECT_DOUBLE_EQ(k.Out(2), 255 / static_cast<double>(2.55f));
  EXPECT_EQ(k.Out(0), 0);
  k.Set(10, 1);  // cooling lock
  k.h.Tick1s();
  EXPECT_EQ(k.Status(), 0);
  EXPECT_EQ(k.Out(2), 0);
}

TEST(EinzelrrKomfort, IncrementalCoolingGrowsOnlyWhileCooling) {
  Komfort k;
  k.rec.Logic(1).Param(5, 0.5).Param(1, 2.55 * 2);
  k.Build();
  k.Set(11, 2);
  k.Set(4, 25);  // cooling setpoint 23: y = -10, about 4 % a second
  k.h.Tick1s();
  const double first = k.Out(2);
  EXPECT_GT(first, 0);
  k.h.Tick1s(2);
  EXPECT_GT(k.Out(2), first);
  EXPECT_EQ(k.Out(3), k.Out(2));
  k.Set(4, 20);  // cold: heating takes over
  k.h.Tick1s();
  EXPECT_EQ(k.Out(2), 0);
  EXPECT_EQ(k.Status(), 1);
}

TEST(EinzelrrKomfort, TwoPointHeatingWithHysteresis) {
  Komfort k;
  k.rec.Logic(2).Param(5, 0.5);
  k.Build();
  struct Row {
    double e4, valve;
  };
  for (const Row& r : {Row{20.4, 100}, Row{20.8, 100}, Row{21.6, 0}, Row{20.6, 0}, Row{20.4, 100}}) {
    k.Set(4, r.e4);
    k.h.Tick1s();
    EXPECT_EQ(k.Out(0), r.valve) << r.e4;
    EXPECT_EQ(k.Out(1), r.valve) << r.e4;
  }
}

TEST(EinzelrrKomfort, MonitoringCountsPeriodsWithoutTelegrams) {
  Komfort k;
  k.rec.Param(6, 600).Param(7, 100).InListen(4, 0, {1, 2, 4});
  k.Build();
  k.h.Tick1s(3600);
  EXPECT_EQ(k.Out(5), 6);
  EXPECT_EQ(k.Out(6), 36);
  k.h.Tick1s(500);
  k.h.Write({1, 2, 4}, 20, EIS_9);  // a listen address: the count goes on
  k.h.Tick1s(100);
  EXPECT_EQ(k.Out(5), 7);
  k.h.Tick1s(500);
  k.Set(4, 20);  // the unit's own address restarts the period
  k.h.Tick1s(599);
  EXPECT_EQ(k.Out(5), 7);
  k.h.Tick1s();
  EXPECT_EQ(k.Out(5), 8);
  k.h.Tick1s(500);
  k.h.Publish(InAddr(4), 20, EIS_9);  // what a restart publishes is no telegram of the sensor
  k.h.Tick1s(100);
  EXPECT_EQ(k.Out(5), 9);
}

}  // namespace
