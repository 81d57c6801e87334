// The 10 ms and 100 ms passes walk only the blocks whose class has work in
// them: for a graph of one block of every class of the program, driven
// through the same telegrams and seconds of ticks, the walk over the blocks
// with tick work sends the same telegrams and block states as the walk over
// every block. And a class's tick work is read off its declarations, those
// of a class between it and the base included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "logic/engine/logic_factory.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

struct Plain : CLogic_GUI_Control {};
struct Every100 : CLogic_GUI_Control {
  void OnTimer_100ms() override {}
};
struct Inherits100Adds10 : Every100 {
  void OnTimer_10ms() override {}
};
static_assert(LogicBlock_Tick_Work<Plain>() == 0);
static_assert(LogicBlock_Tick_Work<Every100>() == kLogicTick100ms);
static_assert(LogicBlock_Tick_Work<Inherits100Adds10>() == (kLogicTick10ms | kLogicTick100ms));

struct TickOutcome {
  std::vector<std::vector<uint8_t>> telegrams;
  std::vector<std::vector<uint8_t>> messages;
  std::size_t blocks = 0, with_10ms = 0, with_100ms = 0;
};

Ga in_addr(int block, int k) { return {2, static_cast<uint8_t>(k), static_cast<uint8_t>(block)}; }
Ga out_addr(int block, int k) { return {3, static_cast<uint8_t>(k), static_cast<uint8_t>(block)}; }
constexpr uint8_t kEis[4] = {EIS_1, EIS_1, EIS_9, EIS_5};

TickOutcome RunEveryClass(bool filtered) {
  TickOutcome o;
  BlockHarness h;
  h.List().SetIndexed(filtered);
  h.Host().SetDebug(true);
  h.SetTime(2026, 6, 15, 11, 59, 58);
  int n = 0;
  for (int typ = 0; typ <= kLogicTypMax; ++typ) {
    if (!h.Factory().Has(typ)) continue;
    char name[16];
    std::snprintf(name, sizeof name, "b%d", n);
    Rec rec(typ);
    rec.Name(name).Param(0, 1).Param(1, 2).Param(2, 0.5).Param(3, 3).OnOff(1, 0);
    for (int k = 0; k < 4; ++k) {
      char in[16], out[16];
      std::snprintf(in, sizeof in, "i%d_%d", n, k);
      std::snprintf(out, sizeof out, "o%d_%d", n, k);
      rec.In(k, in, in_addr(n, k), kEis[k]).Out(k, out, out_addr(n, k), kEis[k]);
    }
    if (n % 3 == 0) rec.Zykl(2);
    h.Add(rec);
    ++n;
  }
  h.Start();
  const auto write_all = [&](int k, double v) {
    for (int b = 0; b < n; ++b) h.Write(in_addr(b, k), v, kEis[k]);
  };
  write_all(0, 1);
  write_all(1, 1);
  h.Run(250);
  write_all(0, 0);
  write_all(2, 20.5);
  h.Run(1500);
  write_all(1, 0);
  write_all(3, 3);
  h.Run(300);
  write_all(0, 1);
  h.Run(4000);

  for (const TelegramRecord& t : h.Host().Telegrams()) {
    uint8_t wire[kTelegramSize];
    telegram_to_wire(t, wire);
    o.telegrams.emplace_back(wire, wire + sizeof wire);
  }
  for (const RecordingHost::Message& m : h.Host().Messages()) o.messages.push_back(m.payload);
  o.blocks = h.List().Size();
  o.with_10ms = h.List().Blocks_With_Tick(kLogicTick10ms);
  o.with_100ms = h.List().Blocks_With_Tick(kLogicTick100ms);
  return o;
}

TEST(LogicTicks, WalkOverBlocksWithTickWorkMatchesTheWalkOverEveryBlock) {
  const TickOutcome every = RunEveryClass(false);
  const TickOutcome filtered = RunEveryClass(true);
  EXPECT_EQ(filtered.telegrams, every.telegrams);
  EXPECT_EQ(filtered.messages, every.messages);
  // What the comparison covers: blocks that sent, and blocks of both kinds.
  EXPECT_GT(every.telegrams.size(), every.blocks);
  EXPECT_GT(filtered.with_10ms + filtered.with_100ms, 0u);
  EXPECT_LT(filtered.with_10ms, filtered.blocks);
  EXPECT_LT(filtered.with_100ms, filtered.blocks);
}

// Blocks made by a test itself (not through the factory) tick in every pass.
TEST(LogicTicks, BlockNotMadeByTheFactoryGetsEveryPass) {
  BlockHarness h;
  h.Add(std::make_unique<Plain>(), Rec(0));
  EXPECT_EQ(h.List().Blocks_With_Tick(kLogicTick10ms), 1u);
  EXPECT_EQ(h.List().Blocks_With_Tick(kLogicTick100ms), 1u);
  h.Add(Rec(0));  // the AND gate, through the factory: no tick work
  EXPECT_EQ(h.List().Blocks_With_Tick(kLogicTick10ms), 1u);
}

}  // namespace
