// Arithmetic blocks: MATH, ABS and MIN_MAX.
#include "logic/blocks/math_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypMath = 6;
constexpr int kTypAbs = 73;
constexpr int kTypMinMax = 16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Input slots: a value, or nullopt for an empty slot.
using Inputs = std::vector<std::optional<double>>;

Rec WithInputs(Rec rec, const Inputs& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]) rec.InConst(static_cast<int>(i), *inputs[i]);
  }
  return rec;
}

TEST(MathBlock, Operations) {
  struct Case {
    int op;
    double count;  // Param_1
    Inputs in;
    double out;
    double count_after;
  };
  const std::optional<double> empty;
  const Case cases[] = {
      {0, 0, {1, 2, 3}, 3, 2},                // Param_1 0 adds in0 and in1
      {0, 3, {1, empty, 4, 100}, 5, 3},       // empty slots skipped, in3 beyond N
      {0, 20, Inputs(16, 1.0), 16, 16},       // clamped to the sixteen inputs
      {0, 3, {}, 0, 3},                       // nothing used
      {1, 4, {10, 3, empty, 2}, 5, 4},
      {1, 4, {7}, 7, 4},                      // only in0 used
      {1, 3, {empty, 3, 2}, -5, 3},           // an empty in0 is still the first operand
      {2, 3, {2, 3, 4}, 24, 3},
      {3, 3, {10, 0, 4}, 2.5, 3},             // a zero divisor is skipped
      {3, 2, {1, 4}, 0.25, 2},
      {-1, 2, {1, 2}, 0, 2},                  // unknown operation: out0 stays
      {7, 2, {1, 2}, 0, 2},
      {0, 0.5, {1, 2}, 0, 0.5},               // fewer than one input
      {0, -3, {1, 2}, 0, -3},
      {0, kNaN, {1, 2}, 0, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " count " << c.count);
    BlockHarness h;
    auto& b = h.Add(WithInputs(Rec(kTypMath).Logic(c.op).Param(1, c.count).Out(0, "q", {1, 0, 9}, EIS_9), c.in));
    h.Start();
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], c.out);
    if (std::isnan(c.count_after)) {
      EXPECT_TRUE(std::isnan(b.Record().Param[1]));
    } else {
      EXPECT_DOUBLE_EQ(b.Record().Param[1], c.count_after);
    }
  }
}

TEST(MathBlock, SendsOnChangeOnlyAndReevaluatesEverySecond) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypMath).Param(1, 2).In(0, "a", {1, 0, 1}, EIS_9).In(1, "b", {1, 0, 2}, EIS_9)
                      .Out(0, "q", {1, 0, 9}, EIS_9));
  h.Start();
  EXPECT_TRUE(h.Sent({1, 0, 9}).empty());  // 0 at start: already the last value
  h.Write({1, 0, 1}, 2, EIS_9);
  h.Write({1, 0, 2}, 3, EIS_9);
  EXPECT_EQ(h.Sent({1, 0, 9}), (std::vector<double>{2, 5}));
  h.Tick1s(3);
  EXPECT_EQ(h.Sent({1, 0, 9}).size(), 2u);  // unchanged results are not repeated

  // A value that arrived while locked reaches the output with the next second.
  b.Record().ValueIn[1] = 10;
  h.Tick1s();
  EXPECT_EQ(h.Sent({1, 0, 9}), (std::vector<double>{2, 5, 12}));
}

TEST(AbsBlock, Functions) {
  struct Case {
    int fn;
    double x;
    double out;
  };
  const Case cases[] = {
      {0, -3.7, 3},   {0, 3.7, 3},      {0, 1e12, 2147483647}, {0, kNaN, 0},
      {1, -3.7, 3.7}, {1, 2, 2},        {2, 3.7, -3.7},        {2, -3.7, -3.7},
      {3, -1, 0},     {3, 2.5, 2.5},    {4, 2, 0},             {4, -2.5, -2.5},
      {5, 9, 0},  // unknown function: out0 stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fn " << c.fn << " x " << c.x);
    BlockHarness h;
    auto& b = h.Add(Rec(kTypAbs).Logic(c.fn).In(0, "x"));
    b.Record().ValueIn[0] = c.x;
    h.Start();
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], c.out);
  }
}

TEST(MinMaxBlock, Statistics) {
  struct Case {
    int stat;
    double keep_zero;  // Param_0
    double offset;     // ValueOutOff
    Inputs in;
    double out;
  };
  const std::optional<double> empty;
  const Case cases[] = {
      {0, 0, 5, {}, 5},  // no used input: the offset alone
      {1, 0, 5, {}, 5},
      {2, 0, 5, {}, 5},
      {0, 0, 0, {4, empty, -1, 7}, -1},
      {1, 0, 1, {4, empty, -1, 7}, 8},
      {2, 0, 10, {1, empty, 2, 6}, 13},  // average of 1, 2 and 6, plus the offset
      {1, 1, 10, {-2, 0}, 0},            // a maximum of exactly 0 stays 0
      {1, 0, 10, {-2, 0}, 10},
      {0, 1, 10, {0, 3}, 0},
      {0, 1, 10, {2, 3}, 12},
      {2, 1, 0, {0, 0, 3}, 1},  // Param_0 plays no part in the average
      {3, 0, 0, {1}, 0},        // unknown statistic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stat " << c.stat << " out " << c.out);
    BlockHarness h;
    auto& b = h.Add(WithInputs(Rec(kTypMinMax).Logic(c.stat).Param(0, c.keep_zero).OnOff(0, c.offset), c.in));
    h.Start();
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], c.out);
  }
}

TEST(MinMaxBlock, InputCountDefaultsToEightAndIsClamped) {
  struct Case {
    double count;
    double out;
    double count_after;
  };
  // Inputs 1 .. 16 in all sixteen slots; the maximum shows how many count.
  for (const Case& c : {Case{0, 8, 8}, Case{3, 3, 3}, Case{40, 16, 16}}) {
    SCOPED_TRACE(c.count);
    Rec rec = Rec(kTypMinMax).Logic(1).Param(1, c.count);
    for (int i = 0; i < kLogicSlots; ++i) rec.InConst(i, i + 1);
    BlockHarness h;
    auto& b = h.Add(rec);
    h.Start();
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], c.out);
    EXPECT_DOUBLE_EQ(b.Record().Param[1], c.count_after);
  }
}

TEST(MinMaxBlock, NoReevaluationOnTheSecondTick) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypMinMax).Logic(1).In(0, "a", {1, 0, 1}, EIS_9).Out(0, "q", {1, 0, 9}, EIS_9));
  h.Start();
  b.Record().ValueIn[0] = 4;
  h.Tick1s(2);
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], 0.0);
  h.Write({1, 0, 1}, 4, EIS_9);
  EXPECT_EQ(h.Sent({1, 0, 9}), std::vector<double>{4});
}

}  // namespace
