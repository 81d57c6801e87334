// A growable ring buffer used as FIFO by the main loop's queues: taking the
// front item is O(1) and, once the buffer has grown to the working size, the
// telegram path allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <class T>
class CFifo {
 public:
  bool empty() const { return m_count == 0; }
  std::size_t size() const { return m_count; }

  void push_back(T item) {
    if (m_count == m_buf.size()) grow();
    m_buf[(m_head + m_count) % m_buf.size()] = std::move(item);
    ++m_count;
  }

  // Precondition: not empty.
  T pop_front() {
    T item = std::move(m_buf[m_head]);
    m_buf[m_head] = T();
    m_head = (m_head + 1) % m_buf.size();
    --m_count;
    return item;
  }

  // Calls f on every item from the front, then empties the queue. A queue
  // that grew far beyond its working size during a flood gives the memory back.
  template <class F>
  void drain(F f) {
    while (!empty()) f(pop_front());
    if (m_buf.size() > kKeepCapacity) std::vector<T>().swap(m_buf);
    m_head = 0;
  }
  void clear() {
    drain([](T&&) {});
  }

 private:
  static constexpr std::size_t kKeepCapacity = 1024;

  void grow() {
    std::vector<T> bigger(m_buf.empty() ? 64 : m_buf.size() * 2);
    for (std::size_t i = 0; i < m_count; ++i) bigger[i] = std::move(m_buf[(m_head + i) % m_buf.size()]);
    m_buf.swap(bigger);
    m_head = 0;
  }

  std::vector<T> m_buf;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
};

// The items a full queue refused: producers on any thread count them, and
// the queue's one consumer asks whether a report is due. The first refusal
// is reported at once, later ones at most once per interval, each report
// with the number refused since the one before, so an overload costs one
// line per second however many items it loses.
class COverflowCount {
 public:
  void Add() { m_pending.fetch_add(1, std::memory_order_relaxed); }

  // Consumer thread only. The count to report at now_ms (monotonic), or 0
  // when nothing was refused or the interval since the last report has not
  // passed.
  uint64_t Due(int64_t now_ms, int64_t interval_ms) {
    if (m_pending.load(std::memory_order_relaxed) == 0) return 0;
    if (m_reported && now_ms - m_last_ms < interval_ms) return 0;
    m_reported = true;
    m_last_ms = now_ms;
    return m_pending.exchange(0, std::memory_order_relaxed);
  }

  // Forgets the count and the last report (tests).
  void Reset() {
    m_pending.store(0);
    m_reported = false;
  }

 private:
  std::atomic<uint64_t> m_pending{0};
  bool m_reported = false;
  int64_t m_last_ms = 0;
};
