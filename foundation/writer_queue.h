// A bounded queue shared fairly by the writers that fill it: the routing
// queue, each daemon's telegram queue and the send stage of a line are
// one each. Every writer's items keep their order; the writers take turns,
// each giving its oldest, so a writer that queued thousands does not keep
// one that queued a few waiting behind them. A full queue makes room by
// dropping the oldest item of the writer that holds the most: a flood
// fills only its own share.
//
// Not locked: its owner guards it. Items live in a pool of nodes that
// grows to the queue's working size and is then reused, so queuing and
// taking allocate nothing; a pool that grew far beyond that during a flood
// is given back once the queue is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/telegram_writer.h"

namespace qv {

template <class T>
class WriterQueue {
 public:
  // limit: the most items held; 0: no limit.
  explicit WriterQueue(std::size_t limit = 0) : m_limit(limit) {}

  std::size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  std::size_t limit() const { return m_limit; }
  // Holds for the next push; a queue above a lowered limit gives up items
  // only as new ones come.
  void set_limit(std::size_t limit) { m_limit = limit; }
  // The writers that hold items.
  std::size_t writers() const { return m_slots.size(); }

  // Queues `item` of writer `w`. When the queue is full, the writer that
  // holds the most (`w` itself, when it is that writer) gives up its oldest
  // item first: true then, with that writer in *dropped.
  bool push(const T& item, TelegramWriter w, TelegramWriter* dropped = nullptr) {
    bool made_room = false;
    if (m_limit != 0 && m_count >= m_limit && !m_slots.empty()) {
      const std::size_t most = slot_holding_most();
      if (dropped != nullptr) *dropped = m_slots[most].writer;
      drop_head(most);
      made_room = true;
    }
    std::size_t s = find_or_add(w, m_slots.size());
    link_tail(s, new_node(item));
    return made_room;
  }

  // The next item in turn, and its writer; false when the queue is empty.
  bool pop(T& item, TelegramWriter* w = nullptr) {
    if (m_count == 0) return false;
    if (m_turn >= m_slots.size()) m_turn = 0;
    Slot& s = m_slots[m_turn];
    const uint32_t n = s.head;
    item = m_nodes[n].item;
    if (w != nullptr) *w = s.writer;
    s.head = m_nodes[n].next;
    free_node(n);
    --m_count;
    if (--s.count == 0) {
      remove_slot(m_turn);  // the next writer moves into its place
    } else {
      ++m_turn;
    }
    if (m_count == 0) release_if_grown();
    return true;
  }

  // Puts back an item that pop gave, as its writer's oldest; that writer's
  // turn comes next. Makes no room: the item had its place.
  void push_front(const T& item, TelegramWriter w) {
    if (m_turn > m_slots.size()) m_turn = 0;
    std::size_t s = find_or_add(w, m_turn);
    const uint32_t n = new_node(item);
    Slot& slot = m_slots[s];
    m_nodes[n].next = slot.head;
    slot.head = n;
    if (slot.count == 0) slot.tail = n;
    ++slot.count;
    ++m_count;
    m_turn = s;
  }

  std::size_t count_of(TelegramWriter w) const {
    for (const Slot& s : m_slots)
      if (s.writer == w) return s.count;
    return 0;
  }

  // Calls f(item, writer) for every item, writer by writer in turn order,
  // each writer's oldest first.
  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      const Slot& s = m_slots[(m_turn + i) % m_slots.size()];
      for (uint32_t n = s.head; n != kNone; n = m_nodes[n].next) f(m_nodes[n].item, s.writer);
    }
  }

  void clear() {
    m_slots.clear();
    m_count = 0;
    m_turn = 0;
    m_last = 0;
    if (m_nodes.capacity() > kKeepNodes)
      std::vector<Node>().swap(m_nodes);
    else
      m_nodes.clear();
    m_free = kNone;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // A pool larger than this is given back when the queue empties.
  static constexpr std::size_t kKeepNodes = 1024;

  struct Node {
    T item;
    uint32_t next;
  };
  struct Slot {
    TelegramWriter writer;
    uint32_t head;
    uint32_t tail;
    std::size_t count;
  };

  uint32_t new_node(const T& item) {
    uint32_t n;
    if (m_free != kNone) {
      n = m_free;
      m_free = m_nodes[n].next;
      m_nodes[n].item = item;
    } else {
      n = static_cast<uint32_t>(m_nodes.size());
      m_nodes.push_back(Node{item, kNone});
    }
    m_nodes[n].next = kNone;
    return n;
  }
  void free_node(uint32_t n) {
    m_nodes[n].next = m_free;
    m_free = n;
  }
  void release_if_grown() {
    if (m_nodes.size() <= kKeepNodes) return;
    std::vector<Node>().swap(m_nodes);
    m_free = kNone;
  }

  // The slot of writer w, added at `at` when it holds nothing yet.
  std::size_t find_or_add(TelegramWriter w, std::size_t at) {
    if (m_last < m_slots.size() && m_slots[m_last].writer == w) return m_last;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].writer == w) return m_last = i;
    }
    m_slots.insert(m_slots.begin() + static_cast<std::ptrdiff_t>(at), Slot{w, kNone, kNone, 0});
    if (at < m_turn) ++m_turn;
    return m_last = at;
  }
  void link_tail(std::size_t s, uint32_t n) {
    Slot& slot = m_slots[s];
    if (slot.count == 0)
      slot.head = n;
    else
      m_nodes[slot.tail].next = n;
    slot.tail = n;
    ++slot.count;
    ++m_count;
  }
  std::size_t slot_holding_most() const {
    std::size_t most = 0;
    for (std::size_t i = 1; i < m_slots.size(); ++i)
      if (m_slots[i].count > m_slots[most].count) most = i;
    return most;
  }
  void drop_head(std::size_t s) {
    Slot& slot = m_slots[s];
    const uint32_t n = slot.head;
    slot.head = m_nodes[n].next;
    free_node(n);
    --m_count;
    if (--slot.count == 0) remove_slot(s);
  }
  void remove_slot(std::size_t s) {
    m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(s));
    if (s < m_turn) --m_turn;
    if (m_turn >= m_slots.size()) m_turn = 0;
    m_last = 0;
  }

  std::size_t m_limit;
  std::size_t m_count = 0;
  std::vector<Node> m_nodes;
  uint32_t m_free = kNone;
  std::vector<Slot> m_slots;  // the writers that hold items, in turn order
  std::size_t m_turn = 0;     // the slot whose turn is next
  std::size_t m_last = 0;     // the slot last pushed to: most pushes come from it again
};

}  // namespace qv
