// A gate a test holds other threads at: from Hold until Release, a thread
// that comes to Pass waits there. A fake peer or host puts Pass where the
// thread under test hands something to it, so the test can keep that
// thread busy for as long as it needs (what comes meanwhile then waits
// where the thread would have read it).
#pragma once

#include <condition_variable>
#include <mutex>

class Gate {
 public:
  void Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held = false;
    }
    m_released.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_released.wait(lock, [&] { return !m_held; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_held = false;
};
