// Logic gates (AND, OR, XOR) and the debounce block.
#include "logic/blocks/gate_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

// Block type numbers; AND and OR come in variants whose default input counts, 2, 4 and 8,
// TruthValues checks through InputCount.
constexpr int kTypAnd = 0, kTypAnd4 = 3, kTypAnd8 = 24;
constexpr int kTypOr = 1, kTypOr4 = 25, kTypOr8 = 26;
constexpr int kTypXor = 94;
constexpr int kTypDebounce = 66;

TEST(GateBlock, TruthValues) {
  struct Case {
    const char* what;
    int typ;
    // Param_2, the number of inputs used: below 1 takes the type's default, above 16 is cut to 16
    // for InputCount but stays as configured in the record.
    double param2;
    // An empty entry leaves that input without InConst; the AND case {1, empty, 2} with count 3 is
    // on, so such a slot is skipped rather than read as zero.
    std::vector<std::optional<double>> in;
    std::vector<int> inverted;
    bool on;
    int input_count;
  };
  const std::optional<double> empty;
  // Zeros in the fifth and eighth slot: AND4 reads only the first four and is on, AND8 is off,
  // AND8 with Param_2 3 is on again.
  const std::vector<std::optional<double>> seven_ones_then_zero = {1, 1, 1, 1, 0, 1, 1, 0};
  const Case cases[] = {
      {"and all ones", kTypAnd, 0, {1, 1}, {}, true, 2},
      {"and inverted one", kTypAnd, 0, {1, 1}, {1}, false, 2},
      {"and inverted zero", kTypAnd, 0, {1, 0}, {1}, true, 2},
      {"and nothing used", kTypAnd, 0, {}, {}, false, 2},
      {"and empty slot skipped", kTypAnd, 3, {1, empty, 2}, {}, true, 3},
      {"and beyond count ignored", kTypAnd, 2, {1, 1, 0}, {}, true, 2},
      {"and4 default", kTypAnd4, 0, seven_ones_then_zero, {}, true, 4},
      {"and8 default", kTypAnd8, 0, seven_ones_then_zero, {}, false, 8},
      {"and8 three", kTypAnd8, 3, seven_ones_then_zero, {}, true, 3},
      {"and clamped", kTypAnd, 40, {1}, {}, true, 16},
      {"or nothing used", kTypOr, 0, {}, {}, false, 2},
      {"or one", kTypOr, 0, {0, 5}, {}, true, 2},
      {"or inverted zero", kTypOr, 0, {0}, {0}, true, 2},
      {"or beyond count", kTypOr4, 0, {0, 0, 0, 0, 1}, {}, false, 4},
      {"or8 reaches", kTypOr8, 0, {0, 0, 0, 0, 0, 0, 0, 1}, {}, true, 8},
      {"xor nothing used", kTypXor, 0, {}, {}, false, 2},
      {"xor three ones", kTypXor, 3, {1, 2, 3}, {}, true, 3},
      {"xor ignores inverts", kTypXor, 3, {1, 2, 3}, {0}, true, 3},
      {"xor two ones", kTypXor, 3, {1, 0, 3}, {}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On value 7 and off value 3 make ValueOut[0] show the result apart from StateByte.
    Rec rec = Rec(c.typ).Param(2, c.param2).OnOff(7, 3);
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      if (c.in[i]) rec.InConst(static_cast<int>(i), *c.in[i]);
    }
    for (int i : c.inverted) rec.InvertIn(i);
    BlockHarness h;
    auto& gate = h.AddAs<CLogic_GUI_Control_Gate>(rec);
    h.Start();
    EXPECT_EQ(gate.InputCount, c.input_count);
    EXPECT_EQ(gate.Record().StateByte, c.on ? 1 : 0);
    EXPECT_DOUBLE_EQ(gate.Record().ValueOut[0], c.on ? 7 : 3);
    // A default count is written back; a configured one stays as it is.
    EXPECT_DOUBLE_EQ(gate.Record().Param[2], c.param2 < 1 ? c.input_count : c.param2);
  }
}

TEST(GateBlock, FlipSendsEveryOutputForced) {
  BlockHarness h;
  // OnOff(1, 1) makes on and off values both 1, so only a flip of the state, never a change of
  // value, can send out0.
  h.Add(Rec(kTypOr).In(0, "a", {1, 0, 1}, EIS_1).Out(0, "q", {1, 0, 8}, EIS_1).Out(1, "other", {1, 0, 9}, EIS_1)
            .OnOff(1, 1));
  h.Start();
  EXPECT_EQ(h.Sent({1, 0, 8}), std::vector<double>{1});  // off value 1 differs from the booked 0
  h.ClearSent();
  h.Write({1, 0, 1}, 1, EIS_1);  // true: the value is unchanged, the flip still goes out
  EXPECT_EQ(h.Sent({1, 0, 8}), std::vector<double>{1});
  // out1 also goes out on the flip, here with 0.
  EXPECT_EQ(h.Sent({1, 0, 9}), std::vector<double>{0});
  h.Write({1, 0, 1}, 1, EIS_1);  // no flip: nothing
  // Two telegrams, both from the flip: the second identical write added none.
  EXPECT_EQ(h.Host().Telegrams().size(), 2u);
}

