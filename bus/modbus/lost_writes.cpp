// Writes that did not reach their device; see lost_writes.h. Lines are said
// after the lock is let go.
#include "bus/modbus/lost_writes.h"

#include "foundation/log.h"

void CLostWrites::Reset(std::size_t targets) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Each target gets said_ms -1 and no count, so its next loss is said at once.
  m_targets.assign(targets, Target{});
}

void CLostWrites::say_count(const Target& t, uint64_t n) const {
  log_printf("%s::%s: %llu more values written did not reach %s since the last line\n", m_tag, t.name.c_str(),
             static_cast<unsigned long long>(n), t.device.c_str());
}

void CLostWrites::Lost(std::size_t index, const std::string& target, const std::string& device,
                       const uint8_t (&addr)[3], const char* why) {
  const int64_t now = m_host.Clock().MonotonicMs();
  Target said;
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // An index beyond the last Reset grows the table rather than being refused.
    if (index >= m_targets.size()) m_targets.resize(index + 1);
    Target& t = m_targets[index];
    t.name = target;
    t.device = device;
    // Within kIntervalMs of the last line a loss is only counted: a line at 0 s, losses at 20 s
    // and 40 s, and one at 61 s says "2 more" and then its own line.
    if (t.said_ms >= 0 && now - t.said_ms < kIntervalMs) {
      ++t.unsaid;
      return;
    }
    before = t.unsaid;
    t.unsaid = 0;
    t.said_ms = now;
    // A copy, so both lines are written after the lock is released.
    said = t;
  }
  if (before > 0) say_count(said, before);
  log_printf("%s::%s: the value written to %d/%d/%d did not reach %s: %s\n", m_tag, said.name.c_str(), addr[0], addr[1],
             addr[2], said.device.c_str(), why);
}

void CLostWrites::Report(bool all) {
  const int64_t now = m_host.Clock().MonotonicMs();
  std::vector<std::pair<Target, uint64_t>> due;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Target& t : m_targets) {
      // Without all, only targets with a count whose last line is at least kIntervalMs old; each
      // said count restarts that target's minute.
      if (t.unsaid == 0 || (!all && now - t.said_ms < kIntervalMs)) continue;
      due.emplace_back(t, t.unsaid);
      t.unsaid = 0;
      t.said_ms = now;
    }
  }
  for (const auto& d : due) say_count(d.first, d.second);
}
