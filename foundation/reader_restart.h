// The restart of a reader that ended on a receive error. Its owner starts
// it again, but paced, so that a socket that fails at every read is not
// reopened as fast as the owner loops, and said once a minute: the failure
// line carries the count of failures since the last one, and the lines of
// a start that follows an unsaid failure (the open, the reader's enter and
// leave) are left out as well. A zero-length datagram is no error and
// never comes here.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/drop_log.h"

namespace qv {

class ReaderRestart {
 public:
  static constexpr int64_t kPauseMs = 2000;

  // pause_ms: the least time from a failure to the next start; now_ms: the
  // monotonic clock in milliseconds (tests hand in their own).
  explicit ReaderRestart(int64_t pause_ms = kPauseMs, DropLog::NowMs now_ms = nullptr);

  // On the reader, as it ends on a failure: the line (a printf format, as
  // DropLog::Drop takes it) when a minute has passed since the last one,
  // else only counted. Thread-safe.
  void Failed(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // For the owner: milliseconds until the reader may start again, 0 when
  // it may start now (no failure, or its pause is over).
  int WaitMs() const;
  // True when the last failure was only counted: its restart says nothing.
  bool Quiet() const { return m_quiet.load(); }
  // Failures since the start.
  uint64_t Count() const { return m_said.Count(0); }

 private:
  const int64_t m_pause_ms;
  const DropLog::NowMs m_now_ms;
  DropLog m_said;
  std::atomic<int64_t> m_next_start_ms{0};
  std::atomic<bool> m_quiet{false};
};

}  // namespace qv
