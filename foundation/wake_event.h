// A wake-up that one thread waits for, with a time-out, and that any thread
// may give: how a thread with nothing to do sleeps until work is queued for
// it instead of waking on a clock to look. The wake is an eventfd, so a
// thread that also waits for a socket or a serial line polls Fd() beside it.
//
// A wake given while nobody waits is kept for the next wait, so none is ever
// lost: a producer queues its work first and wakes second, the waiter
// takes the wake first and looks at its queues second. Wakes given before
// the waiter takes them count as one, and only the first of them costs a
// system call.
//
// The waits are relative time-outs of poll(), never absolute deadlines:
// test runs under libfaketime break absolute waits on the monotonic clock.
//
// A thread that hands out work in bursts (the main loop's pass) holds a
// WakeBatch meanwhile: each thread it wakes for work (Wake_Batched) is woken
// once, when the batch ends, and not once per item while the burst is still
// being handed out. Wakes that must not wait (a stop, a close) use Wake.
#pragma once

#include <atomic>

namespace qv {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Ends the current wait, or the next one.
  void Wake();
  // The same, for work handed out: at the end of this thread's WakeBatch
  // when it holds one.
  void Wake_Batched();
  // Waits until woken or until ms milliseconds have passed (ms < 0: no
  // limit). True when a wake ended it; the wake is taken.
  bool Wait(int ms);
  // Takes a pending wake without waiting; true when there was one. For a
  // thread that polled Fd() and found it readable.
  bool Consume();
  // Readable while a wake is pending; -1 when the descriptor could not be
  // made (out of descriptors), in which case Wait naps in short steps.
  int Fd() const { return m_fd; }

 private:
  friend class WakeBatch;
  void signal();

  int m_fd = -1;
  // A wake is written, or owed by a batch, and not taken yet.
  std::atomic<bool> m_pending{false};
  // A batch owes the write: a Wake meanwhile writes at once instead.
  std::atomic<bool> m_owed{false};
};

// While one exists on a thread, the wakes the thread gives are given when
// the outermost batch ends, each event once. An event must outlive the
// batches that may wake it.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

}  // namespace qv
