// Failed log-ins per source address and per target; see login_throttle.h.
#include "foundation/login_throttle.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "foundation/sha1.h"

namespace {

// The wait after `failures` failures of which the first `free` cost none:
// `first`, doubled with every further failure up to `most`.
int64_t doubling_wait(int failures, int free, int64_t first, int64_t most) {
  if (failures < free) return 0;
  int64_t wait = first;
  for (int i = free; i < failures && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

// The budget of the oldest proof among a target's own budgets.
template <typename OwnList>
auto oldest_own(OwnList& own) {
  return std::min_element(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.proof < b.proof; });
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

void CTargetBudget::Age(Budget& b, int64_t now_ms) {
  if (b.in_flight > 0 && now_ms - b.last_try_ms > kInFlightMs) b.in_flight = 0;
  if (b.failures > 0 && b.in_flight == 0 && now_ms - b.last_fail_ms > kForgetMs) b = Budget{};
}

void CTargetBudget::Age(Target& t, int64_t now_ms) {
  Age(t.shared, now_ms);
  for (Own& own : t.own) Age(own.budget, now_ms);
}

CTargetBudget::CTargetBudget() {
  std::random_device random;
  for (std::size_t i = 0; i < m_salt.size(); i += 4) {
    const uint32_t r = random();
    std::memcpy(m_salt.data() + i, &r, 4);
  }
}

bool CTargetBudget::Left_Of(const std::string& key, std::size_t& slot, uint64_t& print) const {
  // Salted, so that nobody can pick names that share another's slot.
  std::string salted(reinterpret_cast<const char*>(m_salt.data()), m_salt.size());
  salted += key;
  uint8_t digest[20];
  if (!sha1(reinterpret_cast<const uint8_t*>(salted.data()), salted.size(), digest)) return false;
  std::memcpy(&print, digest, sizeof print);
  if (print == 0) print = 1;
  uint32_t at = 0;
  std::memcpy(&at, digest + 8, sizeof at);
  slot = at % kLeftSlots;
  return true;
}

void CTargetBudget::Leave(const std::string& key, const Budget& b, int64_t now_ms) {
  if (b.failures == 0 && b.in_flight == 0) return;
  std::size_t slot = 0;
  uint64_t print = 0;
  if (!Left_Of(key, slot, print)) return;
  if (m_left.empty()) m_left.resize(kLeftSlots);
  Left& left = m_left[slot];
  const bool taken = left.print != 0 && left.print != print && now_ms - left.budget.last_fail_ms <= kForgetMs &&
                     left.budget.failures > b.failures;
  if (taken) return;
  left.print = print;
  left.budget = b;
}

bool CTargetBudget::Take_Back(const std::string& key, Budget& b) {
  if (m_left.empty()) return false;
  std::size_t slot = 0;
  uint64_t print = 0;
  if (!Left_Of(key, slot, print) || m_left[slot].print != print) return false;
  // What is too old is forgotten by Age, as for a target that stayed.
  b = m_left[slot].budget;
  m_left[slot] = Left{};
  return true;
}

void CTargetBudget::Forget(std::unordered_map<std::string, Target>::iterator it, int64_t now_ms) {
  Target& t = it->second;
  if (!t.real) {
    m_made_up.erase(t.order);
    Age(t, now_ms);
    Leave(it->first, t.shared, now_ms);
  }
  if (!t.own.empty()) {
    m_trusted -= t.own.size();
    ++m_trust_changes;
  }
  m_targets.erase(it);
}

CTargetBudget::Target& CTargetBudget::Get(const std::string& key, Kind kind, int64_t now_ms) {
  const bool real = kind == Kind::kReal;
  auto it = m_targets.find(key);
  if (it == m_targets.end()) {
    // A full table of made-up names pushes out the one asked about least
    // recently. It held no secret, and no real target ever goes: filling
    // the table costs its sources their failures and nobody else anything.
    while (!real && !m_made_up.empty() && m_made_up.size() >= kMaxTargets)
      Forget(m_targets.find(*m_made_up.front()), now_ms);
    it = m_targets.emplace(key, Target{}).first;
    it->second.real = real;
    if (!real) {
      it->second.order = m_made_up.insert(m_made_up.end(), &it->first);
      // A made-up name pushed out before comes back where it stood.
      Take_Back(key, it->second.shared);
    }
  } else {
    // The configuration may have changed: the target is what the caller
    // knows it to be now.
    Target& t = it->second;
    if (real && !t.real) {
      m_made_up.erase(t.order);
      t.real = true;
    } else if (!real && t.real) {
      t.order = m_made_up.insert(m_made_up.end(), &it->first);
      t.real = false;
    } else if (!real) {
      m_made_up.splice(m_made_up.end(), m_made_up, t.order);
    }
  }
  Age(it->second, now_ms);
  return it->second;
}

CTargetBudget::Own* CTargetBudget::Own_Of(Target& t, uint32_t source) {
  for (Own& own : t.own)
    if (own.source == source) return &own;
  return nullptr;
}

void CTargetBudget::Drop_From_Most(const Target& adding) {
  // The target holding the most (the one that gains counted with the new
  // address), of those the one whose oldest proof is oldest.
  Target* most = nullptr;
  std::size_t most_held = 0;
  uint64_t most_oldest = 0;
  for (auto& [name, t] : m_targets) {
    if (t.own.empty()) continue;
    const std::size_t held = t.own.size() + (&t == &adding ? 1 : 0);
    const uint64_t oldest = oldest_own(t.own)->proof;
    if (most != nullptr && (held < most_held || (held == most_held && oldest > most_oldest))) continue;
    most = &t;
    most_held = held;
    most_oldest = oldest;
  }
  if (most == nullptr) return;
  most->own.erase(oldest_own(most->own));
  --m_trusted;
}

void CTargetBudget::Add_Own(Target& t, uint32_t source) {
  if (t.own.size() >= kOwnBudgets) {
    t.own.erase(oldest_own(t.own));
    --m_trusted;
  }
  if (m_trusted >= kMaxTrusted) Drop_From_Most(t);
  Own own;
  own.source = source;
  own.proof = ++m_proofs;
  t.own.push_back(own);
  ++m_trusted;
}

CTargetBudget::Turn CTargetBudget::Take(const std::string& target, Kind kind, uint32_t source, int64_t now_ms) {
  Target& t = Get(target.substr(0, kMaxTargetSize), kind, now_ms);
  Own* own = Own_Of(t, source);
  Budget& b = own != nullptr ? own->budget : t.shared;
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
  // Made-up names come and go: one line a minute tells of them all.
  Line& line = t.real ? t.line : m_made_up_line;
  ++line.refused;
  turn.failures = b.failures;
  turn.made_up = !t.real;
  if (line.line_ms < 0 || now_ms - line.line_ms >= kLineMs) {
    turn.line_due = true;
    turn.refused = line.refused;
    line.refused = 0;
    line.line_ms = now_ms;
  }
  return turn;
}

void CTargetBudget::Report(const std::string& target, uint32_t source, bool success, int64_t now_ms) {
  const std::string key = target.substr(0, kMaxTargetSize);
  auto it = m_targets.find(key);
  if (it == m_targets.end()) {
    // A made-up target pushed out meanwhile: its budget counts where it
    // was left.
    Budget b;
    Take_Back(key, b);
    Age(b, now_ms);
    if (b.in_flight > 0) --b.in_flight;
    if (!success) {
      if (b.failures < 1000000) ++b.failures;
      b.last_fail_ms = now_ms;
      b.next_ms = now_ms + Interval_After(b.failures);
    }
    Leave(key, b, now_ms);
    return;
  }
  Target& t = it->second;
  Age(t, now_ms);
  Own* own = Own_Of(t, source);
  Budget& b = own != nullptr ? own->budget : t.shared;
  if (b.in_flight > 0) --b.in_flight;
  if (success) {
    // A success clears the prover's own budget and no other. The shared
    // budget holds the failures of everybody else: a rightful user who logs
    // in from a new address through its ration gives the attackers no free
    // checks, and has a budget of its own from then on.
    if (own != nullptr) {
      own->budget.failures = 0;
      own->budget.next_ms = 0;
      own->proof = ++m_proofs;
      ++m_trust_moves;
    } else if (t.real) {
      // The ration's turn was taken: the next waits its interval.
      b.next_ms = std::max(b.next_ms, now_ms + Interval_After(b.failures));
      Add_Own(t, source);
      ++m_trust_changes;
    } else {
      // Nobody proves a made-up name but a demonstration server, which
      // lets every log-in in.
      t.shared.failures = 0;
      t.shared.next_ms = 0;
    }
    return;
  }
  if (b.failures < 1000000) ++b.failures;
  b.last_fail_ms = now_ms;
  b.next_ms = now_ms + Interval_After(b.failures);
}

std::vector<CTargetBudget::Trusted> CTargetBudget::Trusted_Sources() const {
  std::vector<std::pair<uint64_t, Trusted>> all;
  all.reserve(m_trusted);
  for (const auto& [name, t] : m_targets) {
    if (!t.real) continue;
    for (const Own& own : t.own) all.push_back({own.proof, Trusted{own.source, name}});
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Trusted> out;
  out.reserve(all.size());
  for (auto& a : all) out.push_back(std::move(a.second));
  return out;
}

void CTargetBudget::Trust(uint32_t source, const std::string& target) {
  const std::string key = target.substr(0, kMaxTargetSize);
  auto it = m_targets.find(key);
  if (it == m_targets.end()) {
    it = m_targets.emplace(key, Target{}).first;
    it->second.real = true;
  } else if (!it->second.real) {
    m_made_up.erase(it->second.order);
    it->second.real = true;
  }
  Target& t = it->second;
  if (Own* own = Own_Of(t, source)) {
    own->proof = ++m_proofs;
  } else {
    Add_Own(t, source);
  }
}

int CTargetBudget::Failures(const std::string& target) {
  auto it = m_targets.find(target.substr(0, kMaxTargetSize));
  return it == m_targets.end() ? 0 : it->second.shared.failures;
}

int CTargetBudget::Own_Failures(const std::string& target, uint32_t source) {
  auto it = m_targets.find(target.substr(0, kMaxTargetSize));
  if (it == m_targets.end()) return -1;
  const Own* own = Own_Of(it->second, source);
  return own == nullptr ? -1 : own->budget.failures;
}

// ---------------------------------------------------------------- both

int64_t CLoginThrottle::Clamp_Locked(int64_t now_ms) {
  m_now_ms = std::max(m_now_ms, now_ms);
  return m_now_ms;
}

CLoginThrottle::Turn CLoginThrottle::Take_Turn(uint32_t source, const std::string& target, Kind kind, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  now_ms = Clamp_Locked(now_ms);
  Turn turn;
  if (!m_sources.May_Try(source, now_ms)) {
    turn.verdict = Verdict::kWait;
    turn.wait_ms = m_sources.Wait_Ms(source, now_ms);
    return turn;
  }
  const CTargetBudget::Turn t = m_targets.Take(target, kind, source, now_ms);
  if (t.go) return turn;
  m_sources.Report(source, target, false, now_ms);
  turn.verdict = Verdict::kTooMany;
  turn.line_due = t.line_due;
  turn.made_up = t.made_up;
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

std::vector<CTargetBudget::Trusted> CLoginThrottle::Trusted_Sources() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_targets.Trusted_Sources();
}

void CLoginThrottle::Trust(uint32_t source, const std::string& target) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_targets.Trust(source, target);
}

uint64_t CLoginThrottle::Trust_Changes() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_targets.Trust_Changes();
}

uint64_t CLoginThrottle::Trust_Moves() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_targets.Trust_Moves();
}

int CLoginThrottle::Failures(uint32_t source) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sources.Failures(source);
}

int CLoginThrottle::Target_Failures(const std::string& target) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_targets.Failures(target);
}
