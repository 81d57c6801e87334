// See drop_log.h.
#include "foundation/drop_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/log.h"

namespace qv {

DropLog::DropLog(int kinds, int64_t interval_ms, NowMs now_ms, const char* repeats)
    : m_interval_ms(interval_ms),
      m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms),
      m_repeats(repeats != nullptr ? repeats : "dropped"),
      m_kinds(static_cast<std::size_t>(kinds > 0 ? kinds : 1)) {}

std::size_t DropLog::index_of(int kind) const {
  if (kind < 0 || static_cast<std::size_t>(kind) >= m_kinds.size()) return m_kinds.size() - 1;
  return static_cast<std::size_t>(kind);
}

uint64_t DropLog::Count(int kind) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_kinds[index_of(kind)].total;
}

bool DropLog::Drop(int kind, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return drop(log_priority_of_format(fmt), kind, line);
}

bool DropLog::DropAt(LogPriority priority, int kind, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return drop(priority, kind, line);
}

bool DropLog::drop(LogPriority priority, int kind, const char* text) {
  uint64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Kind& k = m_kinds[index_of(kind)];
    ++k.total;
    const int64_t now = m_now_ms();
    if (k.logged_ms != 0 && now - k.logged_ms < m_interval_ms) {
      ++k.unlogged;
      return false;
    }
    k.logged_ms = now == 0 ? 1 : now;
    unlogged = k.unlogged;
    k.unlogged = 0;
  }
  log_counted_line(priority, text, unlogged, m_repeats);
  return true;
}

void log_counted_line(LogPriority priority, const char* text, uint64_t unlogged, const char* repeats) {
  if (unlogged == 0) {
    log_printf_at(priority, "%s", text);
    return;
  }
  std::size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '\n') --len;
  log_printf_at(priority, "%.*s (%llu more %s since the last line)\n", static_cast<int>(len), text,
                static_cast<unsigned long long>(unlogged), repeats);
}

bool DropLog::Line(bool known, int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VLine(known, kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool DropLog::VLine(bool known, int kind, const char* fmt, va_list ap) {
  char text[kLogMessageSize];
  std::vsnprintf(text, sizeof text, fmt, ap);
  // The drop's line is cut where Drop cuts it.
  if (!known) {
    text[511] = '\0';
    return drop(log_priority_of_format(fmt), kind, text);
  }
  log_printf_at(log_priority_of_format(fmt), "%s", text);
  return true;
}

}  // namespace qv
