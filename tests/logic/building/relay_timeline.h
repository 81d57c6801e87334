// A record of when a block's two relay outputs changed, for the valve tests:
// runs the harness on the server's schedule and notes every change of
// A0 / A1 with its time. Both relays on at once fails the test.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "tests/logic/support/block_harness.h"

namespace logic_test {

struct Relays {
  int ms;
  int open, close;
  bool operator==(const Relays& o) const { return ms == o.ms && open == o.open && close == o.close; }
};

inline std::ostream& operator<<(std::ostream& os, const Relays& r) {
  return os << "{" << r.ms << " ms: " << r.open << r.close << "}";
}

class RelayTimeline {
 public:
  RelayTimeline(BlockHarness& h, const CLogic_GUI_Control*& block) : m_h(h), m_block(block) {}

  // Runs `ms` in 10 ms steps; times count from the timeline's start.
  std::vector<Relays> Run(int ms) {
    std::vector<Relays> out;
    for (int t = 0; t < ms; t += 10) {
      m_h.Run(10);
      m_now += 10;
      const int open = m_block->Record().ValueOut[0] != 0.0;
      const int close = m_block->Record().ValueOut[1] != 0.0;
      EXPECT_FALSE(open && close) << "both relays on at " << m_now << " ms";
      if (open != m_open || close != m_close) out.push_back({m_now, open, close});
      m_open = open;
      m_close = close;
    }
    return out;
  }
  int Now() const { return m_now; }

 private:
  BlockHarness& m_h;
  const CLogic_GUI_Control*& m_block;
  int m_now = 0;
  int m_open = 0, m_close = 0;
};

}  // namespace logic_test
