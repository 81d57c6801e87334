// What a queue shared by writers dropped, counted per writer: the first
// drop of a writer is said at once, later ones once a minute with their
// count, each line naming the writer (see telegram_writer.h). The queue
// counts under its own lock and says the lines after it has let go of it,
// as every log line is written without a queue lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/telegram_writer.h"

namespace qv {

class WriterDrops {
 public:
  using NowMs = int64_t (*)();
  // Writers whose counts are kept apart; beyond, the drops of further
  // writers are counted together as "other writers".
  static constexpr std::size_t kWritersKept = 64;
  // The writer the drops of writers beyond kWritersKept are counted for.
  static constexpr TelegramWriter kOtherWriters{-1, -1};

  // interval_ms: the shortest time between two lines of one writer;
  // now_ms: the monotonic clock in ms (tests hand in their own).
  explicit WriterDrops(int64_t interval_ms = 60000, NowMs now_ms = nullptr);

  // Counts n drops of writer w. Any thread.
  void Add(TelegramWriter w, uint64_t n = 1);

  // The lines due now: say(writer, count) for each writer with drops not
  // said yet whose last line is an interval ago, or who has had none;
  // called without the lock held. The number of lines.
  template <class F>
  std::size_t Report(F say) {
    return report(false, say);
  }
  // Every count not said yet, whatever the time (a close that ends the
  // queue's life).
  template <class F>
  std::size_t Report_All(F say) {
    return report(true, say);
  }

  // Drops counted since the start, in all and of one writer.
  uint64_t Total() const;
  uint64_t Count_Of(TelegramWriter w) const;

  // Writer names for lines: kOtherWriters reads "other writers".
  static std::string Text(TelegramWriter w);

 private:
  struct Entry {
    TelegramWriter writer;
    uint64_t unsaid = 0;
    uint64_t total = 0;
    int64_t said_ms = 0;  // 0: never said
  };
  using Due = std::array<std::pair<TelegramWriter, uint64_t>, kWritersKept + 1>;

  // The due counts, taken (marked said); their number.
  std::size_t collect(bool all, Due& due);
  template <class F>
  std::size_t report(bool all, F& say) {
    // A flood adds a drop for every telegram: only a due line takes the lock.
    const int64_t due_ms = m_due_ms.load(std::memory_order_relaxed);
    if (due_ms == kNothingDue || (!all && due_ms > m_now_ms())) return 0;
    Due due;
    const std::size_t n = collect(all, due);
    for (std::size_t i = 0; i < n; ++i) say(due[i].first, due[i].second);
    return n;
  }

  const int64_t m_interval_ms;
  const NowMs m_now_ms;
  mutable std::mutex m_lock;
  std::vector<Entry> m_entries;  // guarded by m_lock
  uint64_t m_total = 0;          // guarded by m_lock
  // When the next line is due (monotonic ms; 0: at once); written under
  // m_lock, read without it.
  static constexpr int64_t kNothingDue = INT64_MAX;
  std::atomic<int64_t> m_due_ms{kNothingDue};
};

}  // namespace qv
