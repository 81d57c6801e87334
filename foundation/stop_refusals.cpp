// The writes a door refused at the stop; see stop_refusals.h.
#include "foundation/stop_refusals.h"

#include <cstdarg>

#include "foundation/log.h"
#include "foundation/log_priority.h"

namespace qv {

void StopRefusals::Refuse_Write(const char* fmt, ...) {
  m_total.fetch_add(1);
  // Only the call that turns the flag from false logs its line; concurrent and later refusals just
  // count until Say rearms the flag.
  if (m_said_first.exchange(true)) {
    m_unsaid.fetch_add(1);
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  log_vprintf_at(log_priority_of_format(fmt), fmt, ap);
  va_end(ap);
}

void StopRefusals::Say(const char* tag) {
  // Zeroes the unsaid count, then rearms the flag so the next refusal is logged in full again.
  const uint64_t n = m_unsaid.exchange(0);
  m_said_first = false;
  if (n > 0)
    log_printf("%s::%llu more writes refused while the server stopped\n", tag, static_cast<unsigned long long>(n));
}

}  // namespace qv
