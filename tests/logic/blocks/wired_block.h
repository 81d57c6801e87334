// A block wired to bus units for the case tables of the block tests: in<i>
// on 1/0/i and out<i> on 1/1/i, all of one EIS type, and the telegrams the
// block sends read back as (output, value) pairs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

namespace logic_test {

inline Ga InAddr(int i) { return {1, 0, static_cast<uint8_t>(i)}; }
inline Ga OutAddr(int i) { return {1, 1, static_cast<uint8_t>(i)}; }
inline const Ga kLockAddr{1, 2, 0};

inline Rec Wired(int typ, int ins, int outs, uint8_t eis = EIS_9) {
  Rec rec(typ);
  for (int i = 0; i < ins; ++i) rec.In(i, ("in" + std::to_string(i)).c_str(), InAddr(i), eis);
  for (int i = 0; i < outs; ++i) rec.Out(i, ("out" + std::to_string(i)).c_str(), OutAddr(i), eis);
  return rec;
}

using Sends = std::vector<std::pair<int, double>>;  // (output, value), in order

// Every telegram the block sent to one of its outputs since the last call.
inline Sends TakeSent(BlockHarness& h) {
  Sends out;
  for (const TelegramRecord& t : h.Host().Telegrams()) {
    if (t.dst_addr[0] == 1 && t.dst_addr[1] == 1) out.emplace_back(t.dst_addr[2], eis_decode(t.eis_typ, t.data, 0));
  }
  h.ClearSent();
  return out;
}

// One write to an input (in -1: none) and what the block sends on it; with
// out0 set, the value out0 must hold afterwards, sent or not.
struct Step {
  int in;
  double value;
  Sends sent;
  std::optional<double> out0 = std::nullopt;
};

// 0: both release levels; 5403 or 5308: only a build at that level.
inline bool AtThisLevel(int release) { return release == 0 || (release == 5308) == qvtest::kRelease5308; }

// Starts the block and runs the steps, checking each.
inline void RunSteps(BlockHarness& h, CLogic_GUI_Control& block, const Sends& at_start, const std::vector<Step>& steps,
                     uint8_t eis = EIS_9) {
  h.Start();
  EXPECT_EQ(TakeSent(h), at_start) << "at start";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.in >= 0) h.Write(InAddr(s.in), s.value, eis);
    EXPECT_EQ(TakeSent(h), s.sent) << "step " << i;
    if (s.out0) {
      EXPECT_EQ(block.Record().ValueOut[0], *s.out0) << "step " << i;
    }
  }
}

// A block, what it sends at start, and steps; at one release level or both.
struct StepCase {
  const char* what;
  Rec rec;
  Sends at_start;
  std::vector<Step> steps;
  int release = 0;
};

template <std::size_t N>
void RunStepCases(const StepCase (&cases)[N]) {
  for (const StepCase& c : cases) {
    if (!AtThisLevel(c.release)) continue;
    SCOPED_TRACE(c.what);
    BlockHarness h;
    CLogic_GUI_Control& block = h.Add(c.rec);
    RunSteps(h, block, c.at_start, c.steps);
  }
}

}  // namespace logic_test
