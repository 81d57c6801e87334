// The cyclic-send flag of the inverter drivers: the 1 s tick counts the
// seconds and raises the flag every `period` seconds; a period below 1
// keeps it down. Shared by the tick thread and the worker.
#pragma once

#include <atomic>
#include <cstdint>

class CyclicFlag {
 public:
  void Start(int32_t period) {
    m_period = period;
    m_seconds = 0;
    m_flag = 0;
  }
  // The 1 s tick.
  void Tick() {
    const int32_t period = m_period.load();
    if (period < 1) {
      m_flag = 0;
      m_seconds = 0;
      return;
    }
    if (m_seconds.fetch_add(1) + 1 >= period) {
      m_flag = 1;
      m_seconds = 0;
    }
  }
  // Whether the flag was up; it is down afterwards.
  bool Take() { return m_flag.exchange(0) != 0; }

 private:
  std::atomic<int32_t> m_period{0};
  std::atomic<int32_t> m_seconds{0};
  std::atomic<uint8_t> m_flag{0};
};
