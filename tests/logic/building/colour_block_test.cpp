// Colour sequence block: stepping, fading and colours on demand.
#include "logic/building/colour_block.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypRgb = 13;
constexpr double kRed = 255 * 65536.0, kGreen = 255 * 256.0, kBlue = 255;
const Ga kRun{1, 5, 0}, kSelect{1, 5, 2}, kRedOut{6, 0, 0};

struct Rgb {
  Rgb(double hold, double fade, double period = 100) {
    rec.In(0, "run", kRun, EIS_1).InConst(1, hold).In(2, "select", kSelect, EIS_14).InConst(11, fade).Param(0, period);
    const double colours[8] = {kRed, kGreen, kBlue, kRed + kGreen, 0, kRed, kGreen, kBlue};
    for (int i = 0; i < 8; ++i) rec.InConst(3 + i, colours[i]);
    rec.Out(0, "r", kRedOut, EIS_6).Out(1, "g", {6, 0, 1}, EIS_6).Out(2, "b", {6, 0, 2}, EIS_6);
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  std::array<double, 3> Out() const {
    const double* o = block->Record().ValueOut;
    return {o[0], o[1], o[2]};
  }
  Rec rec{kTypRgb};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

using Colour = std::array<double, 3>;

TEST(ColourBlock, StepsThroughTheColoursEveryHoldTime) {
  Rgb c(5, 0);
  c.Build();
  c.h.Write(kRun, 1, EIS_1);
  c.h.Run(50);  // the first colour after in1 ticks
  EXPECT_EQ(c.Out(), (Colour{255, 0, 0}));
  c.h.Run(4990);
  EXPECT_EQ(c.Out(), (Colour{255, 0, 0}));
  c.h.Run(10);
  EXPECT_EQ(c.Out(), (Colour{0, 255, 0}));
  // 0..255 go out unscaled: the percent unit was turned into a byte.
  EXPECT_EQ(c.h.SentTo(kRedOut).back().eis_typ, EIS_14);
  EXPECT_EQ(c.h.Sent(kRedOut), (std::vector<double>{255, 0}));

  // A colour on demand, also while running; 0 and 9 change nothing.
  c.h.Write(kSelect, 4, EIS_14);
  EXPECT_EQ(c.Out(), (Colour{255, 255, 0}));
  c.h.Write(kSelect, 9, EIS_14);
  c.h.Write(kSelect, 0, EIS_14);
  EXPECT_EQ(c.Out(), (Colour{255, 255, 0}));

  // Stopping freezes the outputs.
  c.h.Write(kRun, 0, EIS_1);
  c.h.Run(20000);
  EXPECT_EQ(c.Out(), (Colour{255, 255, 0}));
}

TEST(ColourBlock, FadesInStepsOfTheFadePeriod) {
  Rgb c(10, 2);  // 2 s fade in 100 ms steps: 20 steps of 12.75
  c.Build();
  c.h.Write(kRun, 1, EIS_1);
  c.h.Run(100);  // the first colour is taken; the fade steps come on ticks 1, 11, 21, ...
  EXPECT_EQ(c.Out(), (Colour{0, 0, 0}));
  c.h.Run(10);
  EXPECT_EQ(c.Out(), (Colour{12.75, 0, 0}));
  c.h.Run(1800);
  EXPECT_EQ(c.Out(), (Colour{242.25, 0, 0}));
  c.h.Run(100);
  EXPECT_EQ(c.Out(), (Colour{255, 0, 0}));
  c.h.Run(5000);
  EXPECT_EQ(c.Out(), (Colour{255, 0, 0}));
}

TEST(ColourBlock, FadePeriodLimits) {
  for (auto [given, taken] : {std::pair{5.0, 10.0}, {1.0, 100.0}, {0.0, 100.0}, {250.0, 250.0}}) {
    Rgb c(1, 1, given);
    auto& b = c.Build();
    EXPECT_EQ(b.Record().Param[0], taken) << given;
  }
}

}  // namespace
