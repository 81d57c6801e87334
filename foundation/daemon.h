// The daemon base class. Every driver and service is one object derived from
// CQuorvan_DAEMOND: it gets a worker thread, two bounded input queues
// (telegrams from routing, client messages from the dispatcher), the tick
// hooks and one life cycle, start/open/close, which the base tells it
// (daemon_life.h): the kind of each close, decided before the worker can
// act on it, the sockets it keeps or closes, and when what it held for a
// next run is handed on, written or said. Producers never wait for a
// daemon's work: OnNetvar and ON_DATA_READ_SERVER only append under the
// queue's lock, and the worker does the work later.
//
// The base's code, by what a reader looks for: daemon.cpp the life cycle
// (open, close, what a close keeps) and the send stage's part in it,
// daemon_worker.cpp the worker and its queues, daemon_ticks.cpp the tick
// hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/daemon_host.h"
#include "foundation/daemon_life.h"
#include "foundation/daemon_traits.h"
#include "foundation/network_msg.h"
#include "foundation/reopen_back_off.h"
#include "foundation/send_stage.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/thread_end.h"
#include "foundation/wake_event.h"
#include "foundation/writer_drops.h"
#include "foundation/writer_queue.h"

class CQuorvan_DAEMOND {
 public:
  // Telegram queue: holds at most this many (or, with a larger unit table,
  // the units plus kNetvarUnitMargin), shared fairly by their writers: when
  // it is full, the writer that holds the most gives up its oldest
  // (writer_queue.h); the worker takes them in the order routing gave them.
  // What is dropped is said per writer, at once and then once a minute with
  // the count. A send stage holds as many.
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
  // The program's stop gives the telegrams still queued in the send stages
  // this long, from its start, one bound for every daemon together (the
  // host's StopSendDeadline; the daemons send at once, each on its own
  // worker). A TP-UART line carries 20 to 50 telegrams a second, so this is
  // 400 to 1000 of them, and the whole stop stays well inside the 90 s the
  // service manager gives it.
  static constexpr int kStopSendMs = 20000;
  // Work ends the worker's pause at once, unless its last pass found more
  // than one item waiting (a stream) and began less than this long ago (or
  // m_cycle_ms, when shorter): then when that time has passed. A daemon
  // answers single requests at once and takes a stream of telegrams in a
  // hundred passes a second instead of one pass per telegram.
  static constexpr int kWorkerPaceMs = 10;
  // The pause before a driver tries again to open its line (a serial port,
  // a socket, a link) that it could not open or that failed under it: one
  // for every driver (foundation/reopen_back_off.h).
  static constexpr int kReopenMs = static_cast<int>(qv::ReopenBackOff::kReopenMs);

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
  // The close, in this order: decides its kind (what the server told, see
  // Tell_Close), stops the worker (waiting at most kStopWaitMs), then the
  // class's own part (Close_Own), then at the program's stop what the class
  // held for a next run (Held_At_Stop), and drops the client messages not
  // taken. What routing gave the daemon is handled before the worker
  // stops: the worker takes what is queued for it before it leaves its
  // loop, also during a re-initialisation's pause; what a worker busy past
  // the wait could not take waits for the next open, and at the program's
  // stop the close gives the worker the stop's bound for it, handles what
  // came after the worker's last look itself, or counts what it could not
  // handle. A send stage keeps what waits for its line, or at the
  // program's stop has it sent (see Use_Send_Stage); the sockets the class
  // registered are kept, or closed at the stop (Keep_Across_Close). 1, or
  // 0 when something could not be kept (logged: the base for its queue and
  // its send stage, a class for what it held): a stop then ends with a
  // failure status. A class that overrides it calls it first.
  virtual int close();
  // The server, before anything wakes the worker for the close to come (a
  // re-initialisation, the module's own restart, the program's stop): the
  // kind the close decides, which the worker's exit, the sockets and what
  // the class held follow. A close nobody told of is the program's stop
  // when the host stops, else a restart. Any thread.
  void Tell_Close(CloseKind kind) { m_life.Tell(kind); }
  // Queues a routed telegram for the worker, as `writer` wrote it: one
  // for the daemon's line goes straight into its send stage, also while a
  // re-initialisation has closed the daemon (see Use_Send_Stage).
  virtual void OnNetvar(TelegramRecord tgm, TelegramWriter writer);
  // The same, written by the module of the telegram's origin.
  void OnNetvar(TelegramRecord tgm) { OnNetvar(tgm, Module_Writer(tgm.from)); }
  // Queues a copy of a client message; the caller keeps its buffer.
  virtual void ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);
  // Worker-side handlers; the base does nothing. data is nullptr (len 0) for
  // a message without payload. Thread_OnNetvar may also run during a
  // re-initialisation's pause (the worker's exit takes what routing gave
  // it), and at the program's stop on the closing thread once the worker
  // has ended; Thread_Exit comes after the worker's last telegram.
  virtual void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);
  virtual void Thread_OnNetvar(TelegramRecord tgm);
  virtual void Thread_Init();
  virtual void Thread_Exit();
  // Once per worker pass; the base pauses: Wait_For_Work(Idle_Wait_Ms()).
  // A class that overrides it and calls the base keeps that pause.
  virtual void Thread_Cycle();
  // With m_wake_on_netvar: whether this queued telegram (one not for the
  // daemon's line: those wake it when its stage may send) ends the
  // worker's pause, so routine traffic need not wake it. Called on the
  // routing thread; must be cheap.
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

  CDaemonHost& Host() const { return *m_host; }
  int32_t Origin() const { return m_origin; }

  // Telegrams waiting in the send stage (0 without one).
  std::size_t Send_Stage_Size() const { return m_stage ? m_stage->Size() : 0; }
  // The most telegrams the send stage holds (tests make it small).
  void Set_Send_Stage_Limit(std::size_t limit);
  CSendStage* Send_Stage() const { return m_stage.get(); }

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
  // For a worker that opens its line on its passes: whether a try is due
  // now, on the host's clock: at once after Reopen_Reset (a start), then
  // kReopenMs after each try (Reopen_Tried).
  bool Reopen_Due() const { return m_reopen.Due(m_host->Clock().MonotonicMs()); }
  void Reopen_Tried() { m_reopen.Tried(m_host->Clock().MonotonicMs()); }
  void Reopen_Reset() { m_reopen.Reset(); }
  // For a worker that tries in a loop of its own: the pause after a try
  // that failed, kReopenMs on the host's clock; true when a stop ended it.
  bool Pause_Before_Reopen() { return Pause_Unless_Stopped(m_host->Clock(), kReopenMs); }
  // The pause a line needs after each thing sent on it, ms long, on the
  // host's clock. While the daemon runs it is Pause_Unless_Stopped; at the
  // program's stop what waited still goes paced, but no pause runs past
  // the stop's bound for the sends.
  void Pause_After_Send(int ms);
  // For long work of the worker's outside its loop (an import in
  // Thread_Init): hands what routing has queued for it to Thread_OnNetvar
  // now, as a pass of the loop does, so that the queue's bound does not
  // drop telegrams just because the work is long. Nothing during a
  // re-initialisation's pause or once a close has asked the worker to
  // stop. Worker thread only.
  void Take_Routed();
  // Waits until the worker has left its loop, at most max_ms (-1: no
  // limit). For a derived class's destructor, after its close: the worker
  // may still use the class's members to its last line.
  void wait_for_worker(int max_ms) const;
  // The worker is asked to stop (a close, or the program's stop): a cycle
  // of the class's own (a poll, a reopen) ends here.
  bool Stop_Asked() const { return m_stop_request.load() == 1 || m_host->Stopping(); }
  // A re-initialisation's pause: the worker takes nothing until it ends,
  // and work of the class's own outside the worker's loop (a poll under
  // way, a read pass on the timer) gives way to it as well.
  bool Pause_Asked() const { return m_host->ReinitPause(); }
  // ---- What a close does with what the class holds (daemon_life.h) -----
  // The class's own part of every close, once the worker has ended (or the
  // close gave up waiting for it): its threads and readers stop, its line
  // or port closes, and a socket it registered is handed back
  // (qv::KeptSocket::Put), which the base keeps for the next open or, at
  // the program's stop, closes. Base: nothing.
  virtual void Close_Own();
  // At the program's stop, after Close_Own: what the class held for a next
  // run (a queue of its own, a spool, files not yet saved, a count of what
  // a link lost, a line it kept open) is written, closed, or said with its
  // count. False when something is lost: the stop then ends with a failure
  // status. At a re-initialisation or a restart it is kept, and the next
  // run takes it. May run beside a worker that outlived the close's wait:
  // what the worker also uses is guarded. Base: true.
  virtual bool Held_At_Stop();
  // For the constructor: a socket (a UDP port, a listener) the class hands
  // back at its close, which the base keeps or closes with the close's kind
  // and gives up, said, when a start leaves the daemon closed.
  void Keep_Across_Close(qv::KeptSocket& socket) { m_life.Keep_Socket(socket); }
  // A start that leaves the daemon closed: what waits for its line is
  // dropped, with a line that says `why`, and every socket it kept is
  // closed, and said.
  void Stay_Closed(const char* why);
  // For a start: the daemon has not been opened before in this program (the
  // start at the program's start, or the first after it was switched on).
  // A start delay that passes over what is routed belongs to it alone: a
  // start after a close follows on from what the close kept.
  bool First_Start() const { return !m_life.Opened_Before(); }
  // The kind of the close under way, or of the one told to come: for a
  // class whose close must know it before the base's close (which it then
  // calls) decides it.
  CloseKind Close_Kind() const { return m_life.Kind(m_host->Stopping()); }
  // Set while a re-initialisation's close stops the worker (and after any
  // close the worker outlived): its work on the line (a connect, a wait for
  // an answer) gives up at once. A send the close cut short is not the
  // line's failure: the base keeps its telegram for the next open. The
  // program's stop lets the worker send what waits instead. The flag is for
  // helpers that watch one.
  bool Cut_Short() const { return m_cut_short.load(); }
  const std::atomic<bool>& Cut_Short_Flag() const { return m_cut_short; }

  // ---- The send stage of a daemon that writes to a line (send_stage.h) ---
  // A daemon that writes to a line (a bus, a device, a controller) calls
  // Use_Send_Stage in its constructor and gives its line below; the base
  // does the rest. Every routed telegram that For_Line takes goes from
  // routing straight into the stage (the others reach Thread_OnNetvar),
  // and the worker sends from there, the writers taking turns, a slice at
  // a time between its passes: Line_Send runs on the worker (at the
  // program's stop, on the closing thread once the worker has ended; never
  // two at once). While the line is down what waits is held (bounded, the
  // writer with the most giving up its oldest); a re-initialisation's
  // close keeps it, with the telegram whose send it cut short, and
  // telegrams routed while the daemon is closed for it are kept too; at
  // the program's stop it is sent within the stop's one bound and the rest
  // counted, which fails the close. A start that leaves the daemon closed
  // drops what waits with Stay_Closed. `words` name the line in the
  // stage's log lines.
  void Use_Send_Stage(SendStageWords words);
  // Whether a routed telegram is for the line (the others reach
  // Thread_OnNetvar). Any thread; must be cheap. Base: all.
  virtual bool For_Line(const TelegramRecord& tgm) const;
  // Sends one telegram on the line: sent, the line is not up, or failed
  // (said by the daemon). Base: sent.
  virtual LineSend Line_Send(const TelegramRecord& tgm);
  // Whether the line is up: what waited for it may go. The daemon wakes the
  // worker (Wake_Worker) when its line comes up. Any thread. Base: up.
  virtual bool Line_Up() const;
  // What a telegram the line could not take does: waits for the line
  // (true, the base) or is dropped and counted, the count said when the
  // line is up again and at the close.
  virtual bool Holds_While_Down() const;
  // What waits for the line is dropped, with a line that says `why` (a
  // start that keeps the daemon open but its sending off; one that leaves
  // it closed says Stay_Closed).
  void Drop_Send_Stage(const char* why);

  // A daemon that talks to devices of its own from one worker (Modbus
  // slaves, I/O boards) gives each device a lane of the stage, one device
  // or many: a device that is away holds only its own telegrams (bounded,
  // and said when they go), the others go on, and at the program's stop
  // every lane sends within the one bound. Its start names the devices
  // (Use_Send_Lanes, before open: what waits is sorted into them at the
  // opening) and Line_Lane says which a telegram goes to. Line_Send
  // answers kNoLink for a device that is away (refused, or silent past its
  // time-out): its lane is tried again after the stage's hold-off, never
  // on every pass, or at once when the daemon hears from the device
  // (Lane_Back); a poll that finds it away says so too (Lane_Away), and
  // the daemon polls nothing of it while Lane_Held. A device the daemon
  // can reach apart from its worker (Tries_Lane_Apart) is tried again by
  // Try_Lane on the stage's try thread, so that its wait for an answer
  // holds up no other device. A write the device refused is said with
  // Lost_Write, once a minute per device with a count.
  void Use_Send_Lanes(std::vector<std::string> devices);
  // The lane of a routed telegram for the line. Any thread; must be cheap.
  // Base: 0.
  virtual std::size_t Line_Lane(const TelegramRecord& tgm) const;
  void Lane_Away(std::size_t lane);
  void Lane_Back(std::size_t lane);
  bool Lane_Held(std::size_t lane) const;
  // Whether the lane's device is tried again apart from the worker; asked
  // at the opening. Base: no.
  virtual bool Tries_Lane_Apart(std::size_t lane) const;
  // On the stage's try thread, beside the worker, which leaves the device
  // alone meanwhile: tries the lane's away device again with what is the
  // daemon's own for the try (its own connection; nothing the worker
  // uses), sending `tgm`, the lane's first write, or without one asking
  // what a poll asks. kNoLink while it is still away. Its connects and
  // waits end at `cut`. Base: kNoLink.
  virtual LineSend Try_Lane(std::size_t lane, const TelegramRecord* tgm, const CSendStage::TryCut& cut);
  // In Line_Send: the device refused the value `tgm` wrote for `target`.
  void Lost_Write(const TelegramRecord& tgm, const std::string& target, const char* why);

  CCriticalSection m_msg_lock;
  CCriticalSection m_netvar_lock;
  std::deque<Network_Msg_Item> m_msg_queue;  // guarded by m_msg_lock
  std::size_t m_msg_bytes = 0;               // payload bytes queued, guarded by m_msg_lock
  qv::WriterQueue<TelegramRecord> m_netvar_queue{kNetvarQueueLimit};  // guarded by m_netvar_lock
  // A queued telegram ends the worker's pause when Wakes_Worker says so. A
  // daemon that must not wake on every routed telegram (it only gathers
  // them for later) sets this to false: its telegrams then wait for the end
  // of the pause, m_cycle_ms at most. Client messages always wake.
  bool m_wake_on_netvar = true;

 private:
  // The send stage's view of the daemon (daemon.cpp), made with the stage.
  class StageLine;

  CDaemonHost* m_host;
  int32_t m_origin;

  void thread_daemon();
  // Each returns the items it handled.
  std::size_t drain_netvars();
  std::size_t drain_messages();
  bool netvars_queued();
  // The worker's exit: the queue takes no more, and the worker handles what
  // it holds, unless a close that could not wait for it has taken it over.
  void drain_netvars_at_exit();
  // Hands what is queued to Thread_OnNetvar on this thread, in its order,
  // until the queue is empty or a close has taken it over.
  void handle_queued_netvars();
  // The close's part for the telegram queue once the worker has ended or
  // the wait for it ran out; 0 when the stop loses telegrams (logged).
  int settle_netvars(bool ended, bool stopping);
  // OnNetvar for a daemon that takes routed telegrams. Not inlined: its
  // frame (a lock, the queue's push) would cost every daemon that takes none.
  [[gnu::noinline]] void queue_netvar(const TelegramRecord& tgm, TelegramWriter writer);
  // Spawns the worker; m_life_lock held. Returns false when that failed.
  bool spawn_worker_locked();
  // A worker starts (its queue takes telegrams), or did not start.
  void open_netvars(bool open);
  // Asks the worker to stop and waits for its end, at most wait_ms, and at
  // the program's stop while telegrams wait for it up to the stop's bound;
  // true when it has ended.
  bool stop_worker(int wait_ms, bool stopping);
  // The moment the program's stop ends the sends of the stages (the host's,
  // or this daemon's own from its first ask).
  int64_t stop_deadline();
  // What the overflow of the telegram queue dropped, said per writer: the
  // lines due now, or with `all` every count not said yet (a close).
  void say_netvar_drops(bool all = false);
  // The close's part for the client messages the worker did not take.
  void drop_messages();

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

  // Telegrams the full queue dropped, per writer.
  qv::WriterDrops m_netvar_drops;
  // Guarded by m_netvar_lock. The queue takes routed telegrams from a
  // worker's start until that worker's exit has begun: what it holds then
  // is all the worker has to handle.
  bool m_netvar_open = false;
  // A close could not wait for the worker: what is queued is the close's
  // (kept for the next worker, or counted at the stop), no longer the late
  // worker's. A worker's start clears it.
  bool m_netvar_taken_over = false;

  std::unique_ptr<StageLine> m_stage_line;
  std::unique_ptr<CSendStage> m_stage;
  std::atomic<bool> m_cut_short{false};
  CDaemonLife m_life;
  std::atomic<int64_t> m_stop_deadline{0};  // this daemon's own, when the host gives none
  qv::ReopenBackOff m_reopen;               // the worker's, or its start's while it is stopped
};

// The hooks of class T, read off its declarations: a member that T (or a
// class between it and the base) declares is its own.
template <class T>
constexpr DaemonClassHooks Daemon_Class_Hooks() {
  static_assert(std::is_base_of_v<CQuorvan_DAEMOND, T>, "a daemon class");
  return {!std::is_same_v<decltype(&T::Thread_Cycle), void (CQuorvan_DAEMOND::*)()>,
          !std::is_same_v<decltype(&T::Thread_OnTimer_10ms), void (CQuorvan_DAEMOND::*)()>,
          !std::is_same_v<decltype(&T::Thread_OnTimer_100ms), void (CQuorvan_DAEMOND::*)()>,
          !std::is_same_v<decltype(&T::Thread_OnNetvar), void (CQuorvan_DAEMOND::*)(TelegramRecord)>};
}

// Creates a daemon of class T with its hooks known.
template <class T, class... Args>
T* New_Daemon(Args&&... args) {
  T* d = new T(std::forward<Args>(args)...);
  d->Set_Class_Hooks(Daemon_Class_Hooks<T>());
  return d;
}
