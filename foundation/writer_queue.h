// A bounded queue shared fairly by the writers that fill it: the routing
// queue, each daemon's telegram queue and the send stage of a line are
// one each. A full queue makes room by dropping the oldest item of the
// writer that holds the most, so a flood fills only its own share and the
// few items of another writer stay. Every writer's items keep their order.
// Items are taken either in the order they came (Order::kArrival: the
// routing queue and the daemons' queues, so every module sees the
// telegrams in the order routing gave them) or with the writers taking
// turns, each giving its oldest (Order::kTurns: a line's send stage, where
// a writer that queued thousands must not keep one that queued a few
// waiting behind them).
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
  enum class Order { kArrival, kTurns };

  // limit: the most items held; 0: no limit.
  explicit WriterQueue(std::size_t limit = 0, Order order = Order::kArrival) : m_limit(limit), m_order(order) {}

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
    const std::size_t s = find_or_add(w, m_slots.size());
    const uint32_t n = new_node(item, w);
    Slot& slot = m_slots[s];
    if (slot.count == 0)
      slot.head = n;
    else
      m_nodes[slot.tail].next = n;
    slot.tail = n;
    ++slot.count;
    ++m_count;
    link_last(n);
    return made_room;
  }

  // The next item, and its writer; false when the queue is empty.
  bool pop(T& item, TelegramWriter* w = nullptr) {
    if (m_count == 0) return false;
    std::size_t s;
    if (m_order == Order::kArrival) {
      s = find_or_add(m_nodes[m_first].writer, m_slots.size());
    } else {
      if (m_turn >= m_slots.size()) m_turn = 0;
      s = m_turn;
    }
    Slot& slot = m_slots[s];
    const uint32_t n = slot.head;
    item = m_nodes[n].item;
    if (w != nullptr) *w = slot.writer;
    slot.head = m_nodes[n].next;
    unlink(n);
    free_node(n);
    --m_count;
    if (--slot.count == 0) {
      remove_slot(s);  // in turns, the next writer moves into its place
    } else if (m_order == Order::kTurns) {
      ++m_turn;
    }
    if (m_count == 0) release_if_grown();
    return true;
  }

  // Puts back an item that pop gave, as its writer's oldest and the next to
  // be taken. Makes no room: the item had its place.
  void push_front(const T& item, TelegramWriter w) {
    if (m_turn > m_slots.size()) m_turn = 0;
    const std::size_t s = find_or_add(w, m_turn);
    const uint32_t n = new_node(item, w);
    Slot& slot = m_slots[s];
    m_nodes[n].next = slot.head;
    slot.head = n;
    if (slot.count == 0) slot.tail = n;
    ++slot.count;
    ++m_count;
    m_turn = s;
    link_first(n);
  }

  std::size_t count_of(TelegramWriter w) const {
    for (const Slot& s : m_slots)
      if (s.writer == w) return s.count;
    return 0;
  }

  // Calls f(item, writer) for every item, in the order they came.
  template <class F>
  void for_each(F f) const {
    for (uint32_t n = m_first; n != kNone; n = m_nodes[n].after) f(m_nodes[n].item, m_nodes[n].writer);
  }

  void clear() {
    m_slots.clear();
    m_count = 0;
    m_turn = 0;
    m_last_slot = 0;
    m_first = m_last = kNone;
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
    TelegramWriter writer;
    uint32_t next;    // the writer's next item; in the pool, the next free node
    uint32_t before;  // the item that came before, and after
    uint32_t after;
  };
  struct Slot {
    TelegramWriter writer;
    uint32_t head;
    uint32_t tail;
    std::size_t count;
  };

  uint32_t new_node(const T& item, TelegramWriter w) {
    uint32_t n;
    if (m_free != kNone) {
      n = m_free;
      m_free = m_nodes[n].next;
      m_nodes[n].item = item;
      m_nodes[n].writer = w;
    } else {
      n = static_cast<uint32_t>(m_nodes.size());
      m_nodes.push_back(Node{item, w, kNone, kNone, kNone});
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

  // The order of arrival, across the writers.
  void link_last(uint32_t n) {
    m_nodes[n].before = m_last;
    m_nodes[n].after = kNone;
    if (m_last != kNone)
      m_nodes[m_last].after = n;
    else
      m_first = n;
    m_last = n;
  }
  void link_first(uint32_t n) {
    m_nodes[n].before = kNone;
    m_nodes[n].after = m_first;
    if (m_first != kNone)
      m_nodes[m_first].before = n;
    else
      m_last = n;
    m_first = n;
  }
  void unlink(uint32_t n) {
    const uint32_t b = m_nodes[n].before;
    const uint32_t a = m_nodes[n].after;
    if (b != kNone)
      m_nodes[b].after = a;
    else
      m_first = a;
    if (a != kNone)
      m_nodes[a].before = b;
    else
      m_last = b;
  }

  // The slot of writer w, added at `at` when it holds nothing yet.
  std::size_t find_or_add(TelegramWriter w, std::size_t at) {
    if (m_last_slot < m_slots.size() && m_slots[m_last_slot].writer == w) return m_last_slot;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].writer == w) return m_last_slot = i;
    }
    m_slots.insert(m_slots.begin() + static_cast<std::ptrdiff_t>(at), Slot{w, kNone, kNone, 0});
    if (at < m_turn) ++m_turn;
    return m_last_slot = at;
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
    unlink(n);
    free_node(n);
    --m_count;
    if (--slot.count == 0) remove_slot(s);
  }
  void remove_slot(std::size_t s) {
    m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(s));
    if (s < m_turn) --m_turn;
    if (m_turn >= m_slots.size()) m_turn = 0;
    m_last_slot = 0;
  }

  std::size_t m_limit;
  Order m_order;
  std::size_t m_count = 0;
  std::vector<Node> m_nodes;
  uint32_t m_free = kNone;
  uint32_t m_first = kNone;  // the oldest item, and the newest
  uint32_t m_last = kNone;
  std::vector<Slot> m_slots;    // the writers that hold items (in turns, in turn order)
  std::size_t m_turn = 0;       // in turns: the slot whose turn is next
  std::size_t m_last_slot = 0;  // the slot last looked up: most pushes come from it again
};

}  // namespace qv
