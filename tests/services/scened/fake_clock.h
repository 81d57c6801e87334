// The scene tests' clock: virtual milliseconds, where a sleep moves time on
// at once. While held, sleeps wait for the release, so a scene stays playing
// as long as a test needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/clock.h"

class FakeClock : public CClock {
 public:
  int64_t MonotonicMs() const override { return static_cast<int64_t>(m_now.load()); }
  void SleepMs(uint32_t ms) const override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_held; });
    m_now += ms;
  }
  void Hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held = held;
    }
    m_cv.notify_all();
  }

 private:
  mutable std::atomic<uint64_t> m_now{1000};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  bool m_held = false;
};
