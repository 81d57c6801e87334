// The telegram logger's view of the time: Unix seconds for record stamps and
// the broken-down local time for the period channels and the date text of a
// row. Tests hand in their own clock; the daemon uses the real one.
#pragma once

#include <cstdint>
#include <ctime>

class CLogClock {
 public:
  virtual ~CLogClock() = default;
  // Wall-clock Unix seconds.
  virtual int64_t Now() const;
  // Local time of t (localtime_r).
  virtual void Local(int64_t t, std::tm& out) const;
};

// The process's real clock.
const CLogClock& Log_Real_Clock();
