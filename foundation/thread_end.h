// The end of one or more threads that another thread waits for with a
// deadline: a join with a time limit. Each thread is counted in (Begin,
// before it is created) and out (Leave, as its last step); Join sleeps
// until the count is zero or the time is up, without waking on a clock in
// between. The count reaching zero makes a descriptor readable and keeps it
// so, so any number of waiters, early or late, return at once.
//
// The waits are relative time-outs of poll(), never absolute deadlines:
// test runs under libfaketime break absolute waits on the monotonic clock.
#pragma once

#include <atomic>
#include <mutex>

namespace qv {

class ThreadEnd {
 public:
  ThreadEnd();
  ~ThreadEnd();
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;

  // One thread more runs (counted before it is created, so a Join right
  // after the start waits for it).
  void Begin();
  // One thread has left (its last step; also for a thread that could not
  // be created after its Begin).
  void Leave();
  // Threads counted in and not out yet.
  int Running() const { return m_count.load(); }
  // Waits until no counted thread runs, at most max_ms (< 0: no limit).
  // True when none runs; the threads then touch this object no more, so a
  // detached thread's owner may free it right after.
  bool Join(int max_ms) const;

 private:
  mutable std::mutex m_lock;  // orders the count's steps to and from zero with the descriptor
  std::atomic<int> m_count{0};
  int m_fd = -1;  // readable while the count is zero; -1: out of descriptors
};

}  // namespace qv
