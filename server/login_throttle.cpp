// Failed log-ins per source address; see login_throttle.h.
#include "server/login_throttle.h"

#include <algorithm>
#include <chrono>

// Counts failed log-ins per source address under one lock and turns them into a wait. May_Try lets
// a try through and marks it in flight, Report ends it with its verdict, and Wait_Ms and Failures
// only look. All but Failures go through Get_Locked, which clears stale in-flight tries and
// forgets quiet sources first. Delay_After doubles 250 ms per failure past the free three: 3 gives
// 250, 4 gives 500, 8 gives 8000, 9 and beyond 10000.
int64_t CLoginThrottle::Delay_After(int failures) {
  if (failures < kFreeFailures) return 0;
  int64_t delay = kFirstDelayMs;
  for (int i = kFreeFailures; i < failures && delay < kMaxDelayMs; ++i) delay *= 2;
  return std::min(delay, kMaxDelayMs);
}

CLoginThrottle::Entry& CLoginThrottle::Get_Locked(uint32_t source, int64_t now_ms) {
  auto it = m_sources.find(source);
  if (it != m_sources.end()) {
    Entry& e = it->second;
    // A try never reported stops counting first, so it cannot keep a quiet source from being
    // forgotten.
    if (e.in_flight > 0 && now_ms - e.last_try_ms > kInFlightMs) e.in_flight = 0;
    if (e.failures > 0 && e.in_flight == 0 && now_ms - e.last_fail_ms > kForgetMs) e = Entry{};
    return e;
  }
  // When full, a linear scan evicts the entry whose latest try or failure is oldest.
  if (m_sources.size() >= kMaxSources) {
    auto oldest = m_sources.begin();
    for (auto i = m_sources.begin(); i != m_sources.end(); ++i) {
      if (std::max(i->second.last_try_ms, i->second.last_fail_ms) <
          std::max(oldest->second.last_try_ms, oldest->second.last_fail_ms))
        oldest = i;
    }
    m_sources.erase(oldest);
  }
  return m_sources[source];
}

int64_t CLoginThrottle::Wait_Locked(Entry& e, int64_t now_ms) const {
  // While the free tries last, as many may be in flight as are left; after
  // them one at a time, each after the delay of the failures so far.
  const int free_left = kFreeFailures - e.failures;
  // With one failure, two tries may be in flight; once in flight is full the wait is at least 1 ms
  // even past next_ms, so the caller asks again.
  if (e.in_flight >= std::max(1, free_left)) return std::max<int64_t>(1, e.next_ms - now_ms);
  return std::max<int64_t>(0, e.next_ms - now_ms);
}

bool CLoginThrottle::May_Try(uint32_t source, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  Entry& e = Get_Locked(source, now_ms);
  if (Wait_Locked(e, now_ms) > 0) return false;
  ++e.in_flight;
  e.last_try_ms = now_ms;
  return true;
}

int64_t CLoginThrottle::Wait_Ms(uint32_t source, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Wait_Locked(Get_Locked(source, now_ms), now_ms);
}

void CLoginThrottle::Report(uint32_t source, const std::string& name, bool success, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  Entry& e = Get_Locked(source, now_ms);
  if (e.in_flight > 0) --e.in_flight;
  // Names are cut to 64 characters, so longer names sharing that prefix count as one.
  const std::string key = name.substr(0, kMaxNameSize);
  auto named = std::find_if(e.names.begin(), e.names.end(), [&](const auto& n) { return n.first == key; });
  if (success) {
    // A success for a name without failures changes nothing, not even next_ms.
    if (named == e.names.end()) return;
    e.failures -= named->second;
    e.names.erase(named);
    // The failures left keep their delay, counted from the last of them.
    e.next_ms = e.failures > 0 ? e.last_fail_ms + Delay_After(e.failures) : 0;
    return;
  }
  // Past the cap failures stop counting, but each still restarts the delay below.
  if (e.failures < 1000000) {
    ++e.failures;
    if (named != e.names.end()) {
      ++named->second;
    } else if (e.names.size() < kMaxNames) {
      e.names.emplace_back(key, 1);
    }
  }
  e.last_fail_ms = now_ms;
  e.next_ms = now_ms + Delay_After(e.failures);
}

int CLoginThrottle::Failures(uint32_t source) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sources.find(source);
  // Not through Get_Locked: a source due to be forgotten still shows its failures.
  return it == m_sources.end() ? 0 : it->second.failures;
}

CLoginThrottle& Client_Login_Throttle() {
  static CLoginThrottle t;
  return t;
}

CLoginThrottle& Webapp_Login_Throttle() {
  static CLoginThrottle t;
  return t;
}

int64_t Login_Throttle_Now_Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
