// The one way a thread of this program pauses. Every wait is relative (a
// count of short naps), never an absolute deadline on the monotonic clock:
// test runs under libfaketime break absolute monotonic clock_nanosleep.
#pragma once

#include <atomic>

#include "foundation/clock.h"

namespace qv {

// How long one nap of sleep_until_stopped lasts: a stop request is seen
// within this time.
inline constexpr int kSleepStepMs = 10;

// Pauses the calling thread for ms milliseconds (nothing for ms <= 0).
void sleep_ms(int ms);

// Pauses for about ms milliseconds in naps of kSleepStepMs, and returns as
// soon as `stop` is set. True when it returned because of the stop.
template <typename Flag>
bool sleep_until_stopped(int ms, const std::atomic<Flag>& stop) {
  for (int slept = 0; slept < ms; slept += kSleepStepMs) {
    if (stop.load()) return true;
    sleep_ms(ms - slept < kSleepStepMs ? ms - slept : kSleepStepMs);
  }
  return static_cast<bool>(stop.load());
}

// The same naps taken on a daemon's clock (its host's), so that a test's
// clock runs through a module's long waits at once.
template <typename Flag>
bool sleep_until_stopped(const CClock& clock, int ms, const std::atomic<Flag>& stop) {
  for (int slept = 0; slept < ms; slept += kSleepStepMs) {
    if (stop.load()) return true;
    clock.SleepMs(static_cast<uint32_t>(ms - slept < kSleepStepMs ? ms - slept : kSleepStepMs));
  }
  return static_cast<bool>(stop.load());
}

}  // namespace qv
