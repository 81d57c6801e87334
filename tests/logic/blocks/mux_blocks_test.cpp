// Multiplexers and converters: the value conversions as tables of inputs to
// outputs (parameter counts beyond the 16 slots and values beyond the
// integer range included), the trigger pulse and the start values.
#include "logic/blocks/mux_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

// Block type numbers as Rec takes them; each row and case below picks its block by one of these.
constexpr int kInit = 8, kTrigger = 39, kDemux = 41, kMux = 43, kPack = 90, kUnpack = 91;
constexpr double kMuxNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKeep = 99;  // every output holds this before the evaluation

// Each row builds its own harness and calls DoVKE once without Start, so only the evaluation is
// checked: inputs go straight into ValueIn, and no send or tick takes part.
TEST(ConverterBlock, Conversions) {
  struct Row {
    const char* what;
    int typ;
    int logic;
    double p0, p1;
    std::vector<double> in;
    std::vector<double> out;  // out0 .. ; the rest must be untouched (DEMUX, MUX: 0)
  };
  // Worked examples from the rows: demux bits of 5 (binary 101) set out0 and out2. The mux mask of
  // in1 and in3 is 2 + 8 = 10. The highest set input, 3, plus Param_0 5 gives the mux index 8.
  // Bytes 1 and 2 pack to 1 * 256 + 2 = 258, and 0x1234 unpacks low byte first to 0x34, 0x12.
  const Row rows[] = {
      {"demux one-hot", kDemux, 0, 0, 0, {3}, {0, 0, 1, 0, 0, 0, 0, 0}},
      {"demux one-hot 0", kDemux, 0, 0, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"demux one-hot 9", kDemux, 0, 0, 0, {9}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"demux one-hot offset", kDemux, 0, -1, 0, {4}, {0, 0, 1, 0, 0, 0, 0, 0}},
      {"demux bar", kDemux, 1, 0, 0, {3.9}, {1, 1, 1, 0, 0, 0, 0, 0}},
      {"demux bar negative", kDemux, 1, 0, 0, {-3}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"demux bar beyond 8", kDemux, 1, 0, 0, {12}, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"demux bits", kDemux, 2, 0, 0, {5}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"demux bits negative", kDemux, 2, 0, 0, {-1}, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"demux bits huge saturates", kDemux, 2, 0, 0, {1e300}, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"demux NaN", kDemux, 2, 0, 0, {kMuxNaN}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"demux other mode", kDemux, 3, 0, 0, {3}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"mux index: in0 alone", kMux, 0, 0, 0, {1}, {0, 0}},
      {"mux index: nothing", kMux, 0, 0, 0, {}, {0, 0}},
      {"mux index from 1: in0 alone", kMux, 1, 0, 0, {1}, {1, 0}},
      {"mux index from 1: nothing", kMux, 1, 0, 0, {}, {0, 0}},
      {"mux index: highest", kMux, 0, 5, 0, {0, 1, 0, 1}, {8, 0}},
      {"mux mask", kMux, 2, 0, 0, {0, 1, 0, 1}, {10, 0}},
      {"mux mask ignores in8", kMux, 2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0}},
      {"mux other mode", kMux, 3, 2, 0, {1}, {2, 0}},
      {"pack bits", kPack, 0, 0, 3, {1, 0, 1, 1}, {5, kKeep}},
      {"pack bits: N beyond 16, beyond in7 nothing", kPack, 0, 0, 40, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {255, kKeep}},
      {"pack two bytes", kPack, 1, 0, 0, {1, 2}, {258, kKeep}},
      {"pack two bytes modulo 65536", kPack, 1, 0, 0, {257, 3}, {259, kKeep}},
      {"pack two bytes: in1 not masked", kPack, 1, 0, 0, {1, 300}, {300, kKeep}},
      {"pack two bytes: negative is 0", kPack, 1, 0, 0, {-1, 7}, {7, kKeep}},
      {"pack N bytes", kPack, 2, 0, 2, {1, 2}, {513, kKeep}},
      {"pack N bytes: fifth falls off", kPack, 2, 0, 5, {1, 1, 1, 1, 1}, {16843009, kKeep}},
      {"pack N bytes: masked, huge saturates", kPack, 2, 0, 2, {258, 1e300}, {65282, kKeep}},
      {"pack other mode", kPack, 3, 0, 2, {1}, {kKeep, kKeep}},
      {"unpack bits", kUnpack, 0, 0, 3, {5}, {1, 0, 1, kKeep}},
      {"unpack bits beyond out7 are 0", kUnpack, 0, 0, 10, {511}, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, kKeep}},
      {"unpack two bytes", kUnpack, 1, 0, 2, {0x1234}, {0x34, 0x12, kKeep}},
      {"unpack two bytes, N 1", kUnpack, 1, 0, 1, {0x1234}, {0x34, kKeep}},
      {"unpack N bytes", kUnpack, 2, 0, 2, {513}, {1, 2, kKeep}},
      {"unpack N bytes: fifth on are 0", kUnpack, 2, 0, 6, {4294967295.0}, {255, 255, 255, 255, 0, 0, kKeep}},
      {"unpack offset", kUnpack, 2, 2, 1, {3}, {5, kKeep}},
      {"unpack negative is 0", kUnpack, 2, 0, 2, {-7}, {0, 0, kKeep}},
      {"unpack N beyond 16", kUnpack, 2, 0, 1e9, {513}, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"unpack NaN", kUnpack, 1, 0, 2, {kMuxNaN}, {0, 0, kKeep}},
      {"unpack other mode", kUnpack, 3, 0, 2, {5}, {kKeep, kKeep}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BlockHarness h;
    CLogic_GUI_Control& block = h.Add(Rec(r.typ).Logic(r.logic).Param(0, r.p0).Param(1, r.p1));
    LogicBlockData& rec = block.Record();
    for (std::size_t i = 0; i < r.in.size(); ++i) rec.ValueIn[i] = r.in[i];
    // Presetting every output to kKeep lets a row tell an output the evaluation wrote from one it
    // left alone.
    for (double& out : rec.ValueOut) out = kKeep;
    block.DoVKE();
    // DEMUX and MUX rows expect every output past the listed ones to be 0, while other types
    // expect kKeep there. In the pack bits row, out0 must be 5 and out1 to out15 must still hold
    // 99.
    const bool clears = r.typ == kDemux || r.typ == kMux;
    for (int i = 0; i < kLogicSlots; ++i) {
      const double want = i < static_cast<int>(r.out.size()) ? r.out[i] : (clears ? 0 : kKeep);
      EXPECT_EQ(rec.ValueOut[i], want) << "out" << i;
    }
  }
}

