// The accounting of a line's send stage; see send_account.h.
#include "foundation/send_account.h"

#include <utility>
#include <vector>

#include "foundation/log.h"

// Logs a send stage's losses, each at its own pace. Room drops go to m_room, a WriterDrops, per
// writer. Down drops and unit-gone drops build up in atomics until a Say call swaps them to zero.
// Refused writes are kept per device in a map under m_refused_lock, with m_lost_unsaid as their
// lock-free total. Every line is logged with no lock held, and m_name is asked again for each
// line.
CSendAccount::CSendAccount(std::function<const char*()> name, SendStageWords words, NowMs now_ms)
    : m_name(std::move(name)), m_words(words), m_now_ms(std::move(now_ms)), m_room(60000) {}

void CSendAccount::Room_Dropped(TelegramWriter w, std::size_t limit) {
  m_room.Add(w);
  Say_Room_Drops(limit, false);
}

void CSendAccount::Say_Room_Drops(std::size_t limit, bool all) {
  auto say = [&](TelegramWriter w, uint64_t n) {
    log_printf("%s::%zu telegrams queued for %s: %llu of %s dropped for room, the oldest first\n", m_name(), limit,
               m_words.line, static_cast<unsigned long long>(n), qv::WriterDrops::Text(w).c_str());
  };
  if (all)
    m_room.Report_All(say);
  else
    m_room.Report(say);
}

void CSendAccount::Say_Down_Drops_If_Up(const std::function<bool()>& up) {
  // The atomic check comes first, so up() is asked only when there is something to say.
  if (m_down_dropped.load() == 0 || !up()) return;
  const int64_t now = m_now_ms();
  // m_down_said_ms 0 means never said, so the first drops are said at once; after a line at 10000,
  // drops at 40000 wait until 70000.
  if (m_down_said_ms != 0 && now - m_down_said_ms < kDownSayMs) return;
  // exchange takes and clears the count in one step; a drop counted after it stays for the next
  // call.
  const uint64_t n = m_down_dropped.exchange(0);
  if (n > 0) {
    log_printf("%s::%llu telegrams for %s dropped while %s was down\n", m_name(), static_cast<unsigned long long>(n),
               m_words.line, m_words.link);
    m_down_said_ms = now;
  }
}

void CSendAccount::Say_No_Target() {
  if (m_no_target.load() == 0) return;
  const uint64_t n = m_no_target.exchange(0);
  // Another caller may have taken the count between the load and the exchange, so zero is checked
  // again.
  if (n == 0) return;
  log_printf("%s::%llu telegrams kept for %s dropped: their unit was removed\n", m_name(),
             static_cast<unsigned long long>(n), m_words.line);
}

void CSendAccount::Lost(const std::string& device, const std::string& target, const uint8_t (&addr)[3],
                        const char* why) {
  const int64_t now = m_now_ms();
  Refused before;
  {
    std::lock_guard<std::mutex> lock(m_refused_lock);
    Refused& r = m_refused[device];
    // Within kLostSayMs of the device's last line, a refusal is only counted and its target kept
    // as the latest; said_ms -1 lets the first one through.
    if (r.said_ms >= 0 && now - r.said_ms < kLostSayMs) {
      ++r.unsaid;
      r.target = target;
      m_lost_unsaid.fetch_add(1);
      return;
    }
    // The pending count is copied out and taken off the total under the lock, so its summary can
    // be logged after the lock is released, before this refusal's own line.
    before = r;
    m_lost_unsaid.fetch_sub(r.unsaid);
    r.unsaid = 0;
    r.said_ms = now;
    r.target = target;
  }
  if (before.unsaid > 0) say_refused(device, before.target, before.unsaid);
  log_printf("%s::%s: the value written to %d/%d/%d did not reach %s: %s\n", m_name(), target.c_str(), addr[0], addr[1],
             addr[2], device.c_str(), why);
}

void CSendAccount::Say_Lost(bool all) {
  if (m_lost_unsaid.load() == 0) return;
  const int64_t now = m_now_ms();
  struct Due {
    std::string device, target;
    uint64_t count;
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(m_refused_lock);
    for (auto& [device, r] : m_refused) {
      // Without all, a device waits kLostSayMs from its last line; with all, every pending count
      // is said.
      if (r.unsaid == 0 || (!all && now - r.said_ms < kLostSayMs)) continue;
      due.push_back(Due{device, r.target, r.unsaid});
      m_lost_unsaid.fetch_sub(r.unsaid);
      r.unsaid = 0;
      r.said_ms = now;
    }
  }
  for (const Due& d : due) say_refused(d.device, d.target, d.count);
}

int64_t CSendAccount::Lost_Due_In_Ms() const {
  if (m_lost_unsaid.load() == 0) return -1;
  const int64_t now = m_now_ms();
  int64_t wait = -1;
  std::lock_guard<std::mutex> lock(m_refused_lock);
  for (const auto& entry : m_refused) {
    const Refused& r = entry.second;
    if (r.unsaid == 0) continue;
    // Time left for this device, 0 if overdue; the smallest wins: said at 10000 and 30000, now
    // 50000 gives 20000 and 40000, so 20000.
    int64_t ms = r.said_ms + kLostSayMs - now;
    if (ms < 0) ms = 0;
    if (wait < 0 || ms < wait) wait = ms;
  }
  return wait;
}

void CSendAccount::say_refused(const std::string& device, const std::string& target, uint64_t count) const {
  log_printf("%s::%s: %llu more values written did not reach %s since the last line\n", m_name(), target.c_str(),
             static_cast<unsigned long long>(count), device.c_str());
}

void CSendAccount::Say_Waited(const std::string& link, std::size_t sent, uint64_t room) {
  if (sent == 0 && room == 0) return;
  if (room > 0) {
    log_printf("%s::%zu telegrams that waited for %s sent, %llu older ones dropped for room\n", m_name(), sent,
               link.c_str(), static_cast<unsigned long long>(room));
  } else {
    log_printf("%s::%zu telegrams that waited for %s sent\n", m_name(), sent, link.c_str());
  }
}

void CSendAccount::Say_Kept_Dropped(std::size_t n, int64_t wait_ms) {
  log_printf("%s::%zu telegrams kept for %s dropped: %s was not up within %lld s of the opening\n", m_name(), n,
             m_words.line, m_words.link, static_cast<long long>(wait_ms / 1000));
}

void CSendAccount::Say_Drop_All(std::size_t n, const char* why) {
  if (n > 0) log_printf("%s::start - %zu telegrams for %s dropped: %s\n", m_name(), n, m_words.line, why);
}

bool CSendAccount::Account_At_Stop() {
  const std::size_t sent = m_stop_sent.exchange(0);
  const std::size_t unsent = m_stop_unsent.exchange(0);
  const char* name = m_name();
  if (unsent > 0) {
    log_printf("%s::close - %zu telegrams queued for %s could not be sent (%zu sent)\n", name, unsent, m_words.line,
               sent);
  } else if (sent > 0) {
    log_printf("%s::close - %zu telegrams queued for %s sent\n", name, sent, m_words.line);
  }
  // What the line lost while it was down is said whatever its state now,
  // and is the stop's loss as what could not be sent is.
  const uint64_t down = m_down_dropped.exchange(0);
  if (down > 0) {
    log_printf_at(qv::LogPriority::kError, "%s::close - %llu telegrams for %s dropped while %s was down\n", name,
                  static_cast<unsigned long long>(down), m_words.line, m_words.link);
  }
  // Room drops and refused writes do not change the result.
  return unsent == 0 && down == 0;
}
