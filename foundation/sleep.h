// The one way a thread of this program pauses. Every wait is relative (a
// poll() time-out or a count of naps), never an absolute deadline on the
// monotonic clock: test runs under libfaketime break absolute monotonic
// clock_nanosleep.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/clock.h"

namespace qv {

// How long one nap of sleep_until_stopped lasts on a clock other than the
// system's (a test's, which moves in the steps it is asked to sleep).
inline constexpr int kSleepStepMs = 10;

// Pauses the calling thread for ms milliseconds (nothing for ms <= 0).
void sleep_ms(int ms);

// Ends at once every sleep_until_stopped that watches `stop`. Whoever sets a
// flag that such a sleep watches calls it right after setting the flag.
void wake_stopped_sleepers(const void* stop);

namespace detail {
// One sleep_until_stopped, known to wake_stopped_sleepers while it lasts.
class StopSleep {
 public:
  explicit StopSleep(const void* stop);
  ~StopSleep();
  StopSleep(const StopSleep&) = delete;
  StopSleep& operator=(const StopSleep&) = delete;
  // Until woken, or until ms milliseconds have passed.
  void Wait(int ms);

 private:
  const void* m_stop;
};
}  // namespace detail

// Pauses for ms milliseconds, and returns as soon as `stop` is set and
// wake_stopped_sleepers(&stop) called. True when it returned because of the
// stop.
template <typename Flag>
bool sleep_until_stopped(int ms, const std::atomic<Flag>& stop) {
  // Known to the waker before the flag is read: a stop set after this read
  // wakes the wait below.
  detail::StopSleep sleep(&stop);
  const int64_t start = get_mono_ms();
  for (;;) {
    if (stop.load()) return true;
    const int64_t left = ms - (get_mono_ms() - start);
    if (left <= 0) return false;
    sleep.Wait(static_cast<int>(left));
  }
}

// The same pause taken on a daemon's clock (its host's), so that a test's
// clock runs through a module's long waits at once; on such a clock it naps
// in steps of kSleepStepMs and looks at the flag between them.
template <typename Flag>
bool sleep_until_stopped(const CClock& clock, int ms, const std::atomic<Flag>& stop) {
  if (&clock == &System_Clock()) return sleep_until_stopped(ms, stop);
  for (int slept = 0; slept < ms; slept += kSleepStepMs) {
    if (stop.load()) return true;
    clock.SleepMs(static_cast<uint32_t>(ms - slept < kSleepStepMs ? ms - slept : kSleepStepMs));
  }
  return static_cast<bool>(stop.load());
}

}  // namespace qv
