// Bounded queues shared fairly by the writers that fill them: a full queue
// makes room by dropping the oldest item of the writer that holds the most,
// so a flood fills only its own share and the few items of another writer
// stay. Every writer's items keep their order.
//
// - WriterQueue takes the items in the order they came: the routing queue
//   and each daemon's telegram queue, so every module sees the telegrams in
//   the order routing gave them. A ring of items, each with its writer; a
//   dropped item leaves a gap that taking skips. The writers' shares are
//   counted only from the moment the queue is full until it is empty
//   again, so a queue that never fills costs no more than a plain ring.
// - WriterTurnQueue lets the writers take turns, each giving its oldest: a
//   line's send stage, where a writer that queued thousands must not keep
//   one that queued a few waiting behind them. A list of items per writer,
//   in a pool of nodes.
//
// Not locked: their owner guards them. Once a queue has its working size,
// queuing and taking allocate nothing; what a flood made it grow beyond
// that is given back when a later fill no longer needs it. Every telegram
// passes a WriterQueue on its way to each daemon: what a queue that does not
// fill never does (make room, count shares, reshape the ring) is kept out of
// line, so that queuing and taking an item is a short path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "foundation/telegram_writer.h"

namespace qv {

namespace writer_queue_detail {

// The writers that hold items, with their counts; a writer that holds none
// is not listed.
class Shares {
 public:
  std::size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  std::size_t limit() const { return m_limit; }
  // Holds for the next push; a queue above a lowered limit gives up items
  // only as new ones come.
  void set_limit(std::size_t limit) { m_limit = limit; }
  std::size_t writers() const { return m_slots.size(); }
  std::size_t count_of(TelegramWriter w) const {
    for (const Slot& s : m_slots)
      if (s.writer == w) return s.count;
    return 0;
  }

 protected:
  // limit: the most items held; 0: no limit.
  explicit Shares(std::size_t limit) : m_limit(limit) {}

  static constexpr std::size_t kRoom = std::numeric_limits<std::size_t>::max();
  struct Slot {
    TelegramWriter writer;
    std::size_t count;
    std::size_t from;  // WriterQueue: where the writer's oldest item is looked for
    uint32_t head;     // WriterTurnQueue: the writer's oldest and newest item
    uint32_t tail;
  };

  // The slot of writer w, added at `at` when it holds nothing yet.
  std::size_t find_or_add(TelegramWriter w, std::size_t at) {
    if (m_last < m_slots.size() && m_slots[m_last].writer == w) return m_last;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].writer == w) return m_last = i;
    }
    m_slots.insert(m_slots.begin() + static_cast<std::ptrdiff_t>(at), Slot{w, 0, 0, 0, 0});
    if (at < m_turn) ++m_turn;
    return m_last = at;
  }
  // A queue that is full makes room first: the slot of the writer that
  // holds the most (the one pushing, when it is that writer), which gives up
  // its oldest item, with that writer in *dropped; kRoom when there is room.
  std::size_t slot_to_give_way(TelegramWriter* dropped) const {
    if (m_limit == 0 || m_count < m_limit || m_slots.empty()) return kRoom;
    std::size_t most = 0;
    for (std::size_t i = 1; i < m_slots.size(); ++i)
      if (m_slots[i].count > m_slots[most].count) most = i;
    if (dropped != nullptr) *dropped = m_slots[most].writer;
    return most;
  }
  // One item less for the slot; a slot that holds none goes.
  void take_one(std::size_t s) {
    if (--m_slots[s].count != 0) return;
    m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(s));
    if (s < m_turn) --m_turn;
    if (m_turn >= m_slots.size()) m_turn = 0;
    m_last = 0;
  }

  std::size_t m_limit;
  std::size_t m_count = 0;  // the items held
  std::vector<Slot> m_slots;
  std::size_t m_turn = 0;  // WriterTurnQueue: the slot whose turn is next
  std::size_t m_last = 0;  // the slot last looked up: most pushes come from it again
};

}  // namespace writer_queue_detail

