// Slows down guessing. Failed log-ins are counted per source address, across
// all connections from it: after a few free tries each further try waits a
// delay that doubles with every failure, up to a cap. Tries in flight count
// too, so opening many connections and guessing on all of them at once
// gains nothing. Each failure is also noted under the name of what it tried
// (a user, a PIN's target), and a success clears only the failures of the
// name it proved: a user who knows its own password, or one PIN, cannot
// wipe out the guesses at another. A source that has not failed for a
// while is forgotten.
//
// Pure logic over an injected clock (milliseconds, monotonic): the servers
// ask May_Try before they hand a password on, and report the verdict.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CLoginThrottle {
 public:
  // Failures before the first delay.
  static constexpr int kFreeFailures = 3;
  // The delay after the first failure beyond the free ones; doubled with
  // every further failure up to kMaxDelayMs.
  static constexpr int64_t kFirstDelayMs = 250;
  static constexpr int64_t kMaxDelayMs = 10000;
  // A source without a failure for this long starts afresh.
  static constexpr int64_t kForgetMs = 15 * 60 * 1000;
  // A try that was handed on but never reported stops counting after this.
  static constexpr int64_t kInFlightMs = 10000;
  // Sources remembered; the one unseen longest goes first.
  static constexpr std::size_t kMaxSources = 4096;
  // Names noted per source, and the characters of a name kept. Failures
  // beyond them still count for the source, but no success clears them.
  static constexpr std::size_t kMaxNames = 8;
  static constexpr std::size_t kMaxNameSize = 64;

  // The wait that follows `failures` failures (0 while they are free).
  static int64_t Delay_After(int failures);

  // True when a try from `source` may go ahead now; it then counts as in
  // flight until Report. False: ask again later (see Wait_Ms).
  bool May_Try(uint32_t source, int64_t now_ms);
  // How long, from now, until a try from `source` may go ahead (0 = now).
  int64_t Wait_Ms(uint32_t source, int64_t now_ms);
  // The verdict of a try that May_Try let through; `name` is what it tried.
  void Report(uint32_t source, const std::string& name, bool success, int64_t now_ms);

  // Failures of the source that count now, whatever they tried.
  int Failures(uint32_t source);

 private:
  struct Entry {
    int failures = 0;
    std::vector<std::pair<std::string, int>> names;  // failures by name, at most kMaxNames
    int in_flight = 0;
    int64_t next_ms = 0;       // no try before this
    int64_t last_fail_ms = 0;
    int64_t last_try_ms = 0;
  };
  Entry& Get_Locked(uint32_t source, int64_t now_ms);
  int64_t Wait_Locked(Entry& e, int64_t now_ms) const;

  std::mutex m_lock;
  std::unordered_map<uint32_t, Entry> m_sources;
};

// The process-wide throttles of the client protocol and of the web app,
// and the monotonic clock they are driven with.
CLoginThrottle& Client_Login_Throttle();
CLoginThrottle& Webapp_Login_Throttle();
int64_t Login_Throttle_Now_Ms();
