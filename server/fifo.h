// A growable ring buffer used as FIFO by the main loop's queues: taking the
// front item is O(1) and, once the buffer has grown to the working size, the
// telegram path allocates nothing.
#pragma once

#include <cstddef>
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
