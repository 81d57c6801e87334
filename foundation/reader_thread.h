// A thread that reads for its owner (a serial line, a datagram socket, a
// client link) until the owner stops it. The owner starts it with the
// function to run; the function polls Stopping() between its bounded
// waits; Stop() asks it to leave, runs the owner's wake function (which
// shuts a socket down, say, so a blocking receive returns at once) and joins
// it. The destructor stops and joins too, so the thread never outlives the
// data it reads into.
//
// A thread that cannot be created is logged as "<prefix> - cannot create
// thread" and reported as false; the owner goes on without it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/thread_end.h"

namespace qv {

class WakeEvent;
class SocketDrops;
struct NetError;
struct UdpDatagram;

// One datagram a UDP reader read: its bytes (d.size of them) and what else
// the socket said of it (its whole length, its sender).
using DatagramHandler = std::function<void(const uint8_t* data, const UdpDatagram& d)>;

// The one loop every UDP receiver reads through. It sleeps until a
// datagram comes or `wake` is woken, and hands every datagram it reads to
// `take`: an empty one too (size 0), and one longer than `size` with only
// its head (d.Cut(): its owner drops it with its line, never takes it cut
// to size). The one read as the stop came is handed on like the others: it
// has left the socket, which a re-initialisation keeps for the next reader.
// It reads until `stopping` says so (true) or the socket fails or is shut
// down (false, with the failed call in `err` when asked); what it has not
// read stays in the socket. With `drops` (the socket's, kept with it), the
// datagrams the kernel dropped for a full buffer are said.
bool receive_datagrams(int fd, uint8_t* buf, std::size_t size, WakeEvent& wake, const std::function<bool()>& stopping,
                       const DatagramHandler& take, NetError* err = nullptr, SocketDrops* drops = nullptr);
// What still waits in a UDP socket whose reader has left, handed to `take`
// as receive_datagrams hands it, without waiting: for an owner that closes
// the socket for good and says what nobody read. At most a million (a peer
// that keeps sending would keep the close reading); the number read.
// `take` may be empty: the datagrams are only counted.
int read_waiting_datagrams(int fd, uint8_t* buf, std::size_t size, const DatagramHandler& take);

class ReaderThread {
 public:
  using Body = std::function<void()>;
  using Wake = std::function<void()>;

  ReaderThread() = default;
  // Stops and joins; on its own thread (the body deleting its owner) the
  // thread is detached instead, since it cannot join itself.
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Starts body on a new thread. A thread that still runs is left alone
  // (true); one that has finished is joined first. wake, if given, is run
  // by RequestStop. stack_bytes 0 keeps the system's default stack.
  // False when the thread could not be created (logged with prefix).
  bool Start(const char* prefix, Body body, Wake wake = nullptr, std::size_t stack_bytes = 0);

  // Sets the stop request and runs the wake function; does not wait.
  void RequestStop();
  // RequestStop, then joins. Called on the thread itself it only requests:
  // the next Start, Stop or the destructor joins.
  void Stop();

  // For the body: true once a stop has been requested.
  bool Stopping() const { return m_state->stop.load(); }
  // For the body of a UDP reader: receive_datagrams (below) until a stop
  // is requested.
  bool ReceiveDatagrams(int fd, uint8_t* buf, std::size_t size, WakeEvent& wake, const DatagramHandler& take,
                        NetError* err = nullptr, SocketDrops* drops = nullptr) const;
  const std::atomic<bool>& StopFlag() const { return m_state->stop; }
  // From Start until the body has returned.
  bool Running() const { return m_state->running.load(); }
  // Waits until the body has returned, at most max_ms (< 0: no limit),
  // without joining. True when it has.
  bool WaitEnd(int max_ms) const { return m_state->end.Join(max_ms); }
  // True on the reader thread itself.
  bool OnThread() const { return m_state->id.load() == std::this_thread::get_id(); }

 private:
  // Shared with the thread, so a thread detached by its owner's destructor
  // still has its flags to write when its body returns.
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    ThreadEnd end;  // counts the body in and out, for WaitEnd
    std::atomic<std::thread::id> id{};
    Body body;  // set before the thread starts, read only by it
  };
  static void* Entry(void* state);
  void JoinLocked();

  std::mutex m_life;  // Start, Stop and the destructor
  pthread_t m_thread{};
  bool m_joinable = false;  // guarded by m_life
  Wake m_wake;              // guarded by m_life
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace qv
