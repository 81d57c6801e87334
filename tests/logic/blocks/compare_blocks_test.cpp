// Comparators: the relations with hysteresis, set/reset conditions and sums,
// the output step (forced on a flip, silent without an off value), the
// window comparator's bands and output sequence, and the limit switches.
#include "logic/blocks/compare_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

constexpr int kCmp1 = 2, kCmp2 = 19, kCmp0 = 30, kCmpWin = 31, kLimitOn = 49, kLimitOff = 50;

// Each row evaluates a fresh block once. The inputs and the previous state go straight into the
// record, and DoVKE runs without Start, so no ticks or telegrams take part.
TEST(CompareBlock, Relations) {
  struct Row {
    int typ;
    int logic;
    std::vector<double> in;
    double h;
    uint8_t before, after;
  };
  // Trace for CMP_0 with TypLogic 1, y 20 and h 0.5: 20.4 leaves either state as it was, and 20.5
  // reaches y + h and switches on. 19.6 keeps 1, and 19.4, below 19.5, switches off.
  const Row rows[] = {
      // CMP_0: x = in0, y = in1, hysteresis Param_0.
      {kCmp0, 0, {1, 1}, 0, 0, 1},
      {kCmp0, 0, {1, 2}, 0, 1, 0},
      {kCmp0, 1, {20.4, 20}, 0.5, 0, 0},
      {kCmp0, 1, {20.4, 20}, 0.5, 1, 1},
      {kCmp0, 1, {20.5, 20}, 0.5, 0, 1},
      {kCmp0, 1, {19.6, 20}, 0.5, 1, 1},
      {kCmp0, 1, {19.4, 20}, 0.5, 1, 0},
      {kCmp0, 1, {20, 20}, -1, 1, 0},  // negative h: both tests hold, off wins
      {kCmp0, 2, {20.5, 20}, 0.5, 0, 0},
      {kCmp0, 2, {20.6, 20}, 0.5, 0, 1},
      {kCmp0, 2, {19.5, 20}, 0.5, 1, 0},
      {kCmp0, 3, {19.5, 20}, 0.5, 0, 1},
      {kCmp0, 3, {20.5, 20}, 0.5, 1, 1},
      {kCmp0, 3, {20.6, 20}, 0.5, 1, 0},
      {kCmp0, 4, {19.5, 20}, 0.5, 0, 0},
      {kCmp0, 4, {19.4, 20}, 0.5, 0, 1},
      {kCmp0, 4, {20.5, 20}, 0.5, 1, 0},
      {kCmp0, 5, {1, 2}, 0, 0, 1},
      {kCmp0, 5, {2, 2}, 0, 1, 0},
      {kCmp0, 6, {5, 1}, 0, 1, 1},
      {kCmp0, 6, {1, 1}, 0, 0, 0},
      // CMP_1: a = in0 + in1 against b = in2 + in3, or the pairs themselves.
      {kCmp1, 0, {1, 2, 2, 1}, 0, 0, 1},
      {kCmp1, 1, {1, 2, 2, 1}, 0, 0, 1},
      {kCmp1, 2, {1, 2, 2, 1}, 0, 1, 0},
      {kCmp1, 3, {1, 2, 2, 1}, 0, 0, 1},
      {kCmp1, 4, {1, 1, 2, 1}, 0, 0, 1},
      {kCmp1, 5, {1, 2, 0, 0}, 0, 0, 1},
      {kCmp1, 5, {1, 2, 3, 2}, 0, 1, 0},  // set and reset together: reset wins
      {kCmp1, 5, {2, 1, 0, 0}, 0, 1, 1},  // neither: unchanged
      {kCmp1, 6, {2, 1, 1, 2}, 0, 0, 1},
      {kCmp1, 6, {2, 1, 2, 1}, 0, 1, 0},
      {kCmp1, 7, {2, 1, 2, 1}, 0, 0, 1},
      {kCmp1, 8, {1, 2, 2, 1}, 0, 0, 1},
      {kCmp1, 8, {1, 2, 1, 2}, 0, 1, 0},
      {kCmp1, 9, {2, 1, 1, 2}, 0, 0, 1},
      {kCmp1, 10, {1, 2, 1, 2}, 0, 0, 1},
      {kCmp1, 11, {2, 1, 0, 0}, 0, 0, 1},
      {kCmp1, 11, {2, 1, 1, 2}, 0, 1, 0},
      {kCmp1, 11, {1, 2, 0, 0}, 0, 1, 1},
      {kCmp1, 12, {1, 1, 1, 1}, 0, 1, 1},
      // CMP_2: set by the first two sums, reset by the last two; between them it holds.
      {kCmp2, 0, {1, 1, 2, 1, 0, 0, 0, 0}, 0, 0, 1},
      {kCmp2, 0, {0, 0, 0, 0, 2, 1, 1, 1}, 0, 1, 0},
      {kCmp2, 0, {1, 1, 2, 1, 2, 1, 1, 1}, 0, 0, 0},
      {kCmp2, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1, 1},
      {kCmp2, 1, {2, 1, 1, 1, 0, 0, 0, 0}, 0, 0, 1},
      {kCmp2, 1, {0, 0, 0, 0, 1, 1, 2, 1}, 0, 1, 0},
      {kCmp2, 2, {2, 1, 1, 1, 0, 0, 0, 0}, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "Typ " << r.typ << " TypLogic " << r.logic << " before " << int(r.before)
                                    << " in0 " << r.in[0]);
    BlockHarness h;
    // On value 1 and off value 0 make ValueOut[0] equal the new state, so the row's after value
    // checks both.
    CLogic_GUI_Control& block = h.Add(Rec(r.typ).Logic(r.logic).Param(0, r.h).OnOff(1, 0));
    LogicBlockData& rec = block.Record();
    for (std::size_t i = 0; i < r.in.size(); ++i) rec.ValueIn[i] = r.in[i];
    rec.StateByte = r.before;
    block.DoVKE();
    EXPECT_EQ(rec.StateByte, r.after);
    EXPECT_EQ(rec.ValueOut[0], r.after);
  }
}

