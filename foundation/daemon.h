// The daemon base class. Every driver and service is one object derived from
// CQuorvan_DAEMOND: it gets a worker thread, two bounded input queues
// (telegrams from routing, client messages from the dispatcher), the tick
// hooks and the life cycle start/open/close. Producers never wait for a
// daemon's work: OnNetvar and ON_DATA_READ_SERVER only append under the
// queue's lock, and the worker does the work later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/critical_section.h"
#include "foundation/daemon_host.h"
#include "foundation/network_msg.h"
#include "foundation/telegram.h"
#include "foundation/thread_end.h"
#include "foundation/wake_event.h"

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

// A thread of a daemon that the thread watchdog supervises while the daemon
// runs: the thread counts its passes with Host().WatchdogTick(key).
struct SupervisedThread {
  const char* name;  // as the watchdog's log lines name it ("LOGIC GUI")
  WatchdogSwitch key;
};

// What a daemon's class does of its own in the worker's cycle and on the
// 10 ms and 100 ms ticks. Daemon_Class_Hooks<T>() reads it off the class
// where the daemon is created; a daemon created without it counts as doing
// all three.
struct DaemonClassHooks {
  bool cycle = true;        // overrides Thread_Cycle
  bool timer_10ms = true;   // overrides Thread_OnTimer_10ms
  bool timer_100ms = true;  // overrides Thread_OnTimer_100ms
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
  // Work ends the worker's pause at once, unless its last pass found more
  // than one item waiting (a stream) and began less than this long ago (or
  // m_cycle_ms, when shorter): then when that time has passed. A daemon
  // answers single requests at once and takes a stream of telegrams in a
  // hundred passes a second instead of one pass per telegram.
  static constexpr int kWorkerPaceMs = 10;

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
  // 1, or 0 from a class that could not save what it held (logged by it):
  // a stop then ends with a failure status.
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
  // Once per worker pass; the base pauses: Wait_For_Work(Idle_Wait_Ms()).
  // A class that overrides it and calls the base keeps that pause.
  virtual void Thread_Cycle();
  // With m_wake_on_netvar: whether this queued telegram ends the worker's
  // pause. A link passes over what it would not send, so routine traffic
  // does not wake it. Called on the routing thread; must be cheap.
  virtual bool Wakes_Worker(const TelegramRecord& tgm) const;
  // Ends the worker's pause now, or its next one: for the daemon's own
  // threads and tick handlers when they have made work for the worker. On
  // a thread that holds a qv::WakeBatch, at the end of the batch.
  void Wake_Worker();
  // Whether the 10 ms tick has work here now: the tick sleeps while no
  // daemon wants it. The base: while the worker runs, if the class has a
  // 10 ms handler of its own. A class whose 10 ms work must go on while
  // its worker is stopped, or that has none in some configurations, says
  // so here. Called on the tick threads; must be cheap.
  virtual bool Wants_Timer_10ms() const;
  // The same for the 100 ms tick, which sleeps from one wall-clock second
  // to the next while no daemon wants it (the 1 s to 1 h steps go on). A
  // class whose 100 ms work comes and goes says so here and calls
  // Tick_Demand_Changed when it comes.
  virtual bool Wants_Timer_100ms() const;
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

  // Called after every open and by Tick_Demand_Changed: the 10 ms and
  // 100 ms ticks look again whether a daemon wants them (the server sets
  // this).
  static void Set_Tick_Demand_Hook(void (*hook)());
  // A daemon's tick work has come (Wants_Timer_10ms or Wants_Timer_100ms
  // may have become true): a sleeping tick wakes. Cheap while both run.
  static void Tick_Demand_Changed();

  // What the class does of its own (see DaemonClassHooks).
  void Set_Class_Hooks(DaemonClassHooks hooks) { m_class_hooks = hooks; }
  DaemonClassHooks Class_Hooks() const { return m_class_hooks; }

  std::atomic<uint8_t> m_want_server_data{0};
  std::atomic<uint8_t> m_want_netvars{0};
  // The worker's pause at the end of a pass, as far as the class has cycle
  // work, and the longest a telegram that does not wake it waits.
  std::atomic<int32_t> m_cycle_ms{100};
  // 1 from the start of the worker until it has left its loop.
  std::atomic<uint8_t> m_thread_running{0};
  // 1 from a close until the worker has left its loop.
  std::atomic<uint8_t> m_stop_request{0};
  std::string m_name;

 protected:
  // Queues a telegram for routing with this daemon's origin.
  void Route(const TelegramRecord& t) const { m_host->Route(t, m_origin); }

