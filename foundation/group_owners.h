// Which writer's share holds the telegrams queued for a group address. A
// line's send stage lets its writers take turns, and the last write to a
// group address must still be the last on the bus: a write to an address
// for which another writer's telegrams wait joins that writer's share,
// behind them, instead of overtaking them in its own turn.
//
// An open-addressing table of the addresses that have telegrams queued (or
// on their way to the line), with their owner and count. It grows to the
// number of addresses a backlog holds and allocates nothing after that.
// Not locked: the send stage guards it with its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"

namespace qv {

class GroupOwners {
 public:
  // The writer whose share a telegram of w to t's address joins: the owner
  // of the address while it has telegrams queued, else w. Counts it.
  TelegramWriter Add(const TelegramRecord& t, TelegramWriter w);
  // A telegram to t's address has left the queue (sent, failed, dropped).
  void Remove(const TelegramRecord& t);
  void Clear();
  // Addresses with telegrams queued.
  std::size_t size() const { return m_used; }

 private:
  struct Entry {
    uint32_t key = 0;  // the address + 1; 0: free
    uint32_t count = 0;
    TelegramWriter owner{};
  };
  static uint32_t key_of(const TelegramRecord& t);
  std::size_t find(uint32_t key) const;  // its slot, or the free slot where it would go
  void grow();

  std::vector<Entry> m_table;  // a power of two long, or empty
  std::size_t m_used = 0;
};

}  // namespace qv
