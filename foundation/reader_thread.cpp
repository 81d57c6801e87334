// The stoppable reader thread; see reader_thread.h. Plain pthreads, so an
// owner with many readers can ask for a small stack.
#include "foundation/reader_thread.h"

#include <cerrno>

#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/socket_drops.h"
#include "foundation/sockets.h"
#include "foundation/thread_name.h"
#include "foundation/wake_event.h"

namespace qv {

// Runs a reader body on a plain pthread and stops it. Start hands the new thread a heap-held copy
// of the shared State, so the State outlives this object when the thread is detached. RequestStop
// sets the stop flag, wakes sleepers and calls the owner's wake callback; Stop also joins, except
// on the reader itself, where the destructor detaches instead, because a thread cannot join
// itself. receive_datagrams is a receive loop for bodies: wait until readable, receive, hand the
// datagram on and report what the kernel dropped.
ReaderThread::~ReaderThread() {
  if (OnThread()) {
    std::lock_guard<std::mutex> lock(m_life);
    m_state->stop = true;
    if (m_joinable) pthread_detach(m_thread);
    m_joinable = false;
    return;
  }
  Stop();
}

void* ReaderThread::Entry(void* arg) {
  // Takes over the heap copy and frees its holder; the local copy keeps State alive while the body
  // runs, even after a detach.
  std::shared_ptr<State> state(std::move(*static_cast<std::shared_ptr<State>*>(arg)));
  delete static_cast<std::shared_ptr<State>*>(arg);
  state->id = std::this_thread::get_id();
  state->body();
  // Cleared once the body returns, so a later Start joins this thread and starts a new one.
  state->running = false;
  state->end.Leave();
  return nullptr;
}

bool ReaderThread::Start(const char* prefix, Body body, Wake wake, std::size_t stack_bytes) {
  std::lock_guard<std::mutex> lock(m_life);
  if (m_joinable) {
    // A running thread is left as it is, and the new body is discarded.
    if (m_state->running.load()) return true;
    if (OnThread()) return false;  // a body cannot restart itself
    JoinLocked();
  }
  m_wake = std::move(wake);
  m_state->body = std::move(body);
  m_state->stop = false;
  m_state->running = true;
  m_state->end.Begin();

  // pthread passes a single void*; Entry frees this copy, or the failure path below does.
  auto* arg = new std::shared_ptr<State>(m_state);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 0 keeps the default stack; a size the library refuses, such as one below PTHREAD_STACK_MIN,
  // means no thread is created.
  int rc = stack_bytes ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  if (rc == 0) rc = pthread_create(&m_thread, &attr, &ReaderThread::Entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    m_state->running = false;
    m_state->end.Leave();
    // On failure the state reads as stopped and not running, and m_joinable stays false.
    m_state->stop = true;
    log_printf("%s - cannot create thread\n", prefix ? prefix : "");
    return false;
  }
  name_thread(m_thread, prefix);
  m_joinable = true;
  return true;
}

bool receive_datagrams(int fd, uint8_t* buf, std::size_t size, WakeEvent& wake, const std::function<bool()>& stopping,
                       const DatagramHandler& take, NetError* err, SocketDrops* drops) {
  bool stopped = true;
  UdpDatagram d;
  while (!stopping()) {
    const int ready = net_wait_readable(fd, -1, wake);
    // A 0 from the wait goes back to the top, where stopping is checked again.
    if (ready == 0) continue;
    if (ready < 0) {
      if (err != nullptr) *err = NetError{"poll", errno};
      stopped = false;
      break;
    }
    const UdpReceived r = net_udp_receive(fd, buf, size, d, err);
    if (r == UdpReceived::kDatagram) {
      // What the kernel dropped came before it.
      if (drops != nullptr && d.drops != 0) drops->Seen(d.drops);
      take(buf, d);
      continue;
    }
    // A non-datagram result while stopping counts as a stop, not a failure; results other than
    // kFailed keep the loop going.
    if (stopping()) break;
    if (r == UdpReceived::kFailed) {
      stopped = false;
      break;
    }
  }
  // What the kernel dropped after the last datagram read is said now: a
  // socket closed with its reader would take it along unsaid.
  const int64_t dropped = drops != nullptr ? net_udp_drops(fd) : -1;
  // Skipped when there is no drops counter or the count could not be read (negative).
  if (dropped >= 0) drops->Seen(static_cast<uint32_t>(dropped));
  // True when left for a stop request; false after a poll or receive failure.
  return stopped;
}

int read_waiting_datagrams(int fd, uint8_t* buf, std::size_t size, const DatagramHandler& take) {
  int n = 0;
  UdpDatagram d;
  // The cap bounds a socket that keeps filling; an empty handler only drains.
  while (n < 1000000 && net_udp_receive(fd, buf, size, d) == UdpReceived::kDatagram) {
    ++n;
    if (take) take(buf, d);
  }
  return n;
}

bool ReaderThread::ReceiveDatagrams(int fd, uint8_t* buf, std::size_t size, WakeEvent& wake,
                                    const DatagramHandler& take, NetError* err, SocketDrops* drops) const {
  return receive_datagrams(
      fd, buf, size, wake, [this] { return Stopping(); }, take, err, drops);
}

void ReaderThread::RequestStop() {
  m_state->stop = true;
  wake_stopped_sleepers(&m_state->stop);
  Wake wake;
  {
    std::lock_guard<std::mutex> lock(m_life);
    if (!m_joinable) return;
    // Copied under the lock and called outside it, so the callback never runs while m_life is
    // held.
    wake = m_wake;
  }
  if (wake) wake();
}

void ReaderThread::Stop() {
  RequestStop();
  // On the reader thread itself only the request is made; a self-join would deadlock.
  if (OnThread()) return;
  std::lock_guard<std::mutex> lock(m_life);
  JoinLocked();
}

void ReaderThread::JoinLocked() {
  if (!m_joinable) return;
  pthread_join(m_thread, nullptr);
  m_joinable = false;
  m_state->id = std::thread::id();
}

}  // namespace qv
