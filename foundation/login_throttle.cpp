// Failed log-ins per source address and per target; see login_throttle.h.
#include "foundation/login_throttle.h"

#include <algorithm>
#include <random>

namespace {

// The wait after `failures` failures of which the first `free` cost none:
// `first`, doubled with every further failure up to `most`.
int64_t doubling_wait(int failures, int free, int64_t first, int64_t most) {
  if (failures < free) return 0;
  int64_t wait = first;
  for (int i = free; i < failures && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

}  // namespace

// ---------------------------------------------------------------- sources

CSourceDelay::CSourceDelay() : m_salt(std::random_device{}()) {}

int64_t CSourceDelay::Delay_After(int failures) {
  return doubling_wait(failures, kFreeFailures, kFirstDelayMs, kMaxDelayMs);
}

CSourceDelay::Left& CSourceDelay::Left_Of(uint32_t source) {
  if (m_left.empty()) m_left.resize(kMaxSources);
  // Salted, so that nobody can pick addresses that share a panel's slot.
  uint32_t h = (source ^ m_salt) * 0x9E3779B1u;
  h ^= h >> 16;
  return m_left[h % kMaxSources];
}

CSourceDelay::Entry& CSourceDelay::Get(uint32_t source, int64_t now_ms) {
  auto it = m_sources.find(source);
  if (it != m_sources.end()) {
    m_order.splice(m_order.end(), m_order, it->second);
    Entry& e = it->second->second;
    if (e.in_flight > 0 && now_ms - e.last_try_ms > kInFlightMs) e.in_flight = 0;
    if (e.failures > 0 && e.in_flight == 0 && now_ms - e.last_fail_ms > kForgetMs) e = Entry{};
    return e;
  }
  if (m_sources.size() >= kMaxSources) {
    const auto& [gone_source, gone] = m_order.front();
    if (gone.failures > 0 && now_ms - gone.last_fail_ms <= kForgetMs) {
      Left& left = Left_Of(gone_source);
      if (now_ms - left.last_fail_ms > kForgetMs) left = Left{};
      left.failures = std::max(left.failures, gone.failures);
      left.last_fail_ms = std::max(left.last_fail_ms, gone.last_fail_ms);
    }
    m_sources.erase(gone_source);
    m_order.pop_front();
  }
  m_order.emplace_back(source, Entry{});
  m_sources[source] = std::prev(m_order.end());
  Entry& e = m_order.back().second;
  if (!m_left.empty()) {
    // Being forgotten gives no free tries back. The slot may be another
    // source's, though: it starts with no more than the free tries used, so
    // a panel that shares it waits a first delay at most.
    const Left& left = Left_Of(source);
    if (left.failures > 0 && now_ms - left.last_fail_ms <= kForgetMs) {
      e.failures = std::min(left.failures, kFreeFailures);
      e.last_fail_ms = left.last_fail_ms;
      e.next_ms = left.last_fail_ms + Delay_After(e.failures);
    }
  }
  return e;
}

int64_t CSourceDelay::Wait(const Entry& e, int64_t now_ms) const {
  // While the free tries last, as many may be in flight as are left; after
  // them one at a time, each after the delay of the failures so far.
  const int free_left = kFreeFailures - e.failures;
  if (e.in_flight >= std::max(1, free_left)) return std::max<int64_t>(1, e.next_ms - now_ms);
  return std::max<int64_t>(0, e.next_ms - now_ms);
}

bool CSourceDelay::May_Try(uint32_t source, int64_t now_ms) {
  Entry& e = Get(source, now_ms);
  if (Wait(e, now_ms) > 0) return false;
  ++e.in_flight;
  e.last_try_ms = now_ms;
  return true;
}

int64_t CSourceDelay::Wait_Ms(uint32_t source, int64_t now_ms) { return Wait(Get(source, now_ms), now_ms); }

void CSourceDelay::Report(uint32_t source, const std::string& name, bool success, int64_t now_ms) {
  Entry& e = Get(source, now_ms);
  if (e.in_flight > 0) --e.in_flight;
  const std::string key = name.substr(0, kMaxNameSize);
  auto named = std::find_if(e.names.begin(), e.names.end(), [&](const auto& n) { return n.first == key; });
  if (success) {
    if (named == e.names.end()) return;
    e.failures -= named->second;
    e.names.erase(named);
    // The failures left keep their delay, counted from the last of them.
    e.next_ms = e.failures > 0 ? e.last_fail_ms + Delay_After(e.failures) : 0;
    return;
  }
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

int CSourceDelay::Failures(uint32_t source) {
  auto it = m_sources.find(source);
  return it == m_sources.end() ? 0 : it->second->second.failures;
}

// ---------------------------------------------------------------- targets

int64_t CTargetBudget::Interval_After(int failures) {
  return doubling_wait(failures, kFreeFailures, kFirstIntervalMs, kMaxIntervalMs);
}

CTargetBudget::Target& CTargetBudget::Get(const std::string& target, int64_t now_ms) {
  auto it = m_targets.find(target);
  if (it == m_targets.end() && m_targets.size() >= kMaxTargets) {
    // Only a target that holds nothing of an attack, and no source that
    // proved it, makes room: its failures are none or forgotten, and no
    // check of it is in flight.
    it = std::find_if(m_targets.begin(), m_targets.end(), [now_ms](const auto& t) {
      const Budget& b = t.second.shared;
      const bool forgotten = b.failures == 0 || now_ms - b.last_fail_ms > kForgetMs;
      const bool idle = b.in_flight == 0 || now_ms - b.last_try_ms > kInFlightMs;
      return forgotten && idle && t.second.own.empty();
    });
    if (it != m_targets.end()) m_targets.erase(it);
    it = m_targets.end();
  }
  Target& t = it != m_targets.end() ? it->second : m_targets.size() >= kMaxTargets ? m_others : m_targets[target];
  auto age = [now_ms](Budget& b) {
    if (b.in_flight > 0 && now_ms - b.last_try_ms > kInFlightMs) b.in_flight = 0;
    if (b.failures > 0 && b.in_flight == 0 && now_ms - b.last_fail_ms > kForgetMs) b = Budget{};
  };
  age(t.shared);
  for (auto& own : t.own) age(own.second);
  return t;
}

CTargetBudget::Budget& CTargetBudget::Budget_Of(Target& t, uint32_t source) {
  for (auto& own : t.own)
    if (own.first == source) return own.second;
  return t.shared;
}

CTargetBudget::Turn CTargetBudget::Take(const std::string& target, uint32_t source, int64_t now_ms) {
  Target& t = Get(target, now_ms);
  Budget& b = Budget_Of(t, source);
  // While the free failures last, as many checks may be in flight as are
  // left; after them one at a time, each after the interval.
  const int free_left = kFreeFailures - b.failures;
  Turn turn;
  if (now_ms >= b.next_ms && b.in_flight < std::max(1, free_left)) {
    ++b.in_flight;
    b.last_try_ms = now_ms;
    turn.go = true;
    return turn;
  }
  ++t.refused;
  turn.failures = b.failures;
  if (t.line_ms < 0 || now_ms - t.line_ms >= kLineMs) {
    turn.line_due = true;
    turn.refused = t.refused;
    t.refused = 0;
    t.line_ms = now_ms;
  }
  return turn;
}

void CTargetBudget::Report(const std::string& target, uint32_t source, bool success, int64_t now_ms) {
  Target& t = Get(target, now_ms);
  Budget& b = Budget_Of(t, source);
  if (b.in_flight > 0) --b.in_flight;
  if (success) {
    t.shared.failures = 0;
    t.shared.next_ms = 0;
    // The source that proved it keeps a budget of its own, the latest last.
    auto own = std::find_if(t.own.begin(), t.own.end(), [source](const auto& o) { return o.first == source; });
    Budget kept;
    if (own != t.own.end()) {
      kept.in_flight = own->second.in_flight;
      kept.last_try_ms = own->second.last_try_ms;
      t.own.erase(own);
    } else if (t.own.size() >= kOwnBudgets) {
      t.own.erase(t.own.begin());
    }
    t.own.emplace_back(source, kept);
    return;
  }
  if (b.failures < 1000000) ++b.failures;
  b.last_fail_ms = now_ms;
  b.next_ms = now_ms + Interval_After(b.failures);
}

int CTargetBudget::Failures(const std::string& target) {
  auto it = m_targets.find(target);
  return it == m_targets.end() ? m_others.shared.failures : it->second.shared.failures;
}

int CTargetBudget::Own_Failures(const std::string& target, uint32_t source) {
  auto it = m_targets.find(target);
  if (it == m_targets.end()) return -1;
  for (const auto& own : it->second.own)
    if (own.first == source) return own.second.failures;
  return -1;
}

// ---------------------------------------------------------------- both

int64_t CLoginThrottle::Clamp_Locked(int64_t now_ms) {
  m_now_ms = std::max(m_now_ms, now_ms);
  return m_now_ms;
}

CLoginThrottle::Turn CLoginThrottle::Take_Turn(uint32_t source, const std::string& target, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  now_ms = Clamp_Locked(now_ms);
  Turn turn;
  if (!m_sources.May_Try(source, now_ms)) {
    turn.verdict = Verdict::kWait;
    turn.wait_ms = m_sources.Wait_Ms(source, now_ms);
    return turn;
  }
  const CTargetBudget::Turn t = m_targets.Take(target, source, now_ms);
  if (t.go) return turn;
  m_sources.Report(source, target, false, now_ms);
  turn.verdict = Verdict::kTooMany;
  turn.line_due = t.line_due;
  turn.refused = t.refused;
  turn.failures = t.failures;
  return turn;
}

void CLoginThrottle::Report(uint32_t source, const std::string& target, bool success, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  now_ms = Clamp_Locked(now_ms);
  m_sources.Report(source, target, success, now_ms);
  m_targets.Report(target, source, success, now_ms);
}

int CLoginThrottle::Failures(uint32_t source) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sources.Failures(source);
}

int CLoginThrottle::Target_Failures(const std::string& target) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_targets.Failures(target);
}
