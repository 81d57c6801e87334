// Waits for a condition that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

// True as soon as pred() holds; false once `limit` has passed without it.
// The limit is generous for a loaded machine: the wait ends when the
// condition holds, so a passing test does not pay for it.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