TEST(GateBlock, FalseAtStartWithOffZeroSendsNothing) {
  BlockHarness h;
  // Off value 0 equals what out0 already holds, so Start sends nothing; out0 goes out only once
  // both inputs turn the AND on.
  h.Add(Rec(kTypAnd).In(0, "a", {1, 0, 1}, EIS_1).In(1, "b", {1, 0, 2}, EIS_1).Out(0, "q", {1, 0, 8}, EIS_1)
            .OnOff(1, 0));
  h.Start();
  EXPECT_TRUE(h.Host().Telegrams().empty());
  h.Write({1, 0, 1}, 1, EIS_1);
  h.Write({1, 0, 2}, 1, EIS_1);
  EXPECT_EQ(h.Sent({1, 0, 8}), std::vector<double>{1});
}

// Debounce: in0 on 1/0/1 (listen address 1/0/5), out0 on 1/0/8.
struct Debounce {
  explicit Debounce(const char* time) {
    // The debounce time comes in as in1's name, such as "#30"; the corrected ValueIn[1] in the
    // first debounce test shows the block reads it as a number.
    Rec rec = Rec(kTypDebounce).In(0, "in", {1, 0, 1}, EIS_5).InListen(0, 0, {1, 0, 5}).Out(0, "q", {1, 0, 8}, EIS_5);
    rec.In(1, time);
    // block points into h, so it is valid only while this Debounce exists.
    block = &h.AddAs<CLogic_GUI_Control_DIG_ENTPRELLUNG>(rec);
  }
  // The 10 ms tick (1-based) at which out0 is sent, or 0 within `ticks`.
  int TicksUntilSent(int ticks) {
    // Ticks one at a time so the returned count is the exact tick of the send.
    for (int t = 1; t <= ticks; ++t) {
      h.Tick10ms();
      if (!h.Sent({1, 0, 8}).empty()) return t;
    }
    return 0;
  }
  BlockHarness h;
  CLogic_GUI_Control_DIG_ENTPRELLUNG* block = nullptr;
};

TEST(DebounceBlock, TimeIsCorrectedAndCountedInTicks) {
  struct Case {
    const char* time;
    double corrected;
    int tick;
  };
  // Times round up to whole 10 ms ticks, so 25 ms waits 3; 0 and negative times become 10 ms, one
  // tick.
  for (const Case& c : {Case{"#50", 50, 5}, Case{"#25", 25, 3}, Case{"#0", 10, 1}, Case{"#-20", 10, 1}}) {
    SCOPED_TRACE(c.time);
    Debounce d(c.time);
    d.h.Start();
    EXPECT_DOUBLE_EQ(d.block->Record().ValueIn[1], c.corrected);
    d.h.Tick10ms(10);  // the start value goes out once
    d.h.ClearSent();
    d.block->Record().ValueIn[0] = 1;  // a change seen by the next tick
    EXPECT_EQ(d.TicksUntilSent(10), c.tick);
    EXPECT_EQ(d.h.Sent({1, 0, 8}), std::vector<double>{1});
  }
}

TEST(DebounceBlock, StartValueFollowsOneDebounceTimeAfterStart) {
  Debounce d("#30");
  d.h.Start();
  EXPECT_EQ(d.TicksUntilSent(10), 3);  // forced, although out0 already holds 0
  EXPECT_EQ(d.h.Sent({1, 0, 8}), std::vector<double>{0});
}

TEST(DebounceBlock, TogglingFasterThanTheTimeNeverPasses) {
  Debounce d("#50");
  d.h.Start();
  d.h.Tick10ms(10);
  d.h.ClearSent();
  double v = 0;
  for (int i = 0; i < 10; ++i) {
    v = 1 - v;
    d.h.Write({1, 0, 1}, v, EIS_5);
    // Writes 3 ticks apart never let the 5-tick time run out, so nothing passes while toggling.
    d.h.Tick10ms(3);
  }
  EXPECT_TRUE(d.h.Sent({1, 0, 8}).empty());
  EXPECT_EQ(d.TicksUntilSent(10), 2);  // 3 of the 5 ticks have already passed
  EXPECT_EQ(d.h.Sent({1, 0, 8}), std::vector<double>{v});
}

TEST(DebounceBlock, RepeatedTelegramRestartsOnlyOnTheWriteAddress) {
  struct Case {
    Ga address;
    int tick;
  };
  // Waiting 30 ms; 20 ms in, the same value again.
  for (const Case& c : {Case{{1, 0, 1}, 3}, Case{{1, 0, 5}, 1}}) {
    // Names the case by the address's last part: 1 for the write address, 5 for the listen
    // address.
    SCOPED_TRACE(static_cast<int>(c.address.sub));
    Debounce d("#30");
    d.h.Start();
    d.h.Tick10ms(5);
    d.h.ClearSent();
    d.h.Write({1, 0, 1}, 1, EIS_5);
    d.h.Tick10ms(2);
    // A repeat on the write address starts the 3 ticks again; on the listen address it leaves the
    // running time, so only 1 tick of the 30 ms remains.
    d.h.Write(c.address, 1, EIS_5);
    EXPECT_EQ(d.TicksUntilSent(10), c.tick);
  }
}

}  // namespace
