// See drop_log.h.
#include "foundation/drop_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/log.h"

namespace qv {

// A non-positive `kinds` still gives one slot, so index_of always has a last slot to fall back on.
DropLog::DropLog(int kinds, int64_t interval_ms, NowMs now_ms, const char* repeats)
    : m_interval_ms(interval_ms),
      m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms),
      m_repeats(repeats != nullptr ? repeats : "dropped"),
      m_kinds(static_cast<std::size_t>(kinds > 0 ? kinds : 1)) {}

// Out-of-range kinds share the last slot: with 4 kinds, both 9 and -1 count at index 3.
std::size_t DropLog::index_of(int kind) const {
  if (kind < 0 || static_cast<std::size_t>(kind) >= m_kinds.size()) return m_kinds.size() - 1;
  return static_cast<std::size_t>(kind);
}

uint64_t DropLog::Count(int kind) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_kinds[index_of(kind)].total;
}

// Only the pending count is reset; logged_ms stays, so the next line of the kind still waits out
// the interval.
uint64_t DropLog::TakeUnlogged(int kind) {
  std::lock_guard<std::mutex> lock(m_lock);
  Kind& k = m_kinds[index_of(kind)];
  const uint64_t unlogged = k.unlogged;
  k.unlogged = 0;
  return unlogged;
}

bool DropLog::Drop(int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VDrop(kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool DropLog::DropAt(LogPriority priority, int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VDropAt(priority, kind, fmt, ap);
  va_end(ap);
  return logged;
}

// Only a line that is said is written out and read for its priority: a
// flood's drops cost a count each.
bool DropLog::VDrop(int kind, const char* fmt, va_list ap) {
  uint64_t unlogged = 0;
  if (!due(kind, unlogged)) return false;
  say(log_priority_of_format(fmt), unlogged, fmt, ap);
  return true;
}

bool DropLog::VDropAt(LogPriority priority, int kind, const char* fmt, va_list ap) {
  uint64_t unlogged = 0;
  if (!due(kind, unlogged)) return false;
  say(priority, unlogged, fmt, ap);
  return true;
}

// The variable arguments are opened only when a line is due.
bool DropLog::DropCount(int kind, uint64_t n, const char* fmt, ...) {
  uint64_t unlogged = 0;
  if (!due(kind, unlogged, n)) return false;
  va_list ap;
  va_start(ap, fmt);
  say(log_priority_of_format(fmt), unlogged, fmt, ap);
  va_end(ap);
  return true;
}

void DropLog::say(LogPriority priority, uint64_t unlogged, const char* fmt, va_list ap) {
  char line[512];
  // A line longer than 511 characters is cut short.
  std::vsnprintf(line, sizeof line, fmt, ap);
  log_counted_line(priority, line, unlogged, m_repeats);
}

// Every call adds to `total`. A line is due when the kind has never logged or the interval has
// passed. With 60000 ms, a drop at 1000 logs; drops at 5000 and 30000 only count. A drop at 61000
// logs with unlogged 2, which is then reset.
bool DropLog::due(int kind, uint64_t& unlogged, uint64_t n) {
  std::lock_guard<std::mutex> lock(m_lock);
  Kind& k = m_kinds[index_of(kind)];
  k.total += n;
  const int64_t now = m_now_ms();
  if (k.logged_ms != 0 && now - k.logged_ms < m_interval_ms) {
    k.unlogged += n;
    return false;
  }
  // logged_ms 0 means "never logged", so a clock that reads 0 is stored as 1.
  k.logged_ms = now == 0 ? 1 : now;
  unlogged = k.unlogged;
  k.unlogged = 0;
  return true;
}

void log_counted_line(LogPriority priority, const char* text, uint64_t unlogged, const char* repeats) {
  if (unlogged == 0) {
    log_printf_at(priority, "%s", text);
    return;
  }
  std::size_t len = std::strlen(text);
  // The trailing newline is dropped so the count stands before the line's end; the format adds
  // "\n" back.
  if (len > 0 && text[len - 1] == '\n') --len;
  log_printf_at(priority, "%.*s (%llu more %s since the last line)\n", static_cast<int>(len), text,
                static_cast<unsigned long long>(unlogged), repeats);
}

FileFailureLines::FileFailureLines(const char* repeats, int64_t interval_ms, DropLog::NowMs now_ms)
    : m_interval_ms(interval_ms),
      m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms),
      m_repeats(repeats != nullptr ? repeats : "failures") {}

bool FileFailureLines::Failure(const std::string& path, LogPriority priority, const std::string& line) {
  uint64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_now_ms();
    auto it = m_files.find(path);
    // The same path and line within the interval is only counted.
    if (it != m_files.end() && it->second.line == line && now - it->second.logged_ms < m_interval_ms) {
      ++it->second.unlogged;
      return false;
    }
    // The pending count is carried only for the same line; a new reason is said at once and its
    // predecessor's count is dropped.
    if (it != m_files.end() && it->second.line == line) unlogged = it->second.unlogged;
    // The files a program writes are few; whatever the paths, the memory
    // stays bounded (a forgotten file's next failure is said at once).
    if (it == m_files.end() && m_files.size() >= 256) m_files.clear();
    m_files[path] = Said{line, now, 0};
  }
  // The line is written after the lock is released.
  log_counted_line(priority, line.c_str(), unlogged, m_repeats);
  return true;
}

void FileFailureLines::Worked(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_files.erase(path);
}

bool DropLog::Line(bool known, int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VLine(known, kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool DropLog::VLine(bool known, int kind, const char* fmt, va_list ap) {
  // A known peer's line goes straight to the log: due is skipped, so it adds nothing to Count.
  if (!known) return VDrop(kind, fmt, ap);
  log_vprintf_at(log_priority_of_format(fmt), fmt, ap);
  return true;
}

}  // namespace qv
