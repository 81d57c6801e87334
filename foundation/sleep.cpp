// Relative sleeps; see sleep.h.
#include "foundation/sleep.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/wake_event.h"

namespace qv {

namespace {

// The sleeps on a stop flag now under way: the flag each watches and the
// wake of its thread. Never destroyed: a detached thread (a playing scene)
// may still end its sleep while the process exits.
struct Sleepers {
  std::mutex lock;
  std::vector<std::pair<const void*, WakeEvent*>> list;
};
Sleepers& sleepers() {
  static Sleepers* const all = new Sleepers;
  return *all;
}

// One wake per thread, made at its first sleep on a flag.
WakeEvent& this_thread_wake() {
  thread_local WakeEvent wake;
  return wake;
}

}  // namespace

void sleep_ms(int ms) {
  if (ms > 0) System_Clock().SleepMs(static_cast<uint32_t>(ms));
}

void wake_stopped_sleepers(const void* stop) {
  Sleepers& all = sleepers();
  std::lock_guard<std::mutex> lock(all.lock);
  for (const auto& s : all.list)
    if (s.first == stop) s.second->Wake();
}

namespace detail {

StopSleep::StopSleep(const void* stop) : m_stop(stop) {
  WakeEvent& wake = this_thread_wake();
  wake.Consume();  // a wake meant for an earlier sleep of this thread
  Sleepers& all = sleepers();
  std::lock_guard<std::mutex> lock(all.lock);
  all.list.emplace_back(stop, &wake);
}

StopSleep::~StopSleep() {
  WakeEvent* wake = &this_thread_wake();
  Sleepers& all = sleepers();
  std::lock_guard<std::mutex> lock(all.lock);
  const auto it = std::find(all.list.begin(), all.list.end(), std::make_pair(m_stop, wake));
  if (it != all.list.end()) all.list.erase(it);
}

void StopSleep::Wait(int ms) { this_thread_wake().Wait(ms); }

}  // namespace detail
}  // namespace qv