TEST(CompareBlock, OutputStepAndLimitSwitches) {
  // In the first case in1 holds y = 20 and in0 moves through the band around it. Only 20.5 and
  // 19.4 change the state, so only those two steps send.
  const StepCase cases[] = {
      {"CMP_0 greater or equal, y 20, h 0.5", Wired(kCmp0, 2, 1).Logic(1).Param(0, 0.5).OnOff(1, 0),
       {},
       {{1, 20, {}}, {0, 20.4, {}}, {0, 20.5, {{0, 1}}}, {0, 19.6, {}}, {0, 19.4, {{0, 0}}}}},
      {"CMP_0 without an off value: state 0 sends nothing and keeps the on value",
       Wired(kCmp0, 2, 1).OnOff(7, 3).UseOnOff(1, 0),
       {{0, 7}},
       {{0, 1, {}, 7.0}, {0, 0, {{0, 7}}}, {0, 2, {}, 7.0}}},
      {"CMP_0 with equal on and off values still sends every flip", Wired(kCmp0, 2, 1).Logic(5).OnOff(5, 5),
       {{0, 5}},
       {{0, 1, {{0, 5}}}, {0, 2, {}}, {0, 0, {{0, 5}}}, {1, 0, {}}}},
      {"CMP_1 sum equal, at start and after", Wired(kCmp1, 4, 1).OnOff(1, 0),
       {{0, 1}},
       {{0, 1, {{0, 0}}}, {3, 1, {{0, 1}}}}},
      {"limit switch on: on at or below in1, off at or above in2, off without enable",
       Wired(kLimitOn, 4, 1).OnOff(1, 0),
       {},
       {{1, 18, {}}, {2, 22, {}}, {3, 1, {{0, 1}}}, {0, 20, {}}, {0, 22, {{0, 0}}}, {0, 20, {}}, {0, 17, {{0, 1}}},
        {3, 0, {{0, 0}}}}},
      {"limit switch on: both tests hold, off wins", Wired(kLimitOn, 4, 1).OnOff(1, 0),
       {},
       {{3, 1, {}}, {1, 25, {}}, {2, 20, {{0, 1}}}, {0, 22, {{0, 0}}}}},
      {"limit switch off: on at or above in1, off at or below in2", Wired(kLimitOff, 4, 1).OnOff(1, 0),
       {},
       {{1, 22, {}}, {2, 18, {}}, {3, 1, {}}, {0, 23, {{0, 1}}}, {0, 20, {}}, {0, 18, {{0, 0}}}}},
  };
  // In the second limit-switch case in2 is still 0 while in0 is 0 and in1 is 25, so both tests
  // hold and off wins with nothing sent. Setting in2 to 20 leaves only the on test, and in0 = 22
  // makes both hold again, which sends off.
  RunStepCases(cases);
}

