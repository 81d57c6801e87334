// The slow pulse whose duty follows a percentage, as the PID block's pulse
// output and the heating-circuit valve's position pulse use it: on for
// `percent` of the period, off for the rest. The phase changes when its
// count has run out; at that moment (and only then) 100 % or more forces the
// output on and 0 % or less forces it off. The off-time is what is left of
// the period and never less than 0, so a percentage above 100 cannot wrap it
// to some 65,000 s.
#pragma once

#include <cstdint>

#include "foundation/saturate.h"
#include "foundation/saturate_arith.h"

// One second of the pulse: `count` holds the seconds left in the phase,
// `state` the output (non-zero: on).
template <class Count, class State>
void DutyPulse_Step(Count& count, State& state, double period, double percent) {
  const uint16_t on = qv::saturate_cast<uint16_t>(period / 100.0 * percent);
  const uint16_t off = qv::sat_sub(qv::saturate_cast<uint16_t>(period), on);
  if (count != 0) --count;
  if (count > 0) return;
  if (state != 0) {
    count = off;
    state = 0;
  } else {
    count = on;
    state = 1;
  }
  if (percent >= 100.0) state = 1;
  if (percent <= 0.0) state = 0;
}
