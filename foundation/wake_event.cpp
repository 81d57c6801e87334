// The wake-up of a waiting thread; see wake_event.h.
#include "foundation/wake_event.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/sleep.h"

namespace qv {

namespace {
// Without a descriptor a wait cannot be ended early: it naps this long at a
// time and looks at the pending flag.
constexpr int kNoFdNapMs = 10;

// The batch of this thread: how deep batches are nested, and the events it
// owes a wake (a few dozen at most: the client writer and the workers).
thread_local int t_batch_depth = 0;
thread_local std::vector<WakeEvent*> t_batch_owed;
}  // namespace

WakeBatch::WakeBatch() { ++t_batch_depth; }

WakeBatch::~WakeBatch() {
  if (--t_batch_depth > 0) return;
  for (WakeEvent* e : t_batch_owed) {
    if (e->m_owed.exchange(false)) e->signal();
  }
  t_batch_owed.clear();  // keeps its capacity: a pass allocates nothing
}

WakeEvent::WakeEvent() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (m_fd >= 0) ::close(m_fd);
}

void WakeEvent::Wake() {
  // One write for all the wakes the waiter has not taken yet; a write a
  // batch owes is made now, and the batch owes none any more.
  const bool was_pending = m_pending.exchange(true);
  const bool was_owed = m_owed.exchange(false);
  if (!was_pending || was_owed) signal();
}

void WakeEvent::Wake_Batched() {
  if (t_batch_depth == 0) {
    Wake();
    return;
  }
  if (m_pending.exchange(true)) return;
  m_owed.store(true);
  t_batch_owed.push_back(this);
}

void WakeEvent::signal() {
  if (m_fd < 0) return;
  const uint64_t one = 1;
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool WakeEvent::Consume() {
  if (m_fd < 0) return m_pending.exchange(false);
  uint64_t count = 0;
  const bool had = ::read(m_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  // Cleared after the descriptor is emptied: a wake written in between
  // stays readable for the next wait. The other way round, a wake could be
  // emptied with the flag left set, and no later wake would write again.
  m_pending.store(false);
  return had;
}

bool WakeEvent::Wait(int ms) {
  if (m_fd < 0) {
    for (int slept = 0; ms < 0 || slept < ms; slept += kNoFdNapMs) {
      if (m_pending.exchange(false)) return true;
      sleep_ms(ms < 0 ? kNoFdNapMs : (ms - slept < kNoFdNapMs ? ms - slept : kNoFdNapMs));
    }
    return m_pending.exchange(false);
  }
  pollfd p{m_fd, POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  int left = ms;
  for (;;) {
    const int r = ::poll(&p, 1, left);
    if (r > 0) return Consume();
    if (r == 0 || errno != EINTR) return false;
    // A signal: wait for the rest of the time.
    if (ms < 0) continue;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (waited >= ms) return false;
    left = ms - static_cast<int>(waited);
  }
}

}  // namespace qv