TEST(ConverterBlock, SendsChangedOutputsAndMuxFollowsTheSecondTick) {
  BlockHarness h;
  // Mux in mask mode, so a non-zero in3 alone gives bit 3, the value 8 sent on output 0.
  CLogic_GUI_Control& mux = h.Add(Wired(kMux, 8, 1).Logic(2));
  h.Start();
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Write(InAddr(3), 1, EIS_9);
  EXPECT_EQ(TakeSent(h), (Sends{{0, 8}}));
  h.Write(InAddr(3), 2, EIS_9);  // still non-zero: no change, nothing sent
  EXPECT_EQ(TakeSent(h), Sends{});
  // Setting ValueIn bypasses Write, so nothing is evaluated until the one-second tick re-evaluates
  // and sends 8 + 1 = 9.
  mux.Record().ValueIn[0] = 1;  // a value that came without an evaluation
  h.Tick1s();
  EXPECT_EQ(TakeSent(h), (Sends{{0, 9}}));
}

TEST(ConverterBlock, UnpackWaitsForAnInputWhileDemuxStartsAtOnce) {
  BlockHarness h;
  // With the constant 513 and Param_1 2 the unpack would give 1 and 2, yet the test expects
  // nothing from it at start, while the demux sends its one-hot out0 of 1 at once.
  h.Add(Wired(kUnpack, 1, 2).Logic(2).Param(1, 2).InConst(0, 513));
  h.Add(Rec(kDemux).InConst(0, 1).Out(0, "d0", {1, 3, 0}, EIS_9));
  h.Start();
  EXPECT_EQ(h.Sent({1, 3, 0}), std::vector<double>{1});
  EXPECT_EQ(TakeSent(h), Sends{});
}

