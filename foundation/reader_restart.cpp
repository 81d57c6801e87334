// See reader_restart.h.
#include "foundation/reader_restart.h"

#include <cstdarg>

#include "foundation/clock.h"

namespace qv {

// Paces a failed reader's restarts: Failed sets the earliest next start to now plus the pause and
// logs through a one-kind DropLog at most once a minute, recording in m_quiet whether the line was
// held back; WaitMs counts down that start.
ReaderRestart::ReaderRestart(int64_t pause_ms, DropLog::NowMs now_ms)
    : m_pause_ms(pause_ms),
      m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms),
      m_said(1, 60000, m_now_ms, "failures") {}

void ReaderRestart::Failed(const char* fmt, ...) {
  m_next_start_ms = m_now_ms() + m_pause_ms;
  va_list ap;
  va_start(ap, fmt);
  m_quiet = !m_said.VLine(false, 0, fmt, ap);
  va_end(ap);
}

int ReaderRestart::WaitMs() const {
  const int64_t left = m_next_start_ms.load() - m_now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace qv
