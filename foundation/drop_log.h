// Input dropped again and again costs one log line per kind per minute: the
// first drop of a kind is logged at once, later ones are counted, and the
// next line that a minute allows says how many went unlogged in between.
// Every receiver of outside input (datagrams, frames, requests, lines) keeps
// one DropLog and names its kinds with small integers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/log_priority.h"

namespace qv {

class DropLog {
 public:
  using NowMs = int64_t (*)();
  // kinds: the number of kinds (0 .. kinds-1); interval_ms: the shortest
  // time between two lines of one kind; now_ms: the monotonic clock in
  // milliseconds (tests hand in their own).
  // repeats: what the count in a line says went unlogged, e.g. "dropped",
  // or "failed tries" for a retry loop that fails again and again.
  explicit DropLog(int kinds, int64_t interval_ms = 60000, NowMs now_ms = nullptr, const char* repeats = "dropped");

  // Counts one drop of `kind` and logs the line (through log_printf, with
  // " (n more <repeats> since the last line)" before its "\n" when drops went
  // unlogged) if the kind's interval has passed. Returns true when it logged.
  // A kind out of range is counted as the last kind. Thread-safe.
  // The line has the priority of the format's words (log_printf).
  bool Drop(int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // The same with the priority the call gives (log_printf_at).
  bool DropAt(LogPriority priority, int kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  bool VDrop(int kind, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
  bool VDropAt(LogPriority priority, int kind, const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));
  // `n` drops of `kind` at once (datagrams the kernel dropped): the count
  // in a later line says how many went unlogged, not how many calls.
  bool DropCount(int kind, uint64_t n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  // A line about a peer: logged at once when the peer is `known` (it has
  // logged in), otherwise counted as a drop of `kind`. So a flood of
  // strangers costs a few lines a minute, while every line of a known peer
  // is kept.
  bool Line(bool known, int kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  bool VLine(bool known, int kind, const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));

  // Drops of `kind` since the start (logged or not).
  uint64_t Count(int kind) const;
  // For a line of the owner's that says the drops of `kind` not logged yet
  // (what failed works again): how many there are; no later line of the
  // kind counts them again. The kind's interval runs on.
  uint64_t TakeUnlogged(int kind);

 private:
  // Counts a drop of `kind`; true when its line is due, with the drops
  // that went unlogged before it.
  bool due(int kind, uint64_t& unlogged, uint64_t n = 1);
  // Writes the due line of a drop.
  void say(LogPriority priority, uint64_t unlogged, const char* fmt, va_list ap);

  struct Kind {
    int64_t logged_ms = 0;   // monotonic time of the last line; 0: none yet
    uint64_t unlogged = 0;   // drops since that line
    uint64_t total = 0;
  };
  std::size_t index_of(int kind) const;

  const int64_t m_interval_ms;
  const NowMs m_now_ms;
  const char* const m_repeats;
  mutable std::mutex m_lock;
  std::vector<Kind> m_kinds;
};

// A file that fails again and again the same way costs one line a minute:
// a missing configuration directory makes every save of a state file and
// every opening of a database fail, and a module saves or opens at its
// start, its reload, its ticks and its close. The first failure of a file
// is said at once, the same line for the same file again only once a
// minute has passed, with the count of those not said; another line (a new
// reason) is said at once, and so is the next failure after the file
// worked. Thread-safe.
class FileFailureLines {
 public:
  // repeats: what the count says went unlogged, e.g. "failed saves".
  explicit FileFailureLines(const char* repeats, int64_t interval_ms = 60000, DropLog::NowMs now_ms = nullptr);
  // A failure of the file at `path`, said in `line` (one whole log line)
  // when it is due. True when it was said.
  bool Failure(const std::string& path, LogPriority priority, const std::string& line);
  // The file worked: its next failure is said at once.
  void Worked(const std::string& path);

 private:
  struct Said {
    std::string line;
    int64_t logged_ms;
    uint64_t unlogged;
  };
  const int64_t m_interval_ms;
  const DropLog::NowMs m_now_ms;
  const char* const m_repeats;
  std::mutex m_lock;
  std::unordered_map<std::string, Said> m_files;
};

// Logs `text` (one line, ending in "\n" or not) at `priority`, with
// " (n more <repeats> since the last line)" before its end when `unlogged`
// lines of its kind went unlogged: the line a DropLog logs when one is due.
void log_counted_line(LogPriority priority, const char* text, uint64_t unlogged, const char* repeats);

}  // namespace qv
