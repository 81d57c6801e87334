// The one way a thread of this program pauses. Every wait is relative (a
// poll() time-out or a count of naps), never an absolute deadline on the
// monotonic clock: test runs under libfaketime break absolute monotonic
// clock_nanosleep.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/clock.h"
#include "foundation/wake_event.h"

namespace qv {

// How long one nap of the pauses below lasts on a clock other than the
// system's (a test's, which moves in the steps it is asked to sleep).
inline constexpr int kSleepStepMs = 10;

// Pauses the calling thread for ms milliseconds (nothing for ms <= 0): the
// system clock's SleepMs.
void sleep_ms(int ms);

// Ends at once every sleep_until and sleep_until_stopped that watches
// `stop`. Whoever sets a flag that such a sleep watches calls it right after
// setting the flag.
void wake_stopped_sleepers(const void* stop);

namespace detail {

// One sleep_until, known to wake_stopped_sleepers while it lasts.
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

// Until done() or ms milliseconds on the monotonic clock, blocking in
// wait(left) between looks: true when done() held.
template <typename Done, typename Wait>
bool wait_deadline(int ms, Done done, Wait wait) {
  const int64_t start = get_mono_ms();
  for (;;) {
    if (done()) return true;
    const int64_t left = ms - (get_mono_ms() - start);
    if (left <= 0) return done();
    wait(static_cast<int>(left));
  }
}

// The same on a test's clock, which moves in the steps it is asked to
// sleep: naps of kSleepStepMs on it, with a look between them.
template <typename Done>
bool step_on_clock(const CClock& clock, int ms, Done done) {
  for (int slept = 0; slept < ms; slept += kSleepStepMs) {
    if (done()) return true;
    clock.SleepMs(static_cast<uint32_t>(ms - slept < kSleepStepMs ? ms - slept : kSleepStepMs));
  }
  return done();
}

}  // namespace detail

// Pauses for ms milliseconds on `clock`, and returns as soon as done()
// holds; whoever makes it hold calls wake_stopped_sleepers(key) right
// after, which ends every such pause on that key at once. True when done()
// held. On a test's clock it naps in steps of kSleepStepMs and looks at
// done() between them, so a test's clock runs through a long pause at once.
template <typename Done>
bool sleep_until(const CClock& clock, int ms, const void* key, Done done) {
  if (&clock != &System_Clock()) return detail::step_on_clock(clock, ms, done);
  // Known to the waker before done() is first asked: a change after that
  // wakes the wait.
  detail::StopSleep sleep(key);
  return detail::wait_deadline(ms, done, [&](int left) { sleep.Wait(left); });
}

// Pauses for ms milliseconds, and returns as soon as `stop` is set and
// wake_stopped_sleepers(&stop) called. True when it returned because of the
// stop.
template <typename Flag>
bool sleep_until_stopped(int ms, const std::atomic<Flag>& stop) {
  return sleep_until(System_Clock(), ms, &stop, [&] { return static_cast<bool>(stop.load()); });
}

// The same pause taken on a daemon's clock (its host's).
template <typename Flag>
bool sleep_until_stopped(const CClock& clock, int ms, const std::atomic<Flag>& stop) {
  return sleep_until(clock, ms, &stop, [&] { return static_cast<bool>(stop.load()); });
}

// Waits up to ms milliseconds on `clock` for done(), blocking on `wake`,
// which whoever makes done() hold gives right after (a reply's flag, a
// close): the wait for one thread's answer, with its real deadline. True
// when done() held. On a test's clock it naps as sleep_until does.
template <typename Done>
bool wait_for_event(const CClock& clock, WakeEvent& wake, int ms, Done done) {
  if (&clock != &System_Clock()) return detail::step_on_clock(clock, ms, done);
  return detail::wait_deadline(ms, done, [&](int left) { wake.Wait(left); });
}

}  // namespace qv
