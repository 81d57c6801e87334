// One block of the block harness whose inputs and outputs lie on the bus as
// IEEE floats: input i on 1/0/i, output i on 1/1/i (unit names "in<i>" and
// "out<i>"). Tests adjust `rec` (constants, parameters, other units) before
// Build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

namespace logic_test {

inline Ga InAddr(int i) { return {1, 0, static_cast<uint8_t>(i)}; }
inline Ga OutAddr(int i) { return {1, 1, static_cast<uint8_t>(i)}; }

struct BusBlock {
  BusBlock(int typ, int inputs, int outputs) : rec(typ) {
    for (int i = 0; i < inputs; ++i) rec.In(i, ("in" + std::to_string(i)).c_str(), InAddr(i), EIS_9);
    for (int i = 0; i < outputs; ++i) rec.Out(i, ("out" + std::to_string(i)).c_str(), OutAddr(i), EIS_9);
  }
  CLogic_GUI_Control& Build() {
    CLogic_GUI_Control& b = h.Add(rec);
    block = &b;
    h.Start();
    return b;
  }
  void Set(int i, double v) { h.Write(InAddr(i), v, EIS_9); }
  double Out(int i) const { return block->Record().ValueOut[i]; }
  std::vector<double> Sent(int i) const { return h.Sent(OutAddr(i)); }

  Rec rec;
  BlockHarness h;
  const CLogic_GUI_Control* block = nullptr;
};

}  // namespace logic_test