template <class T>
class WriterQueue : public writer_queue_detail::Shares {
 public:
  // limit: the most items held; 0: no limit.
  explicit WriterQueue(std::size_t limit = 0) : Shares(limit) {}

  // Queues `item` of writer `w`. When the queue is full, the writer that
  // holds the most (`w` itself, when it is that writer) gives up its oldest
  // item first: true then, with that writer in *dropped.
  bool push(const T& item, TelegramWriter w, TelegramWriter* dropped = nullptr) {
    const bool full = m_limit != 0 && m_count >= m_limit;
    if (full) give_way(dropped);
    if (m_len == m_ring.size()) make_room();
    const std::size_t at = m_head + m_len;
    Entry& e = m_ring[at & (m_ring.size() - 1)];
    e.item = item;
    e.writer = w;
    ++m_len;
    if (m_len > m_high) m_high = m_len;
    ++m_count;
    if (m_counted) count_in(w, at);
    return full;
  }

  // The oldest item, and its writer; false when the queue is empty.
  bool pop(T& item, TelegramWriter* w = nullptr) {
    if (m_count == 0) return false;
    const std::size_t mask = m_ring.size() - 1;
    while (m_ring[m_head & mask].writer == kGap) {
      ++m_head;
      --m_len;
    }
    const Entry& e = m_ring[m_head & mask];
    item = e.item;
    if (w != nullptr) *w = e.writer;
    if (m_counted) count_out(e.writer);
    ++m_head;
    --m_len;
    if (--m_count == 0) emptied();
    return true;
  }

  // Puts back an item that pop gave, as the next to be taken. Makes no
  // room: the item had its place.
  void push_front(const T& item, TelegramWriter w) {
    if (m_len == m_ring.size()) make_room();
    if (m_head == 0) rebase(m_ring.size());
    --m_head;
    m_ring[m_head & (m_ring.size() - 1)] = Entry{item, w};
    ++m_len;
    ++m_count;
    if (m_counted) count_in(w, m_head);
  }

