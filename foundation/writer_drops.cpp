// See writer_drops.h.
#include "foundation/writer_drops.h"

#include <algorithm>

#include "foundation/clock.h"

namespace qv {

WriterDrops::WriterDrops(int64_t interval_ms, NowMs now_ms)
    : m_interval_ms(interval_ms), m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms) {}

void WriterDrops::Add(TelegramWriter w, uint64_t n) {
  // Zero drops change nothing, not even the total.
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_total += n;
  Entry* e = nullptr;
  for (Entry& x : m_entries) {
    if (x.writer == w) {
      e = &x;
      break;
    }
  }
  // A new writer gets its own entry while fewer than kWritersKept are in use.
  if (e == nullptr && m_entries.size() < kWritersKept) {
    m_entries.push_back(Entry{w});
    e = &m_entries.back();
  }
  if (e == nullptr) {
    // A full table: an entry whose drops were all said makes room, the one
    // said longest ago; else the drops count for the other writers.
    Entry* oldest = nullptr;
    for (Entry& x : m_entries) {
      if (x.unsaid == 0 && x.writer != kOtherWriters && (oldest == nullptr || x.said_ms < oldest->said_ms)) oldest = &x;
    }
    if (oldest != nullptr) {
      *oldest = Entry{w};
      e = oldest;
    } else {
      for (Entry& x : m_entries)
        if (x.writer == kOtherWriters) e = &x;
      if (e == nullptr) {
        // This entry can make the table one longer than kWritersKept.
        m_entries.push_back(Entry{kOtherWriters});
        e = &m_entries.back();
      }
    }
  }
  e->unsaid += n;
  e->total += n;
  // A writer never said is due at once (0); else one interval after its last line: said at 5000
  // with interval 60000, it is due at 65000. Add only ever moves m_due_ms earlier.
  const int64_t due = e->said_ms == 0 ? 0 : e->said_ms + m_interval_ms;
  if (due < m_due_ms.load(std::memory_order_relaxed)) m_due_ms.store(due, std::memory_order_relaxed);
}

std::size_t WriterDrops::collect(bool all, Due& due) {
  std::lock_guard<std::mutex> lock(m_lock);
  const int64_t now = m_now_ms();
  std::size_t n = 0;
  int64_t next = kNothingDue;  // when the counts left are due
  for (Entry& e : m_entries) {
    if (e.unsaid == 0) continue;
    // Unless all is asked, an entry said less than an interval ago waits, and its due time feeds
    // next.
    if (!all && e.said_ms != 0 && now - e.said_ms < m_interval_ms) {
      next = std::min(next, e.said_ms + m_interval_ms);
      continue;
    }
    // With due full, the rest stay unsaid and next becomes 0, so they are due at once.
    if (n == due.size()) {
      next = 0;
      continue;
    }
    due[n++] = {e.writer, e.unsaid};
    e.unsaid = 0;
    // said_ms 0 means never said, so a clock reading of 0 is stored as 1.
    e.said_ms = now == 0 ? 1 : now;
  }
  // Replaces the due time with the earliest one still pending, or kNothingDue when none is.
  m_due_ms.store(next, std::memory_order_relaxed);
  return n;
}

uint64_t WriterDrops::Total() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_total;
}

uint64_t WriterDrops::Count_Of(TelegramWriter w) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const Entry& e : m_entries)
    if (e.writer == w) return e.total;
  return 0;
}

std::string WriterDrops::Text(TelegramWriter w) {
  return w == kOtherWriters ? std::string("other writers") : Writer_Text(w);
}

}  // namespace qv
