// PV monitor and surplus managers: balance and maxima, the release and shed
// order of the load manager, and the analog manager's integration.
#include "logic/building/pv_blocks.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/bus_block.h"

using namespace logic_test;

namespace {

// Block type numbers handed to the harness for the PV monitor, the load manager and the analog
// manager.
constexpr int kTypMon = 48;
constexpr int kTypLast = 99;
constexpr int kTypAnalog = 100;

// ---------------------------------------------------------------- PV_MON

TEST(PvMon, ImportSurplusDifferenceAndMaxima) {
  // Each row sets production on E0 and consumption on E1; in the second row 500 against 800 gives
  // an import of 300 and a difference of -300, while the maxima keep 1000 and 3000 from the first
  // row.
  struct Row {
    double production, consumption;
    double import, surplus, difference, max_consumption, max_production;
  };
  const Row rows[] = {
      {3000, 1000, 0, 2000, 2000, 1000, 3000},
      {500, 800, 300, 0, -300, 1000, 3000},
      {700, 700, 0, 0, 0, 1000, 3000},
      {200, 1500, 1300, 0, -1300, 1500, 3000},
  };
  BusBlock b(kTypMon, 3, 5);
  b.Build();
  for (const Row& r : rows) {
    b.Set(0, r.production);
    b.Set(1, r.consumption);
    EXPECT_EQ(b.Out(0), r.import) << r.production << " " << r.consumption;
    EXPECT_EQ(b.Out(1), r.surplus);
    EXPECT_EQ(b.Out(2), r.difference);
    EXPECT_EQ(b.Out(3), r.max_consumption);
    EXPECT_EQ(b.Out(4), r.max_production);
  }
  // The difference also reaches the bus; its last telegram carries the negative value of the last
  // row.
  EXPECT_EQ(b.Sent(2).back(), -1300);
}

TEST(PvMon, ResetEdgeTakesEffectFiveSecondsLater) {
  BusBlock b(kTypMon, 3, 5);
  b.Build();
  b.Set(0, 3000);
  b.Set(1, 2000);
  b.Set(0, 500);
  b.Set(1, 800);
  b.Set(2, 1);
  b.h.Tick1s();
  b.Set(2, 0);
  b.h.Tick1s();
  b.Set(2, 1);  // a second edge does not restart the countdown
  // The first edge came at the first tick, so after four ticks the maxima still hold 2000 and
  // 3000; the fifth tick takes the present 800 and 500.
  b.h.Tick1s(2);
  EXPECT_EQ(b.Out(3), 2000);
  EXPECT_EQ(b.Out(4), 3000);
  b.h.Tick1s();
  EXPECT_EQ(b.Out(3), 800);
  EXPECT_EQ(b.Out(4), 500);
}

TEST(PvMon, MaximaRestartDuringTheHourAfterMidnight) {
  // Only in the hour starting at midnight do the maxima fall back to the present values; at one
  // o'clock they stay.
  for (int hour : {0, 1}) {
    SCOPED_TRACE(hour);
    BusBlock b(kTypMon, 3, 5);
    b.rec.Param(0, 1);
    b.Build();
    b.h.SetTime(2024, 3, 1, hour, 0, 0);
    b.Set(0, 3000);
    b.Set(1, 3000);
    b.Set(0, 100);
    b.Set(1, 100);
    b.h.Run(10000);
    EXPECT_EQ(b.Out(3), 3000);  // every 11th tick
    b.h.Run(1000);
    EXPECT_EQ(b.Out(3), hour == 0 ? 100 : 3000);
    EXPECT_EQ(b.Out(4), hour == 0 ? 100 : 3000);
  }
}

// ---------------------------------------------------------------- PV_MGR_LAST

// Loads of 1000, 2000, 500 and 500 with a reserve of 200, stepped every second.
struct LoadManager : BusBlock {
  // Five inputs (surplus, then one release per load) and four load outputs.
  LoadManager() : BusBlock(kTypLast, 5, 4) {
    rec.Param(0, 1000).Param(1, 2000).Param(2, 500).Param(3, 500).Param(4, 1).Param(5, 200);
  }
  std::vector<double> Loads() const { return {Out(0), Out(1), Out(2), Out(3)}; }
};

TEST(PvMgrLast, ReleaseAndShedOrder) {
  struct Row {
    double surplus;
    std::vector<double> release, loads;
  };
  const Row rows[] = {
      {2600, {1, 1, 1, 1}, {1, 0, 1, 1}},   // 2400: 1 on (1400), 2 too big, 3 and 4 on
      {-300, {1, 1, 1, 1}, {0, 0, 1, 1}},   // -500: load 1 goes; 500 left keeps 3
      {0, {1, 1, 1, 1}, {0, 0, 0, 1}},      // -200: load 3 goes first now
      {300, {1, 1, 1, 0}, {0, 0, 0, 0}},    // no release: off
      {5000, {1, 1, 1, 0}, {1, 1, 1, 0}},   // never on without release
      {5000, {0, 1, 1, 0}, {0, 1, 1, 0}},   // load 1 loses its release
      {-5000, {1, 1, 1, 1}, {0, 0, 0, 0}},  // everything shed
  };
  LoadManager m;
  m.Build();
  for (const Row& r : rows) {
    m.Set(0, r.surplus);
    for (int k = 0; k < 4; ++k) m.Set(1 + k, r.release[k]);
    m.h.Tick1s();
    EXPECT_EQ(m.Loads(), r.loads) << r.surplus;
  }
  // Only changes reach the bus: load 1 goes on, off, on and off in rows 1, 2, 5 and 6; load 3 does
  // the same in rows 1, 3, 5 and 7.
  EXPECT_EQ(m.Sent(0), (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(m.Sent(2), (std::vector<double>{1, 0, 1, 0}));
}

TEST(PvMgrLast, StepsOncePerPeriod) {
  LoadManager m;
  m.rec.Param(4, 3);
  m.Build();
  m.Set(0, 5000);
  for (int k = 1; k <= 4; ++k) m.Set(k, 1);
  // With a 3 s period nothing moves for two ticks; the third tick switches all four loads on in a
  // single step.
  m.h.Tick1s(2);
  EXPECT_EQ(m.Loads(), (std::vector<double>{0, 0, 0, 0}));
  m.h.Tick1s();
  EXPECT_EQ(m.Loads(), (std::vector<double>{1, 1, 1, 1}));
}

TEST(PvMgrLast, PeriodBelowOneSecondBecomesOne) {
  LoadManager m;
  m.rec.Param(4, 0);
  m.Build();
  EXPECT_EQ(m.block->Record().Param[4], 1);
  // 1500 covers load 1's 1000 plus the 200 reserve, so the raised 1 s period switches it on at the
  // first tick.
  m.Set(0, 1500);
  m.Set(1, 1);
  m.h.Tick1s();
  EXPECT_EQ(m.Out(0), 1);
}

// ---------------------------------------------------------------- PV_MGR_ANALOG

TEST(PvMgrAnalog, AssignedPowerIntegratesTheSurplus) {
  struct Row {
    std::vector<std::pair<int, double>> in;
    double setpoint, assigned;
  };
  // A float NaN, widened to double, is the broken surplus of the eighth row.
  const double nan = std::numeric_limits<float>::quiet_NaN();
  // With a 1 s period and a nominal 2000, each tick adds the surplus of 500 until 2000; the
  // setpoint is assigned / nominal x 100. A surplus of -700 then brings 2000 down to 1300, and
  // released again 600, or 30 %.
  const Row rows[] = {
      {{{0, 1}, {1, 500}, {2, 2000}}, 25, 500},
      {{}, 50, 1000},
      {{}, 75, 1500},
      {{}, 100, 2000},
      {{}, 100, 2000},                 // held at the nominal power
      {{{0, 0}, {1, -700}}, 0, 1300},  // no release: 0 %, the sum goes on
      {{{0, 1}}, 30, 600},
      {{{1, nan}}, 30, 600},  // a broken surplus is passed over
      {{{1, 0}, {2, 0}}, 0, 0},
  };
  BusBlock b(kTypAnalog, 3, 2);
  b.rec.Param(0, 1);
  b.Build();
  for (const Row& r : rows) {
    for (const auto& in : r.in) b.Set(in.first, in.second);
    b.h.Tick1s();
    EXPECT_EQ(b.Out(0), r.setpoint) << r.assigned;
    EXPECT_EQ(b.Out(1), r.assigned);
  }
  // Repeated setpoints are not sent again, so 100 and 30 each appear once.
  EXPECT_EQ(b.Sent(0), (std::vector<double>{25, 50, 75, 100, 0, 30, 0}));
}

TEST(PvMgrAnalog, ReserveIsKeptBack) {
  BusBlock b(kTypAnalog, 3, 2);
  b.rec.Param(0, 2).Param(1, 100);
  b.Build();
  b.Set(0, 1);
  b.Set(1, 500);
  b.Set(2, 1000);
  b.h.Tick1s();
  EXPECT_EQ(b.Out(1), 0);  // every 2 s
  b.h.Tick1s();
  // On the second tick 500 less the 100 reserve gives 400, which is 40 % of 1000.
  EXPECT_EQ(b.Out(1), 400);
  EXPECT_EQ(b.Out(0), 40);
}

}  // namespace
