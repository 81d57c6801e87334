// The system clock; see clock.h.
#include "foundation/clock.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

int64_t get_time_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t get_mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t CClock::MonotonicMs() const { return get_mono_ms(); }

// The wall clock itself, not time(): that reads the kernel's coarse clock,
// which now and then still shows the last second some milliseconds after
// the second changed, and the sleeping 100 ms tick reads the second 5 ms
// after the change; a stale read there loses a whole second.
int64_t CClock::Now() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void CClock::LocalTime(int64_t t, std::tm& out) const {
  const std::time_t tt = static_cast<std::time_t>(t);
  if (localtime_r(&tt, &out) == nullptr) out = std::tm{};
}

void CClock::SleepMs(uint32_t ms) const {
  if (ms == 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal handler interrupting the nap must not cut it short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

const CClock& System_Clock() {
  static const CClock clock;
  return clock;
}