// Band boundaries 0, 10, ..., 70 go into Param_0 to Param_7, with on value 1 and off value 0.
Rec Window() {
  Rec rec = Wired(kCmpWin, 1, 8).OnOff(1, 0).Param(10, 1);
  for (int b = 0; b < 8; ++b) rec.Param(b, 10 * b);
  return rec;
}

// Band 8 stands for no band. With boundaries every 10, 11 gives band 1 and 8.9 band 0, but 9 and
// 10.5, close to 10, give 8. So do 70.5 near 70 and -5 below the first boundary. Param_9 is added
// to the input, so 5 with offset 6 lands in band 1, like 11.
TEST(CompareBlock, WindowBands) {
  struct Row {
    double in0, offset;
    int band;
  };
  for (const Row& r : {Row{10.5, 0, 8}, Row{11, 0, 1}, Row{8.9, 0, 0}, Row{9, 0, 8}, Row{71, 0, 7}, Row{70.5, 0, 8},
                       Row{-5, 0, 8}, Row{5, 6, 1}, Row{1, 0, 0}}) {
    SCOPED_TRACE(r.in0);
    BlockHarness h;
    auto& win = h.AddAs<CLogic_GUI_Control_CMP_WIN>(Window().Param(9, r.offset));
    win.Record().ValueIn[0] = r.in0;
    win.DoVKE();
    EXPECT_EQ(win.Band, r.band);
    EXPECT_TRUE(h.Host().Telegrams().empty());  // the evaluation sends nothing
  }
}

// A band change goes out over two ticks: the first sends every output off, and the next sends on
// for the new band's output. Ticks in between and after send nothing.
TEST(CompareBlock, WindowSwitchesOverInOneSecondSteps) {
  BlockHarness h;
  auto& win = h.AddAs<CLogic_GUI_Control_CMP_WIN>(Window());
  const Sends all_off = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}};
  h.Start();
  // Start finds band 8, no band, so after the first tick's off step no output goes on.
  EXPECT_EQ(win.Band, 8);
  h.Tick1s();  // the first tick runs the sequence for the band found at start
  EXPECT_EQ(TakeSent(h), all_off);
  h.Tick1s(3);
  EXPECT_EQ(TakeSent(h), Sends{});

  h.Write(InAddr(0), 25, EIS_9);
  // Writing the input sends nothing by itself; the sequence starts on the next tick.
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Tick1s();
  EXPECT_EQ(TakeSent(h), all_off);
  h.Tick1s();
  EXPECT_EQ(TakeSent(h), (Sends{{2, 1}}));
  h.Tick1s(2);
  EXPECT_EQ(TakeSent(h), Sends{});

  // From band 2 to 5; a change during the sequence waits for its end.
  h.Write(InAddr(0), 55, EIS_9);
  h.Tick1s();
  EXPECT_EQ(TakeSent(h), all_off);
  // The input moves to band 3 after the off step for band 5 has gone out.
  h.Write(InAddr(0), 35, EIS_9);
  h.Tick1s();
  // The on step uses the band found now, so output 3, not output 5, goes on.
  EXPECT_EQ(TakeSent(h), (Sends{{3, 1}}));
  h.Tick1s();
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Tick1s();  // last band was 5: once more, for band 3
  EXPECT_EQ(TakeSent(h), all_off);
  h.Tick1s();
  EXPECT_EQ(TakeSent(h), (Sends{{3, 1}}));
}

}  // namespace