TEST(TriggerBlock, PulsesOnEdgeChangeOrTelegram) {
  struct Case {
    int logic;
    std::vector<std::pair<double, bool>> writes;  // value, whether it gives a pulse
  };
  // From the cases: mode 0 pulses when the input goes from 0 to non-zero, mode 1 when it goes from
  // non-zero to 0, mode 2 on any change of value, mode 3 on every write even of an equal value,
  // and mode 4 never.
  const Case cases[] = {
      {0, {{1, true}, {2, false}, {0, false}, {3, true}}},
      {1, {{1, false}, {0, true}, {0, false}}},
      {2, {{1, true}, {1, false}, {2, true}, {0, true}}},
      {3, {{1, true}, {1, true}, {0, true}, {0, true}}},
      {4, {{1, false}, {0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logic);
    BlockHarness h;
    h.Add(Wired(kTrigger, 1, 1).Logic(c.logic));
    h.Start();
    // Ticking and draining the sends first lets each case start with no start-up send pending.
    h.Tick10ms(20);
    TakeSent(h);
    for (const auto& [value, pulse] : c.writes) {
      SCOPED_TRACE(value);
      h.Write(InAddr(0), value, EIS_9);
      // Up on the first tick after the trigger, down on the tenth.
      h.Tick10ms();
      EXPECT_EQ(TakeSent(h), pulse ? (Sends{{0, 1}}) : Sends{});
      // Ticks two to nine send nothing, so the falling edge comes ten 10 ms ticks after the
      // trigger.
      h.Tick10ms(8);
      EXPECT_EQ(TakeSent(h), Sends{});
      h.Tick10ms();
      EXPECT_EQ(TakeSent(h), pulse ? (Sends{{0, 0}}) : Sends{});
    }
  }
}

TEST(TriggerBlock, ResponseTriggersReadDoesNotAndARetriggerLengthens) {
  BlockHarness h;
  h.Add(Wired(kTrigger, 1, 1).Logic(3));
  h.Start();
  // A read request is no trigger, even in mode 3.
  h.Write(InAddr(0), 1, EIS_9, CMD_READ);
  h.Tick10ms(10);
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Write(InAddr(0), 0, EIS_9, CMD_RESPONSE);
  h.Tick10ms(5);
  // This write, five ticks after the response, restarts the pulse. After nine more ticks only the
  // one rising edge has gone out, and the falling edge comes on the tenth tick after the
  // retrigger, fifteen after the first trigger.
  h.Write(InAddr(0), 0, EIS_9);
  h.Tick10ms(9);
  EXPECT_EQ(TakeSent(h), (Sends{{0, 1}}));
  h.Tick10ms();
  EXPECT_EQ(TakeSent(h), (Sends{{0, 0}}));
}

TEST(InitBlock, SendsTheStartValuesOnceForced) {
  {
    SCOPED_TRACE("constant: at create");
    BlockHarness h;
    Rec rec = Wired(kInit, 0, 2).InConst(0, 1);
    // Inverting out1 turns the constant 1 into the 0 that OnCreate sends there.
    rec.Get().InvertOutput[1] = 1;
    CLogic_GUI_Control& init = h.Add(rec);
    init.OnCreate();
    EXPECT_EQ(TakeSent(h), (Sends{{0, 1}, {1, 0}}));
    // Post-create sends nothing more, so constant start values go out once.
    init.OnPostCreate();
    EXPECT_EQ(TakeSent(h), Sends{});
  }
  {
    SCOPED_TRACE("bus input: at post-create, later values change nothing");
    BlockHarness h;
    CLogic_GUI_Control& init = h.Add(Wired(kInit, 1, 2));
    init.OnCreate();
    EXPECT_EQ(TakeSent(h), Sends{});
    init.Record().ValueIn[0] = 4;  // the start-up refresh
    init.OnPostCreate();
    EXPECT_EQ(TakeSent(h), (Sends{{0, 4}, {1, 4}}));
    // Once the start values are out, a new bus value neither sends nor changes out0.
    h.Write(InAddr(0), 5, EIS_9);
    EXPECT_EQ(TakeSent(h), Sends{});
    EXPECT_EQ(init.Record().ValueOut[0], 4);
  }
}

}  // namespace
