/*
 * Real clock: current Unix seconds from time(), and local broken-down time via localtime_r, zeroed
 * when the conversion fails.
 */
#include "services/logd/log_clock.h"

int64_t CLogClock::Now() const { return static_cast<int64_t>(std::time(nullptr)); }

void CLogClock::Local(int64_t t, std::tm& out) const {
  const std::time_t tt = static_cast<std::time_t>(t);
  if (localtime_r(&tt, &out) == nullptr) out = std::tm{};
}

const CLogClock& Log_Real_Clock() {
  static const CLogClock clock;
  return clock;
}
