// Assignment blocks: the trigger modes, inverted assignment by the source's
// type, output counts (clamped to the 16 slots), the start delay, the cyclic
// evaluation, the lock that silences them, and the set/reset memory.
#include "logic/blocks/assign_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

// Type numbers passed to the factory; kAssign1N2 and kAssign1N4 are 1:N variants whose default
// output counts are 2 and 4.
constexpr int kAssign1N = 4, kAssignSr = 20, kAssignNn = 21, kAssign11 = 27, kAssign1N2 = 57, kAssign1N4 = 58;

TEST(AssignBlock, TriggerModes) {
  // Traced on the first case: 5 after 0 is a rising edge and sends 5, 7 after 5 sends nothing, 0
  // sends nothing, 3 after 0 sends 3; in set/reset, input 0 gives the on value 10, input 1 the off
  // value 20, and input 2 toggles between them.
  const StepCase cases[] = {
      {"1:1 rising edge: 0, 5, 7, 0, 3 assigns 5 and 3", Wired(kAssign11, 1, 1).Logic(1),
       {},
       {{0, 0, {}}, {0, 5, {{0, 5}}}, {0, 7, {}}, {0, 0, {}}, {0, 3, {{0, 3}}}}},
      {"1:1 every telegram: unchanged values too, a change twice", Wired(kAssign11, 1, 1),
       {{0, 0}},
       {{0, 5, {{0, 5}, {0, 5}}}, {0, 5, {{0, 5}}}}},
      {"1:1 falling edge", Wired(kAssign11, 1, 1).Logic(2),
       {},
       {{0, 4, {}}, {0, 2, {}}, {0, 0, {{0, 0}}}}},
      {"1:1 change", Wired(kAssign11, 1, 1).Logic(4),
       {},
       {{0, 4, {{0, 4}}}, {0, 4, {}}, {0, 2, {{0, 2}}}}},
      {"1:1 other mode never assigns", Wired(kAssign11, 1, 1).Logic(5),
       {},
       {{0, 4, {}, 0.0}}},
      {"1:N drives N outputs and force-sends every output with a unit", Wired(kAssign1N2, 1, 4).Logic(4),
       {},
       {{0, 3, {{0, 3}, {1, 3}, {2, 0}, {3, 0}}}}},
      {"N:N pairs trigger independently; empty slots are skipped", Rec(kAssignNn).Logic(1)
           .In(0, "in0", InAddr(0), EIS_9).In(2, "in2", InAddr(2), EIS_9)
           .Out(0, "out0", OutAddr(0), EIS_9).Out(1, "out1", OutAddr(1), EIS_9).Out(2, "out2", OutAddr(2), EIS_9),
       {},
       {{0, 1, {{0, 1}}}, {2, 4, {{2, 4}}}, {2, 6, {}}, {0, 2, {}}}},
      {"N:N every telegram assigns a bus input, unchanged values too", Wired(kAssignNn, 2, 2),
       {},
       {{0, 5, {{0, 5}}}, {0, 5, {{0, 5}}}, {1, 2, {{1, 2}}}}},
      {"N:N toggle", Wired(kAssignNn, 2, 2).Logic(3),
       {},
       {{1, 1, {{1, 1}}}, {1, 0, {}}, {1, 2, {{1, 0}}}, {0, 3, {{0, 1}}}}},
      {"set/reset memory", Wired(kAssignSr, 3, 1).OnOff(10, 20),
       {},
       {{0, 1, {{0, 10}}}, {1, 1, {{0, 20}}}, {0, 0, {}}, {0, 1, {{0, 10}}}, {0, 0, {}}, {0, 1, {{0, 10}}},
        {2, 1, {{0, 20}}}, {1, 0, {}}, {2, 0, {}}, {2, 1, {{0, 10}}}}},
      {"set/reset: a toggle on neither value gives the on value", Wired(kAssignSr, 3, 1).OnOff(10, 20),
       {},
       {{2, 1, {{0, 10}}}}},
  };
  RunStepCases(cases);
}