  // The longest the worker pauses at the end of a pass when nothing comes
  // for it, in ms; -1: until something comes. The base: m_cycle_ms for a
  // class whose Thread_Cycle has work of its own, -1 for one without. A
  // class that knows when its cycle work is due says so here and wakes the
  // worker (Wake_Worker) when it becomes due.
  virtual int Idle_Wait_Ms() const;
  // The pause: returns when a telegram that wakes the worker, a client
  // message, Wake_Worker, a stop or the shutdown comes, or when max_ms have
  // passed (-1: no limit). A telegram that does not wake the worker ends the
  // pause within m_cycle_ms.
  void Wait_For_Work(int max_ms);
  // A pause of the class's own (a device's poll period, a retry), ms long;
  // work queued meanwhile waits for the next pass. It sleeps through, and a
  // stop or the shutdown ends it: true then. The second form takes the
  // pause on `clock`: a test's clock runs through it in its own steps.
  bool Pause_Unless_Stopped(int ms);
  bool Pause_Unless_Stopped(const CClock& clock, int ms);
  // Waits until the worker has left its loop, at most max_ms (-1: no
  // limit). For a derived class's destructor, after its close: the worker
  // may still use the class's members to its last line.
  void wait_for_worker(int max_ms) const;
  // Takes the routed telegrams the worker has not handled yet, for a close
  // or a worker's exit that must not lose them.
  std::deque<TelegramRecord> Take_Queued_Netvars();

  CCriticalSection m_msg_lock;
  CCriticalSection m_netvar_lock;
  std::deque<Network_Msg_Item> m_msg_queue;  // guarded by m_msg_lock
  std::size_t m_msg_bytes = 0;               // payload bytes queued, guarded by m_msg_lock
  std::deque<TelegramRecord> m_netvar_queue;  // guarded by m_netvar_lock
  // A queued telegram ends the worker's pause when Wakes_Worker says so. A
  // daemon that must not wake on every routed telegram (it only gathers
  // them for later) sets this to false: its telegrams then wait for the end
  // of the pause, m_cycle_ms at most. Client messages always wake.
  bool m_wake_on_netvar = true;

 private:
  CDaemonHost* m_host;
  int32_t m_origin;

  void thread_daemon();
  // Each returns the items it handled.
  std::size_t drain_netvars();
  std::size_t drain_messages();
  bool netvars_queued();
  // Spawns the worker; m_life_lock held. Returns false when that failed.
  bool spawn_worker_locked();

  // Orders worker start, stop and the worker's own exit decision.
  CCriticalSection m_life_lock;
  std::thread m_thread;
  // The worker counted from its start until it has left its loop (as
  // m_thread_running), so a stop waits for its end without polling.
  qv::ThreadEnd m_worker_end;
  // An open found a worker that a close could not stop in time: that worker
  // runs Thread_Exit, then starts over with Thread_Init instead of ending.
  bool m_start_pending = false;  // guarded by m_life_lock

  DaemonClassHooks m_class_hooks;

  // The worker's pause. Work that ends it is queued first, then sets
  // m_work_pending and wakes; the worker clears the flag, then drains its
  // queues, so nothing queued before a wake waits for the next one.
  qv::WakeEvent m_wake;
  std::atomic<bool> m_work_pending{false};
  // Ends Pause_Unless_Stopped on a stop.
  qv::WakeEvent m_stop_wake;
  // Set while the worker pauses longer than m_cycle_ms: a telegram that
  // does not wake it wakes it after all, to shorten the pause to a cycle.
  std::atomic<bool> m_long_pause{false};
  // When the worker last left its pause, and the items its last pass
  // handled (worker thread only).
  std::chrono::steady_clock::time_point m_last_pass{};
  std::size_t m_pass_items = 0;
};

// The hooks of class T, read off its declarations: a member that T (or a
// class between it and the base) declares is its own.
template <class T>
constexpr DaemonClassHooks Daemon_Class_Hooks() {
  static_assert(std::is_base_of_v<CQuorvan_DAEMOND, T>, "a daemon class");
  return {!std::is_same_v<decltype(&T::Thread_Cycle), void (CQuorvan_DAEMOND::*)()>,
          !std::is_same_v<decltype(&T::Thread_OnTimer_10ms), void (CQuorvan_DAEMOND::*)()>,
          !std::is_same_v<decltype(&T::Thread_OnTimer_100ms), void (CQuorvan_DAEMOND::*)()>};
}

// Creates a daemon of class T with its hooks known.
template <class T, class... Args>
T* New_Daemon(Args&&... args) {
  T* d = new T(std::forward<Args>(args)...);
  d->Set_Class_Hooks(Daemon_Class_Hooks<T>());
  return d;
}
