// A scheme block on the bus and its scenario tables: the inputs a row
// writes go in just before the row's 1 s tick, and the outputs it names are
// checked after that tick, in the block and in what the block sent. Inputs
// lie on 1/0/i and outputs on 1/1/i as IEEE floats, unless a test makes an
// output a switch (EIS 1) or a unit without a type.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/eis_codec.h"
#include "logic/building/scheme_block.h"
#include "tests/logic/building/bus_block.h"

namespace logic_test {

inline constexpr int kTypScheme = 15;

using Values = std::vector<std::pair<int, double>>;

struct Row {
  int tick;    // counted from 1 after the start
  Values in;   // written before this tick
  Values out;  // expected after it
};

struct Scheme : BusBlock {
  explicit Scheme(int typ_logic) : BusBlock(kTypScheme, 16, 16) { rec.Logic(typ_logic); }

  Scheme& Switching(int i) { return OutputType(i, EIS_1); }
  Scheme& OutputType(int i, uint8_t eis) {
    rec.Out(i, ("out" + std::to_string(i)).c_str(), OutAddr(i), eis);
    return *this;
  }
  Scheme& Param(int i, double v) {
    rec.Param(i, v);
    return *this;
  }

  CLogic_GUI_Control_SCHEMA& Start() {
    scheme = &static_cast<CLogic_GUI_Control_SCHEMA&>(Build());
    return *scheme;
  }

  void Play(const std::vector<Row>& rows) {
    if (scheme == nullptr) Start();
    for (const Row& r : rows) {
      ASSERT_GT(r.tick, ticks) << "rows go in tick order";
      h.Tick1s(r.tick - 1 - ticks);
      for (const auto& in : r.in) Set(in.first, in.second);
      h.Tick1s();
      ticks = r.tick;
      for (const auto& out : r.out) {
        EXPECT_DOUBLE_EQ(Out(out.first), out.second) << "A" << out.first << " after tick " << r.tick;
        const std::vector<double> sent = Sent(out.first);
        if (!sent.empty()) {
          EXPECT_DOUBLE_EQ(sent.back(), OnBus(out.first, out.second))
              << "A" << out.first << " on the bus after tick " << r.tick;
        }
      }
    }
  }

  // v as output k's unit carries it.
  double OnBus(int k, double v) const {
    const unsigned eis = rec.Get().EibUnitOut[k].Eis_Typ;
    uint8_t data[kEisDataSize];
    eis_encode(eis, data, v);
    return eis_decode(eis, data, 0);
  }

  CLogic_GUI_Control_SCHEMA* scheme = nullptr;
  int ticks = 0;
};

}  // namespace logic_test
