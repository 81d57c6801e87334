// The pause before a driver opens its line again; see reopen_back_off.h.
#include "foundation/reopen_back_off.h"

#include <algorithm>

namespace qv {

// Schedules a driver's next open try: Tried waits Pause_Ms, which doubles every_ms per try up to
// most_ms (10000, most 60000: 10000, 20000, 40000, 60000), Lost waits first_ms, Reset makes one
// due at once.
int64_t ReopenBackOff::Pause_Ms(const Shape& shape, int tries) {
  if (shape.most_ms <= shape.every_ms) return shape.every_ms;
  int64_t pause = shape.every_ms;
  for (int n = 1; n < tries && pause < shape.most_ms; ++n) pause *= 2;
  return std::min(pause, shape.most_ms);
}

void ReopenBackOff::Tried(int64_t now_ms) {
  // Capped so a device away for years never wraps the count.
  if (m_tries < INT32_MAX) ++m_tries;
  m_next_ms = now_ms + Pause_Ms(m_shape, m_tries);
}

void ReopenBackOff::Lost(int64_t now_ms) {
  m_tries = 0;
  m_next_ms = now_ms + m_shape.first_ms;
}

void ReopenBackOff::Reset() {
  m_tries = 0;
  m_next_ms = INT64_MIN;
}

}  // namespace qv