// The stored output 0.5 is neither 0 nor 1; a rising 1 sends 0, the fall to 0 sends nothing, and
// the next rising 1 sends 1.
TEST(AssignBlock, ToggleFromAnyValue) {
  for (int typ : {kAssign11, kAssignNn}) {
    SCOPED_TRACE(typ);
    BlockHarness h;
    CLogic_GUI_Control& block = h.Add(Wired(typ, 1, 1).Logic(3));
    block.Record().ValueOut[0] = 0.5;
    RunSteps(h, block, {}, {{0, 1, {{0, 0}}}, {0, 0, {}}, {0, 1, {{0, 1}}}});
  }
}

// Both inputs at 1 in one evaluation end on the off value 20.
TEST(AssignBlock, SetAndResetTogetherResetWins) {
  BlockHarness h;
  CLogic_GUI_Control& sr = h.Add(Wired(kAssignSr, 3, 1).OnOff(10, 20));
  h.Start();
  sr.Record().ValueIn[0] = 1;
  sr.Record().ValueIn[1] = 1;
  sr.DoVKE();
  EXPECT_EQ(sr.Record().ValueOut[0], 20);
}

TEST(AssignBlock, InvertedAssignmentFollowsTheSourceType) {
  struct Row {
    int typ;
    uint8_t eis;
    double in, out;
  };
  // EIS_1 inverts logically (1 to 0, 0 to 1), numeric types negate (21.5 to -21.5, 2 to -2), and
  // an untyped input of 3 gives 0.
  for (const Row& r : {Row{kAssign11, EIS_1, 1, 0}, Row{kAssign11, EIS_1, 0, 1}, Row{kAssign11, EIS_9, 21.5, -21.5},
                       Row{kAssign11, EIS_NONE, 3, 0}, Row{kAssign1N, EIS_9, 2, -2}, Row{kAssignNn, EIS_5, 2, -2},
                       Row{kAssignNn, EIS_1, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << r.typ << " EIS " << int(r.eis) << " " << r.in);
    BlockHarness h;
    Rec rec = Wired(r.typ, 1, 1, r.eis);
    rec.Get().InvertOutput[0] = 1;
    CLogic_GUI_Control& block = h.Add(rec);
    // No telegram carries an untyped value, so it is placed in the record before Start evaluates
    // it.
    if (r.eis == EIS_NONE) {
      block.Record().ValueIn[0] = r.in;
      h.Start();  // an input without type is evaluated at start
    } else {
      h.Start();
      h.Write(InAddr(0), r.in, r.eis);  // mode 0: every telegram assigns
    }
    EXPECT_EQ(block.Record().ValueOut[0], r.out);
  }
}

TEST(AssignBlock, OutputCounts) {
  struct Row {
    int typ;
    double param2;
    int count;
    double stored;
  };
  // Param_2 at 0 keeps the type's default of 2, 4 or 8; a positive value is clamped to 16 (40 and
  // 1e300 give 16), a negative one gives 0, while Param[2] keeps the raw value in every row.
  for (const Row& r : {Row{kAssign1N2, 0, 2, 2}, Row{kAssign1N4, 0, 4, 4}, Row{kAssign1N, 0, 8, 8},
                       Row{kAssign1N2, 5, 5, 5}, Row{kAssign1N, 40, 16, 40}, Row{kAssign1N, -3, 0, -3},
                       Row{kAssign1N, 1e300, 16, 1e300}}) {
    SCOPED_TRACE(testing::Message() << r.typ << " Param_2 " << r.param2);
    BlockHarness h;
    auto& block = h.AddAs<CLogic_GUI_Control_ASSIGN_1N>(Rec(r.typ).Param(2, r.param2).InConst(0, 7).Logic(0));
    EXPECT_EQ(block.OutputCount, r.count);
    EXPECT_EQ(block.Record().Param[2], r.stored);
    h.Start();  // a constant input is assigned at start
    // Constant 7 reaches exactly the first count outputs; the rest stay at 0.
    for (int i = 0; i < kLogicSlots; ++i) EXPECT_EQ(block.Record().ValueOut[i], i < r.count ? 7 : 0) << i;
  }
  struct Pairs {
    double param1;
    int count;
    double stored;
  };
  // Unlike Param_2 above, an out-of-range Param_1 such as 20 falls back to the default 8 rather
  // than 16, 3 and 16 are kept, and -2 gives 0.
  for (const Pairs& r : {Pairs{0, 8, 8}, Pairs{20, 8, 8}, Pairs{3, 3, 3}, Pairs{16, 16, 16}, Pairs{-2, 0, -2}}) {
    SCOPED_TRACE(testing::Message() << "N:N Param_1 " << r.param1);
    BlockHarness h;
    auto& block = h.AddAs<CLogic_GUI_Control_ASSIGN_NN>(Rec(kAssignNn).Param(1, r.param1));
    EXPECT_EQ(block.PairCount, r.count);
    EXPECT_EQ(block.Record().Param[1], r.stored);
  }
}

TEST(AssignBlock, StartDelayHoldsTheTelegramsBack) {
  // 1:1 with a change trigger: a value assigned in the delay is booked, not
  // sent later; only the next trigger (or Zykl) carries one.
  BlockHarness h;
  // Param_0 is the start delay: the write of 6 after 9 s still falls inside 10, and the 2 s run
  // carries past its end without a send.
  h.Add(Wired(kAssign11, 1, 1).Logic(4).Param(0, 10));
  h.Start();
  h.Write(InAddr(0), 5, EIS_9);
  h.Run(9000);
  h.Write(InAddr(0), 6, EIS_9);
  h.Run(2000);
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Write(InAddr(0), 7, EIS_9);
  EXPECT_EQ(TakeSent(h), (Sends{{0, 7}}));
}

TEST(AssignBlock, ToggleDuringTheStartDelayOneToNSendsAtOnce) {
  for (int typ : {kAssign11, kAssign1N2}) {
    SCOPED_TRACE(typ);
    BlockHarness h;
    h.Add(Wired(typ, 1, 2).Logic(3).Param(0, 10));
    h.Start();
    h.Write(InAddr(0), 1, EIS_9);
    // In toggle mode during the delay the 1:1 block stays silent, while the 1:N block sends 1 on
    // both outputs at once.
    EXPECT_EQ(TakeSent(h), typ == kAssign11 ? Sends{} : (Sends{{0, 1}, {1, 1}}));
  }
}

TEST(AssignBlock, CyclicEvaluation) {
  // Zykl 2: the base repeats the outputs every 2 s; mode 0 also assigns
  // (and so sends) on every second evaluation tick, an edge mode does not.
  for (int logic : {0, 1}) {
    SCOPED_TRACE(logic);
    BlockHarness h;
    h.Add(Wired(kAssign11, 1, 1).Logic(logic).Zykl(2));
    h.Start();
    TakeSent(h);
    h.Run(4000);
    // Four seconds at Zykl 2 give two repeats of the output; mode 0 adds two assignment sends,
    // making four, while the edge mode stays at two.
    EXPECT_EQ(TakeSent(h).size(), logic == 0 ? 4u : 2u);
  }
}

TEST(AssignBlock, LockZeroesTheOutputsWithoutTelegrams) {
  for (int typ : {kAssign11, kAssign1N, kAssignNn}) {
    SCOPED_TRACE(typ);
    BlockHarness h;
    // Param_2 2 sets the 1:N output count to 2; the lock input reads kLockAddr.
    CLogic_GUI_Control& block = h.Add(Wired(typ, 1, 2).Logic(4).Param(2, 2).Lock("lock", kLockAddr));
    h.Start();
    h.Write(InAddr(0), 3, EIS_9);
    EXPECT_FALSE(TakeSent(h).empty());
    // The lock write's sends are not taken, so the empty check after the unlock covers both lock
    // and unlock: neither sent a telegram.
    h.Write(kLockAddr, 1, EIS_1);
    EXPECT_EQ(block.Record().ValueOut[0], 0);
    h.Write(kLockAddr, 0, EIS_1);  // unlocking only evaluates: in0 did not change
    EXPECT_EQ(TakeSent(h), Sends{});
  }
}

}  // namespace
