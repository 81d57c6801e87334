// WS system module and control: demands, the system switching on and off,
// the start delay, the two-point rules and the blocking flag, and the
// control finding its modules again after the logic is reloaded.
#include "logic/building/ws_system_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"
#include "tests/logic/support/daemon_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypModule = 104;
constexpr int kWsTypControl = 105;

// The control first, then the modules: what the control hands down reaches
// a module in the same second. Control inputs on 2/0/i, outputs on 2/1/k;
// module m's inputs on 3+m/0/i, outputs on 3+m/1/k.
struct WsSystem {
  explicit WsSystem(std::vector<Rec> modules) {
    Rec c(kWsTypControl);
    for (int i = 0; i < 6; ++i) c.In(i, ("c_in" + std::to_string(i)).c_str(), {2, 0, uint8_t(i)}, EIS_9);
    for (int k = 0; k < 4; ++k) c.Out(k, ("c_out" + std::to_string(k)).c_str(), {2, 1, uint8_t(k)}, EIS_9);
    control = &h.AddAs<CLogic_GUI_Control_WS_SYSTEM_STRG>(c);
    for (std::size_t m = 0; m < modules.size(); ++m) {
      Rec& r = modules[m];
      const uint8_t main = static_cast<uint8_t>(3 + m);
      for (int i = 0; i < 12; ++i)
        r.In(i, ("m" + std::to_string(m) + "_in" + std::to_string(i)).c_str(), {main, 0, uint8_t(i)}, EIS_9);
      for (int k = 0; k < 9; ++k)
        r.Out(k, ("m" + std::to_string(m) + "_out" + std::to_string(k)).c_str(), {main, 1, uint8_t(k)}, EIS_9);
      this->modules.push_back(&h.AddAs<CLogic_GUI_Control_WS_SYSTEM_MODUL>(r));
    }
    h.Start();
  }
  // Module 0 released, demand A switching on at 50 and handed 55 with its
  // release; out1/out4 want to come on (20 against 22).
  void Demand() {
    M(1, 50);
    M(7, 20);
    M(11, 22);
    M(9, 1);
    C(0, 1);
    C(3, 55);
  }
  void C(int i, double v) { h.Write({2, 0, uint8_t(i)}, v, EIS_9); }
  void M(int i, double v, int m = 0) { h.Write({uint8_t(3 + m), 0, uint8_t(i)}, v, EIS_9); }
  double COut(int k) const { return control->Record().ValueOut[k]; }
  double MOut(int k, int m = 0) const { return modules[m]->Record().ValueOut[k]; }

  BlockHarness h;
  CLogic_GUI_Control_WS_SYSTEM_STRG* control = nullptr;
  std::vector<CLogic_GUI_Control_WS_SYSTEM_MODUL*> modules;
};

TEST(WsSystem, DelayedStartTwoPointRulesBlockingAndSwitchOff) {
  // Demand A switches on at 50 + 2 and off below 40; start delay 2 min.
  Rec module(kTypModule);
  module.Param(3, 2).Param(4, 1).Param(5, 1).Param(6, 2);
  Rec idle(kTypModule);
  idle.Active(0);
  WsSystem s({module, idle});
  // An inactive module is never collected.
  EXPECT_EQ(s.control->ModuleCount(), 1u);
  s.Demand();
  s.M(0, 40);
  s.M(2, 30);
  s.C(2, 10);
  s.C(4, 35);

  s.h.Tick1s();  // the module raises demand A; the system is still off
  EXPECT_EQ(s.MOut(8), 1);
  EXPECT_EQ(s.COut(1), 0);
  EXPECT_EQ(s.MOut(1), 1);  // ready while the system is off

  s.h.Tick1s();  // the control switches on: the start delay begins
  EXPECT_EQ(s.COut(0), 1);
  EXPECT_EQ(s.COut(1), 1);
  EXPECT_EQ(s.COut(2), 0);
  EXPECT_EQ(s.MOut(1), 0);
  EXPECT_EQ(s.MOut(4), 0);
  EXPECT_EQ(s.MOut(2), 1);  // 30 below Y = 35
  EXPECT_EQ(s.MOut(0), 0);

  s.h.Tick1s(118);
  EXPECT_EQ(s.MOut(1), 0);
  s.h.Tick1s();  // 120 s after switching on
  EXPECT_EQ(s.MOut(1), 1);
  EXPECT_EQ(s.MOut(4), 1);

  struct Row {
    double control_in1;  // against in2 = 10
    double value;        // module in2 against Y = 35, hysteresis 2
    double out0, out2, out1;
  };
  const Row rows[] = {
      {0, 36, 0, 1, 1},                       // between Y and Y + 2: kept
      {0, 37, 1, 0, 1},   {20, 37, 1, 0, 0},  // blocking
      {9.5, 37, 1, 0, 0},                     // still blocking above in2 - 1
      {8, 34, 0, 1, 1},
  };
  for (const Row& r : rows) {
    s.C(1, r.control_in1);
    s.M(2, r.value);
    s.h.Tick1s();
    EXPECT_EQ(s.MOut(0), r.out0) << r.value;
    EXPECT_EQ(s.MOut(2), r.out2) << r.value;
    EXPECT_EQ(s.MOut(1), r.out1) << r.control_in1;
  }

  s.C(3, 39);  // X_A below the switch-off level: the demand goes ...
  s.h.Tick1s();
  EXPECT_EQ(s.MOut(8), 0);
  EXPECT_EQ(s.COut(1), 1);
  s.h.Tick1s();  // ... and the control switches the system off
  EXPECT_EQ(s.COut(0), 0);
  EXPECT_EQ(s.COut(1), 0);
  EXPECT_EQ(s.COut(2), 1);  // off, not blocked, a module with out4
  EXPECT_EQ(s.h.Sent({2, 1, 1}), (std::vector<double>{1, 0}));
}