  // Calls f(item, writer) for every item, in the order they came.
  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < m_len; ++i) {
      const Entry& e = m_ring[(m_head + i) & (m_ring.size() - 1)];
      if (e.writer != kGap) f(e.item, e.writer);
    }
  }

  void clear() {
    m_slots.clear();
    m_last = 0;
    m_count = 0;
    emptied();
  }

  // The writers that hold items, and the items of one: counted from the
  // ring while the queue has not been full since it was last empty.
  std::size_t writers() const {
    if (m_counted) return Shares::writers();
    std::vector<TelegramWriter> seen;
    for_each([&](const T&, TelegramWriter w) {
      if (std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w);
    });
    return seen.size();
  }
  std::size_t count_of(TelegramWriter w) const {
    if (m_counted) return Shares::count_of(w);
    std::size_t n = 0;
    for_each([&](const T&, TelegramWriter x) { n += x == w; });
    return n;
  }

 private:
  // An item dropped for room: taking skips it.
  static constexpr TelegramWriter kGap{std::numeric_limits<int32_t>::min(), 0};
  // The ring kept when the queue empties.
  static constexpr std::size_t kKeepRing = 1024;

  struct Entry {
    T item;
    TelegramWriter writer;
  };

  // The oldest item of the slot's writer leaves a gap. It is looked for
  // from where the last one was found: each item is passed once.
  void drop_oldest_of(std::size_t s) {
    Slot& slot = m_slots[s];
    const std::size_t mask = m_ring.size() - 1;
    std::size_t at = slot.from < m_head ? m_head : slot.from;
    for (; at < m_head + m_len; ++at) {
      Entry& e = m_ring[at & mask];
      if (e.writer != slot.writer) continue;
      e.writer = kGap;
      break;
    }
    slot.from = at + 1;
    take_one(s);
    if (--m_count == 0) emptied();
  }
  // The queue is full: the writer that holds the most gives up its oldest
  // item. At the first time since the queue was last empty the shares are
  // counted from the ring (which has no gaps yet), and kept from here on
  // until it is empty again.
  [[gnu::noinline]] void give_way(TelegramWriter* dropped) {
    if (!m_counted) {
      const std::size_t mask = m_ring.size() - 1;
      for (std::size_t i = 0; i < m_len; ++i) count_in(m_ring[(m_head + i) & mask].writer, m_head + i);
      m_counted = true;
    }
    const std::size_t most = slot_to_give_way(dropped);
    if (most != kRoom) drop_oldest_of(most);
  }
  // An item of w comes, at position `at`; an item of w goes.
  [[gnu::noinline]] void count_in(TelegramWriter w, std::size_t at) {
    Slot& slot = m_slots[find_or_add(w, m_slots.size())];
    if (slot.count++ == 0 || at < slot.from) slot.from = at;
  }
  [[gnu::noinline]] void count_out(TelegramWriter w) { take_one(find_or_add(w, m_slots.size())); }
  // The ring is full of items and gaps: the items close up, in a ring twice
  // as long when they fill more than half of it.
  [[gnu::noinline]] void make_room() {
    const std::size_t size = m_ring.empty() ? 64 : m_count >= m_ring.size() / 2 ? m_ring.size() * 2 : m_ring.size();
    std::vector<Entry> ring(size);
    std::size_t n = 0;
    for (std::size_t i = 0; i < m_len; ++i) {
      const Entry& e = m_ring[(m_head + i) & (m_ring.size() - 1)];
      if (e.writer != kGap) ring[n++] = e;
    }
    m_ring.swap(ring);
    m_head = 0;
    m_len = n;
    for (Slot& slot : m_slots) slot.from = 0;
    rebase(m_ring.size());
  }
  // Moves the positions on by `by`, so that the front has room before it.
  void rebase(std::size_t by) {
    m_head += by;
    for (Slot& slot : m_slots) slot.from += by;
  }
  // The ring this fill did not need goes (kKeepRing stays): a queue that
  // fills to the same size again and again keeps its ring, and a flood's
  // goes at the end of the next fill that needs less.
  void emptied() {
    m_head = 0;
    m_len = 0;
    m_counted = false;
    if (m_ring.size() > kKeepRing) give_back_ring();
    m_high = 0;
  }
  [[gnu::noinline]] void give_back_ring() {
    std::size_t keep = kKeepRing;
    while (keep < m_high) keep *= 2;
    if (m_ring.size() > keep) std::vector<Entry>(keep).swap(m_ring);
  }

  std::vector<Entry> m_ring;  // a power of two long
  // Positions count on from the first item of the ring's last reshaping;
  // position p lies at m_ring[p & (size - 1)].
  std::size_t m_head = 0;
  std::size_t m_len = 0;   // the items held and the gaps among them
  std::size_t m_high = 0;  // the most m_len of this fill
  // The shares are counted (m_slots): the queue has been full in this fill.
  bool m_counted = false;
};

template <class T>
class WriterTurnQueue : public writer_queue_detail::Shares {
 public:
  // limit: the most items held; 0: no limit.
  explicit WriterTurnQueue(std::size_t limit = 0) : Shares(limit) {}

  // As WriterQueue::push; the item that gave way goes to *dropped_item.
  bool push(const T& item, TelegramWriter w, TelegramWriter* dropped = nullptr, T* dropped_item = nullptr) {
    const std::size_t most = slot_to_give_way(dropped);
    if (most != kRoom) take_head(most, dropped_item);
    const std::size_t s = find_or_add(w, m_slots.size());
    const uint32_t n = new_node(item);
    Slot& slot = m_slots[s];
    if (slot.count == 0)
      slot.head = n;
    else
      node(slot.tail).next = n;
    slot.tail = n;
    ++slot.count;
    ++m_count;
    return most != kRoom;
  }

