// The daemon base class. Every driver and service is one object derived from
// CQuorvan_DAEMOND: it gets a worker thread, two bounded input queues
// (telegrams from routing, client messages from the dispatcher), the tick
// hooks and the life cycle start/open/close. Producers never wait for a
// daemon's work: OnNetvar and ON_DATA_READ_SERVER only append under the
// queue's lock, and the worker does the work later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/countdowns.h"
#include "foundation/critical_section.h"
#include "foundation/daemon_host.h"
#include "foundation/network_msg.h"
#include "foundation/telegram.h"

// The client message ids a daemon serves: a constant array of the daemon's
// class. The dispatcher answers an id that neither the server nor any
// daemon serves as unknown.
struct ClientMessageIds {
  const int32_t* ids = nullptr;
  std::size_t count = 0;
  template <std::size_t N>
  constexpr ClientMessageIds(const int32_t (&a)[N]) : ids(a), count(N) {}
  constexpr ClientMessageIds() = default;
  bool Contains(int32_t typ) const {
    for (std::size_t i = 0; i < count; ++i)
      if (ids[i] == typ) return true;
    return false;
  }
};

// Which key of "quorvan_watchdog.ini" switches the check of a supervised
// thread on.
enum class WatchdogSwitch { LogicGui, Can, ModbusRead };

// A thread of a daemon that the thread watchdog supervises while the daemon
// runs: the thread counts its passes into `ticks`.
struct SupervisedThread {
  const char* name;  // as the watchdog's log lines name it ("LOGIC GUI")
  CWatchdogTicks* ticks;
  WatchdogSwitch key;
};

class CQuorvan_DAEMOND {
 public:
  // Telegram queue: emptied when it holds more than this many (or, with a
  // larger unit table, more than the units plus kNetvarUnitMargin).
  static constexpr std::size_t kNetvarQueueLimit = 5000;
  static constexpr std::size_t kNetvarUnitMargin = 500;
  // Message queue: above kMsgQueueLimit items the oldest are dropped down to
  // kMsgQueueKeep; the payloads held are bounded in bytes as well, the oldest
  // going first, so a few large messages cannot exhaust the board's memory.
  static constexpr std::size_t kMsgQueueLimit = 1000;
  static constexpr std::size_t kMsgQueueKeep = 500;
  static constexpr std::size_t kMsgQueueMaxBytes = 8u * 1024u * 1024u;
  // How long close waits for the worker, and open for a worker that a close
  // could not stop in time.
  static constexpr int kStopWaitMs = 2000;

  // `origin` is the FROM_ code of the telegrams the daemon produces; Route
  // queues with it, and routing skips the daemon for it.
  CQuorvan_DAEMOND(CDaemonHost& host, int32_t origin);
  // Daemons live for the whole run. A derived class that is destroyed anyway
  // (tests) must close() first; the base then waits for its worker to end.
  virtual ~CQuorvan_DAEMOND();
  CQuorvan_DAEMOND(const CQuorvan_DAEMOND&) = delete;
  CQuorvan_DAEMOND& operator=(const CQuorvan_DAEMOND&) = delete;

  // Restart from the settings: close, test the enabling key, open. Base: 1.
  virtual int start();
  // Takes the flags and the name, logs "<name>::open" and starts the worker.
  // Returns 1, or 0 when the worker thread could not be created (logged).
  virtual int open(uint8_t want_netvars, uint8_t want_server_data, const char* name);
  // Stops the worker (waiting at most kStopWaitMs) and empties both queues.
  virtual int close();
  // Queues a routed telegram for the worker.
  virtual void OnNetvar(TelegramRecord tgm);
  // Queues a copy of a client message; the caller keeps its buffer.
  virtual void ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);
  // Worker-side handlers; the base does nothing. data is nullptr (len 0) for
  // a message without payload.
  virtual void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);
  virtual void Thread_OnNetvar(TelegramRecord tgm);
  virtual void Thread_Init();
  virtual void Thread_Exit();
  // Once per worker pass; the base sleeps m_cycle_ms.
  virtual void Thread_Cycle();
  // With m_wake_on_netvar: whether this queued telegram ends the worker's
  // pause. A link passes over what it would not send, so routine traffic
  // does not wake it. Called on the routing thread; must be cheap.
  virtual bool Wakes_Worker(const TelegramRecord& tgm) const;
  // Called by the tick thread whether the worker runs or not.
  virtual void Thread_OnTimer_10ms();
  virtual void Thread_OnTimer_100ms();
  virtual void Thread_OnTimer_1s();
  virtual void Thread_OnTimer_10s();
  virtual void Thread_OnTimer_60s();
  virtual void Thread_OnTimer_1h();

  // The client messages this daemon's class serves (none by default).
  virtual ClientMessageIds Served_Messages() const { return {}; }
  // The daemon's part of the answer to Req_Daemon_State, sent to `client`
  // while its worker runs (nothing by default).
  virtual void Report_State(int32_t /*client*/) {}
  // The thread the watchdog supervises while the worker runs (none by
  // default).
  virtual const SupervisedThread* Supervised_Thread() const { return nullptr; }
  // A unit's response time-out has just made it invalid (housekeeping, on
  // the tick thread). Nothing by default.
  virtual void Units_Timed_Out() {}

  int start_thread();
  int stop_thread();

  CDaemonHost& Host() const { return *m_host; }
  int32_t Origin() const { return m_origin; }

  // The unit table's size, which raises the telegram queue's limit; the
  // settings set it whenever they load the units.
  static void Set_Unit_Count(std::size_t units);
  static std::size_t Netvar_Limit();

  std::atomic<uint8_t> m_want_server_data{0};
  std::atomic<uint8_t> m_want_netvars{0};
  std::atomic<int32_t> m_cycle_ms{100};
  // 1 from the start of the worker until it has left its loop.
  std::atomic<uint8_t> m_thread_running{0};
  // 1 from a close until the worker has left its loop.
  std::atomic<uint8_t> m_stop_request{0};
  std::string m_name;

 protected:
  // Queues a telegram for routing with this daemon's origin.
  void Route(const TelegramRecord& t) const { m_host->Route(t, m_origin); }

  CCriticalSection m_msg_lock;
  CCriticalSection m_netvar_lock;
  std::deque<Network_Msg_Item> m_msg_queue;  // guarded by m_msg_lock
  std::size_t m_msg_bytes = 0;               // payload bytes queued, guarded by m_msg_lock
  std::deque<TelegramRecord> m_netvar_queue;  // guarded by m_netvar_lock
  // A bus link sets this in its constructor: its worker's cycle pause then
  // ends as soon as a telegram is queued, so a panel's write reaches the bus
  // without waiting out the rest of m_cycle_ms. The pause stays the longest
  // the worker sleeps; other daemons keep the plain sleep.
  bool m_wake_on_netvar = false;

 private:
  CDaemonHost* m_host;
  int32_t m_origin;

  void thread_daemon();
  void drain_netvars();
  void drain_messages();
  // Spawns the worker; m_life_lock held. Returns false when that failed.
  bool spawn_worker_locked();
  void wait_for_worker(int max_ms) const;

  // Orders worker start, stop and the worker's own exit decision.
  CCriticalSection m_life_lock;
  std::thread m_thread;
  // An open found a worker that a close could not stop in time: that worker
  // runs Thread_Exit, then starts over with Thread_Init instead of ending.
  bool m_start_pending = false;  // guarded by m_life_lock

  std::mutex m_wake_mutex;
  std::condition_variable m_wake_cv;
  bool m_woken = false;  // guarded by m_wake_mutex
};
