// Input and output selectors: which input reaches which output, and when a
// value goes out although it did not change.
#include "logic/blocks/selector_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

// Block type numbers for Wired; the EWS types act as input selectors and the AWS types as output
// selectors, as the case texts below show.
constexpr int kEwsAw = 51, kEwsMf = 52, kEwsZf = 53, kEwsBm = 67, kEwsHandAuto = 71;
constexpr int kAwsAw = 82, kAwsMf = 83, kAwsZf = 84;

// Sets every one of the kLogicSlots parameters to -1, so none keeps its default 0. For EWS_BM this
// means no entry matches the empty pattern, and only parameters set again afterwards, such as 3
// and 9 below, can match.
Rec AllNegative(Rec rec) {
  for (int j = 0; j < kLogicSlots; ++j) rec.Param(j, -1);
  return rec;
}

// Each case gives its text, the wired block, the telegrams expected at start as output and value
// pairs, and then steps. Each step is an input, the value written to it, the telegrams that write
// must send and, where given, the value out0 must hold after it. A trailing number ties the case
// to one release level, as the 5.308 text shows.
TEST(SelectorBlock, Cases) {
  // Worked through the first EWS_MF case: writing 10 to in1 and 30 to in5 sends nothing. in0 = 1
  // enables the first pair and sends out0 10 with out1 1. in4 = 1 enables a higher pair and sends
  // 30, and in4 = 0 falls back to 10. With in0 = 0 no pair is enabled, so TypLogic 1 sends out0 0
  // and out1 0.
  const StepCase cases[] = {
      {"EWS_ZF: a switch re-sends the selected value, a change of in0 without one does not", Wired(kEwsZf, 3, 1),
       {},
       {{1, 5, {{0, 5}}}, {2, 5, {}}, {0, 1, {{0, 5}}}, {0, 2, {}}, {2, 6, {{0, 6}}}, {0, 0, {{0, 5}}}}},
      {"EWS_ZF: an empty selected slot sets out0 without a telegram", Wired(kEwsZf, 2, 1),
       {},
       {{1, 3, {{0, 3}}}, {0, 1, {}, 0.0}, {0, 0, {{0, 3}}, 3.0}}},
      {"EWS_ZF: a constant in0 is no flip at start", Wired(kEwsZf, 3, 1).InConst(0, 1).InConst(2, 4),
       {{0, 4}},
       {{1, 7, {}}}},
      {"EWS_MF: the highest enabled pair wins, out1 shows one is enabled; TypLogic 1 falls to 0",
       Wired(kEwsMf, 8, 2).Logic(1),
       {},
       {{1, 10, {}}, {5, 30, {}}, {0, 1, {{0, 10}, {1, 1}}}, {4, 1, {{0, 30}}}, {4, 0, {{0, 10}}},
        {0, 0, {{0, 0}, {1, 0}}}},
       5403},
      {"EWS_MF: at 5.308 TypLogic 1 keeps the last value like 0", Wired(kEwsMf, 8, 2).Logic(1),
       {},
       {{1, 10, {}}, {0, 1, {{0, 10}, {1, 1}}}, {0, 0, {{0, 10}, {1, 0}}, 10.0}},
       5308},
      {"EWS_MF: TypLogic 0 keeps the last value", Wired(kEwsMf, 8, 2),
       {},
       {{3, 20, {}}, {2, 1, {{0, 20}, {1, 1}}}, {6, 1, {{0, 0}}}, {6, 0, {{0, 20}}}, {2, 0, {{0, 20}, {1, 0}}, 20.0}}},
      {"EWS_AW TypLogic 0: 1 .. 7 select, 0 and 8 keep out0 but send it as in0 changed", Wired(kEwsAw, 8, 1),
       {},
       {{2, 7, {}}, {0, 2.5, {{0, 7}}}, {0, 8, {{0, 7}}, 7.0}, {0, 0, {{0, 7}}}, {3, 9, {}}, {0, 3, {{0, 9}}}}},
      {"EWS_AW TypLogic 1: 0 .. 6 select in1 .. in7", Wired(kEwsAw, 8, 1).Logic(1),
       {},
       {{1, 4, {{0, 4}}}, {7, 6, {}}, {0, 6, {{0, 6}}}, {0, 7, {{0, 6}}, 6.0}}},
      {"EWS_BM: the first parameter equal to the pattern gives its number, forced every time",
       AllNegative(Wired(kEwsBm, 8, 1)).Param(3, 5).Param(9, 5),
       {},
       {{0, 1, {}}, {2, 1, {{0, 4}}}, {5, 0, {{0, 4}}}, {2, 0, {}, 4.0}}},
      {"EWS_BM: parameters default to 0, so entry 0 matches the empty pattern", Wired(kEwsBm, 8, 1),
       {{0, 1}},
       {{1, 1, {}}, {1, 0, {{0, 1}}}}},
      {"EWS_BM: every parameter negative: out0 never changes", AllNegative(Wired(kEwsBm, 8, 1)),
       {},
       {{0, 1, {}}, {7, 1, {}, 0.0}}},
      {"EWS_HAND_AUTO: the mode selects, is echoed on out1, and a mode change sends all",
       Wired(kEwsHandAuto, 4, 2),
       {{0, 0}, {1, 0}},
       {{1, 5, {{0, 5}}}, {2, 6, {}}, {0, 1, {{0, 6}, {1, 1}}}, {0, 3, {{0, 6}, {1, 3}}, 6.0}, {3, 8, {}},
        {0, 2, {{0, 8}, {1, 2}}}}},
      {"AWS_ZF: in1 to the selected output; the other keeps its value", Wired(kAwsZf, 2, 2),
       {},
       {{1, 4, {{0, 4}}}, {0, 1, {{1, 4}}}, {1, 5, {{1, 5}}}, {0, 2, {}}, {0, 0, {{0, 5}}}}},
      {"AWS_MF: in0 to the output of the first enable, forced", Wired(kAwsMf, 8, 7),
       {},
       {{0, 9, {}}, {5, 1, {{4, 9}}}, {3, 1, {{2, 9}}}, {0, 7, {{2, 7}}}, {6, 0, {{2, 7}}}}},
      {"AWS_AW TypLogic 0: 1 .. 8 select, forced on every evaluation", Wired(kAwsAw, 2, 8),
       {},
       {{1, 3, {}}, {0, 9, {}}, {0, 1, {{0, 3}}}, {0, 1, {{0, 3}}}, {0, 8, {{7, 3}}}}},
      {"AWS_AW Param_0 1: only changes", Wired(kAwsAw, 2, 8).Param(0, 1),
       {},
       {{1, 3, {}}, {0, 1, {{0, 3}}}, {0, 1, {}}, {1, 4, {{0, 4}}}}},
      {"AWS_AW TypLogic 1: 0 .. 7 select; evaluated at create and post-create", Wired(kAwsAw, 2, 8).Logic(1),
       {{0, 0}, {0, 0}},
       {{1, 2, {{0, 2}}}, {0, 7, {{7, 2}}}, {0, 8, {}}}},
  };
  RunStepCases(cases);
}

}  // namespace
