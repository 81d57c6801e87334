// The one view of time that every module uses: the monotonic clock for
// intervals and time-outs, the wall clock for stamps, and the local time for
// calendar work (time switches, dates, period channels). The server hands
// the system clock to its daemons through their host; tests hand a clock
// they move themselves, so a module's time-dependent paths run without
// waiting and without touching the host's clock.
#pragma once

#include <cstdint>
#include <ctime>

// Wall clock in ms (seconds * 1000 + microseconds / 1000).
int64_t get_time_ms();
// Monotonic clock in ms, for intervals and time-outs.
int64_t get_mono_ms();

class CClock {
 public:
  virtual ~CClock() = default;
  // Milliseconds of CLOCK_MONOTONIC: never jumps when the date is set.
  virtual int64_t MonotonicMs() const;
  // Wall-clock Unix seconds, read precisely: just after the second changes
  // it is the new second.
  virtual int64_t Now() const;
  // The local time of a Unix time (localtime_r).
  virtual void LocalTime(int64_t t, std::tm& out) const;
  // Sleeps a relative interval (never an absolute deadline: libfaketime
  // cannot fake those on the monotonic clock). The system clock's is the one
  // pause of the program that every other pause goes through (sleep.h).
  virtual void SleepMs(uint32_t ms) const;

  void LocalNow(std::tm& out) const { LocalTime(Now(), out); }
};

// The process's real clock.
const CClock& System_Clock();