TEST(WsSystem, DemandLevelsAndReleases) {
  // Demand A at 0 (P2 = 5), demand B at in1 = 50 (P8 = 1), hysteresis 2.
  Rec module(kTypModule);
  module.Param(2, 5).Param(3, 2).Param(7, 1).Param(8, 1);
  WsSystem s({module});
  s.M(0, 40);
  s.M(1, 50);
  struct Row {
    double x_a, x_b, release;
    double demand;  // out8
  };
  const Row rows[] = {
      {1, 0, 1, 0},   // 1 - 2 < 0, and below in0
      {2, 0, 1, 1},   // demand A at 0
      {2, 0, 0, 0},   // no release: dropped at once
      {0, 52, 1, 1},  // demand B at 50
      {0, 51, 1, 1},  // kept
      {0, 49, 1, 0},
  };
  for (const Row& r : rows) {
    s.C(3, r.x_a);
    s.C(5, r.x_b);
    s.M(9, r.release);
    s.h.Tick1s();
    EXPECT_EQ(s.MOut(8), r.demand) << r.x_a << " " << r.x_b << " " << r.release;
  }
}

TEST(WsSystem, StartDelayOfAbsurdLengthSaturates) {
  // 1e12 minutes in seconds is far beyond an int: the delay holds as long
  // as an int can count, with no overflow on the way.
  Rec module(kTypModule);
  module.Param(5, 1).Param(6, 1e12);
  WsSystem s({module});
  s.Demand();
  s.h.Tick1s(10);
  EXPECT_EQ(s.COut(1), 1);
  EXPECT_EQ(s.MOut(1), 0);
}

// The control keeps its modules by block Id and asks the list for them:
// after a reload with the blocks in other places it finds the new module.
TEST(WsSystem, ControlFindsItsModulesAfterAReload) {
  const std::string control = "UseIt=1\nTyp=105\nEibUnitIn_0=#1\nEibUnitIn_3=#55\nEibUnitOut_0=Count\n";
  const std::string module = "UseIt=1\nTyp=104\nEibUnitIn_0=#40\nEibUnitIn_1=#50\nEibUnitIn_9=#1\n";
  DaemonHarness d;
  d.WriteUnits("[Count]\nEis_Typ=9\nAddr_Write=1:1:0\n");
  d.WriteLogic("[Control_0]\n" + control + "\n[Control_1]\n" + module);
  ASSERT_EQ(d.Start(), 1);
  d.Run(3000);
  EXPECT_EQ(d.Block(0).ValueOut[0], 1);

  d.WriteLogic("[Control_0]\n" + module + "\n[Control_1]\nUseIt=1\nTyp=0\n\n[Control_2]\n" + control);
  ASSERT_EQ(d.Start(), 1);
  d.Run(3000);
  EXPECT_EQ(d.Block(2).ValueOut[0], 1);
  d.WriteLogic("[Control_0]\n" + control);
  ASSERT_EQ(d.Start(), 1);
  d.Run(3000);
  EXPECT_EQ(d.Block(0).ValueOut[0], 0);
}

}  // namespace
