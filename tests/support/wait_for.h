// Waits for a condition that another thread or process brings about. Every
// test waits through this helper instead of sleeping a fixed time: CI runs on
// a busy machine where any fixed time can be too short.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// True as soon as pred() holds; false once `limit` has passed without it.
// The limit is generous for a loaded machine: the wait ends when the
// condition holds, so a passing test does not pay for it. pred() is asked
// once more after the limit, so a thread that was not scheduled until then
// still sees the condition.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (pred()) return true;
    if (last) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// True while thread `tid` of this process sleeps in the kernel (a blocking
// read, poll or wait), read from /proc: lets a test wait until another
// thread has gone into the call it wants to interrupt.
inline bool ThreadIsBlocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "tid (name) S ...": the state follows the name, which may hold spaces.
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}
