// Multi-function push buttons: presses of given lengths (the button on in0,
// 100 ms ticks on the harness clock) and what each output does.
#include "logic/blocks/button_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

constexpr int kTast3 = 38, kTast2 = 55;

// Presses (held for `ms`; 0: no press, only the wait), each followed by a
// wait, and what went out from the press until the end of its wait.
struct Press {
  int ms;
  int wait_ms;
  Sends sent;
};

void RunPresses(BlockHarness& h, const std::vector<Press>& presses) {
  h.Start();
  h.Run(1000);
  TakeSent(h);
  for (std::size_t i = 0; i < presses.size(); ++i) {
    if (presses[i].ms > 0) {
      h.Write(InAddr(0), 1, EIS_1);
      h.Run(presses[i].ms);
      h.Write(InAddr(0), 0, EIS_1);
    }
    h.Run(presses[i].wait_ms);
    EXPECT_EQ(TakeSent(h), presses[i].sent) << "press " << i;
  }
}

struct PressCase {
  const char* what;
  Rec rec;
  std::vector<Press> presses;
};

template <std::size_t N>
void RunPressCases(const PressCase (&cases)[N]) {
  for (const PressCase& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    h.Add(c.rec);
    RunPresses(h, c.presses);
  }
}

// in0 a switch, out0 .. out2 on 1/1/0 .. 1/1/2 (EIS 9); the duration output
// (out2 or out3) is left without a unit unless it is out2 of TAST_3.
Rec Button(int typ, int outs) {
  Rec rec = Rec(typ).In(0, "button", InAddr(0), EIS_1);
  for (int i = 0; i < outs; ++i) rec.Out(i, ("out" + std::to_string(i)).c_str(), OutAddr(i), EIS_9);
  return rec;
}

TEST(PushButtonBlock, TwoFunctions) {
  // Short press limit 5 ticks, long press after 8 ticks.
  const Rec base = Button(kTast2, 2).Param(0, 5).Param(1, 8).Param(3, 20).Param(4, 30);
  const PressCase cases[] = {
      {"short toggles, long pulses Param_3 at 0.8 s for 1 s, its release does nothing",
       Rec(base).Param(2, 1),
       {{300, 100, {{0, 1}}}, {1000, 0, {{1, 20}}}, {0, 700, {}}, {0, 100, {{1, 0}}}, {300, 100, {{0, 0}}}}},
      {"short pulses the on value for 1 s", Rec(base).Logic(1).OnOff(7, 2),
       {{300, 900, {{0, 7}}}, {0, 100, {{0, 2}}}}},
      {"long toggles between Param_3 and Param_4", Rec(base),
       {{900, 0, {{1, 20}}}, {900, 0, {{1, 30}}}, {900, 0, {{1, 20}}}}},
      {"a release between the limits leaves the press under way: the long press follows",
       Rec(base).Param(2, 1),
       {{600, 100, {}}, {0, 100, {{1, 20}}}}},
      {"without a short-press function a short release does the same", Rec(base).Logic(2).Param(2, 1),
       {{300, 400, {}}, {0, 100, {{1, 20}}}}},
      {"a long-press time below one tick is none", Rec(base).Param(0, 100).Param(1, 0).Param(2, 1),
       {{2000, 100, {{0, 1}}}}},
      {"long mode other: no long-press function, but the press is over", Rec(base).Param(2, 5),
       {{1000, 100, {}}}},
  };
  RunPressCases(cases);
}

TEST(PushButtonBlock, TwoFunctionsShowTheDuration) {
  BlockHarness h;
  CLogic_GUI_Control& button = h.Add(Button(kTast2, 2).Param(0, 5).Param(1, 8));
  // On and off values both 0: the block switches between 1 and 0.
  EXPECT_EQ(button.Record().ValueOutOn, 1);
  EXPECT_EQ(button.Record().ValueOutOff, 0);
  RunPresses(h, {{300, 0, {{0, 1}}}});
  EXPECT_EQ(button.Record().ValueOut[2], 3);
}

TEST(PushButtonBlock, ThreeFunctions) {
  const Rec limits = Button(kTast3, 3).Param(0, 0).Param(1, 10).Param(2, 30);
  const PressCase cases[] = {
      {"toggle by press length", Rec(limits),
       {{500, 0, {{0, 1}}}, {2000, 0, {{1, 1}}}, {4000, 0, {{2, 1}}}, {500, 0, {{0, 0}}}}},
      {"pulse on release, off value 1 s later forced", Rec(limits).Logic(1).OnOff(5, 2),
       {{2000, 900, {{1, 5}}}, {0, 100, {{1, 2}}}}},
      {"shorter than the first limit selects nothing", Rec(limits).Param(0, 3), {{200, 0, {}}}},
      {"other modes do nothing", Rec(limits).Logic(2), {{500, 1000, {}}}},
  };
  RunPressCases(cases);
}

TEST(PushButtonBlock, ThreeFunctionsCountWhileHeld) {
  BlockHarness h;
  CLogic_GUI_Control& button = h.Add(Button(kTast3, 3).Param(1, 10).Param(2, 30)
                                         .Out(3, "duration", OutAddr(3), EIS_9));
  h.Start();
  h.Write(InAddr(0), 1, EIS_1);
  h.Run(300);
  EXPECT_EQ(TakeSent(h), (Sends{{3, 1}, {3, 2}, {3, 3}}));
  EXPECT_EQ(button.Record().Counter0, 3);
}

TEST(PushButtonBlock, LockStopsTheCount) {
  BlockHarness h;
  CLogic_GUI_Control& button = h.Add(Button(kTast3, 3).Param(1, 10).Param(2, 30).Lock("lock", kLockAddr));
  h.Start();
  h.Write(InAddr(0), 1, EIS_1);
  h.Run(300);
  h.Write(kLockAddr, 1, EIS_1);
  h.Run(2000);
  EXPECT_EQ(button.Record().Counter0, 3);
}

}  // namespace