  // Makes room whatever the limit: the writer that holds the most gives up
  // its oldest item, into *item, with that writer in *dropped; false when
  // the queue is empty. For an owner that bounds several queues together.
  bool give_way(TelegramWriter* dropped, T* item) {
    if (m_slots.empty()) return false;
    std::size_t most = 0;
    for (std::size_t i = 1; i < m_slots.size(); ++i)
      if (m_slots[i].count > m_slots[most].count) most = i;
    if (dropped != nullptr) *dropped = m_slots[most].writer;
    take_head(most, item);
    return true;
  }

  // The oldest item of the writer whose turn it is, and that writer; false
  // when the queue is empty.
  bool pop(T& item, TelegramWriter* w = nullptr) {
    if (m_count == 0) return false;
    if (m_turn >= m_slots.size()) m_turn = 0;
    const std::size_t s = m_turn;
    if (w != nullptr) *w = m_slots[s].writer;
    // A writer that holds more keeps its place; the next one's turn comes.
    if (m_slots[s].count > 1) ++m_turn;
    take_head(s, &item);
    return true;
  }

  // Puts back an item that pop gave, as its writer's oldest; that writer's
  // turn comes next. Makes no room: the item had its place.
  void push_front(const T& item, TelegramWriter w) {
    if (m_turn > m_slots.size()) m_turn = 0;
    const std::size_t s = find_or_add(w, m_turn);
    const uint32_t n = new_node(item);
    Slot& slot = m_slots[s];
    node(n).next = slot.head;
    slot.head = n;
    if (slot.count == 0) slot.tail = n;
    ++slot.count;
    ++m_count;
    m_turn = s;
  }

  // Calls f(item, writer) for every item, writer by writer from the one
  // whose turn is next, each writer's oldest first.
  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      const Slot& s = m_slots[(m_turn + i) % m_slots.size()];
      for (uint32_t n = s.head; n != kNone; n = node(n).next) f(node(n).item, s.writer);
    }
  }

  void clear() {
    m_slots.clear();
    m_last = 0;
    m_turn = 0;
    m_count = 0;
    emptied();
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  static constexpr uint32_t kBlockShift = 8;
  static constexpr uint32_t kBlockSize = 1u << kBlockShift;
  // The blocks kept when the queue empties.
  static constexpr std::size_t kKeepBlocks = 4;

  struct Node {
    T item;
    uint32_t next;  // the writer's next item; in the pool, the next free node
  };

  Node& node(uint32_t n) { return m_blocks[n >> kBlockShift][n & (kBlockSize - 1)]; }
  const Node& node(uint32_t n) const { return m_blocks[n >> kBlockShift][n & (kBlockSize - 1)]; }

  uint32_t new_node(const T& item) {
    uint32_t n;
    if (m_free != kNone) {
      n = m_free;
      m_free = node(n).next;
    } else {
      n = m_used++;
      if ((n >> kBlockShift) >= m_blocks.size()) m_blocks.emplace_back(new Node[kBlockSize]);
    }
    node(n) = Node{item, kNone};
    return n;
  }
  // Takes the slot's oldest item (into *item unless null).
  void take_head(std::size_t s, T* item) {
    Slot& slot = m_slots[s];
    const uint32_t n = slot.head;
    if (item != nullptr) *item = node(n).item;
    slot.head = node(n).next;
    node(n).next = m_free;
    m_free = n;
    take_one(s);
    if (--m_count == 0) emptied();
  }
  // Every node is free again, from the first on; the blocks this fill did
  // not need go (kKeepBlocks stay).
  void emptied() {
    const std::size_t used = (static_cast<std::size_t>(m_used) + kBlockSize - 1) >> kBlockShift;
    const std::size_t keep = used > kKeepBlocks ? used : kKeepBlocks;
    if (m_blocks.size() > keep) m_blocks.resize(keep);
    m_used = 0;
    m_free = kNone;
  }

  std::vector<std::unique_ptr<Node[]>> m_blocks;
  uint32_t m_used = 0;  // nodes handed out in order since the queue was last empty
  uint32_t m_free = kNone;
};

}  // namespace qv
