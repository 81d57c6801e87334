// The tick object: two periodic timers of 10 ms and 100 ms drive every
// periodic piece of work. The 100 ms callback derives the 1 s step from the
// changing second of the local time, and the 10 s, 60 s and 1 h steps from
// counted 1 s steps. A late callback repeats its daemon pass, at most three
// passes in all, while whole periods are left over; lateness is measured on
// the monotonic clock so that setting the wall clock never looks like a
// stall. CTickCore holds that logic with an injectable clock; RT_TIMER owns
// the timers that call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>

#include "foundation/clock.h"
#include "foundation/wake_event.h"


class CTickCore {
 public:
  explicit CTickCore(const CClock& clock) : m_clock(clock) {}
  virtual ~CTickCore() = default;

  void OnTimer_10ms_Tick();
  void OnTimer_100ms_Tick();

  // Sets both last-call times to now, so that time spent so far (a
  // re-initialisation) does not count as lateness.
  void Reset_Last_Calls();
  // A timer starts again after a time without demand (the 100 ms one also
  // each second while it sleeps): that time is no lateness either.
  void Resume_10ms();
  void Resume_100ms();

  // Logs the statistics block and resets the maxima that it reports.
  void Log_Statistics();

  struct Stats {
    int64_t jitter_10, jitter_100;
    int64_t run_10, run_100, run_1s, run_10s, run_60s, run_1h;
  };
  Stats Get_Stats() const;

 protected:
  // The work of each step; the production core calls the daemons and the
  // housekeeping here, tests count.
  virtual void Pass_10ms() {}
  virtual void Pass_100ms() {}
  virtual void Step_1s() {}      // housekeeping, then every daemon's 1 s operation
  virtual void Publish_Due() {}  // Publish_Countdown ran out
  virtual void Step_10s() {}     // thread watchdog, then every daemon's 10 s operation
  virtual bool Log_Realtime() { return false; }
  virtual void Statistics_Counts(int& clients, int& server_threads) {
    clients = 0;
    server_threads = 0;
  }
  virtual void Step_60s() {}     // the unit values when they changed, then every daemon's 60 s operation
  virtual void Step_1h() {}      // save the unit values, then every daemon's 1 h operation
  // Within Step_60s: the 1 h step follows in the same pass.
  bool Hour_Due() const { return m_count_1h >= 3600; }

 private:
  template <class Pass>
  void run_passes(int period, std::atomic<int64_t>& last_call, int64_t& lateness, std::atomic<int64_t>& jitter,
                  std::atomic<int64_t>& run, Pass pass);
  void timed_step(std::atomic<int64_t>& run, bool keep_max, const char* jitter_line, void (CTickCore::*step)());

  const CClock& m_clock;

  // 1 s step bookkeeping, used by the 100 ms callback only.
  int32_t m_pending_seconds = 0;
  int32_t m_count_10s = 0;
  int32_t m_count_60s = 0;
  int32_t m_count_1h = 0;
  int32_t m_last_second = 0;

  // Each callback writes its own values; the statistics read them from the
  // other callback's thread, hence atomics.
  std::atomic<int64_t> m_last_10{0}, m_last_100{0};
  int64_t m_lateness_10 = 0, m_lateness_100 = 0;
  std::atomic<int64_t> m_jitter_10{0}, m_jitter_100{0};
  std::atomic<int64_t> m_run_10{0}, m_run_100{0}, m_run_1s{0}, m_run_10s{0}, m_run_60s{0}, m_run_1h{0};
};

// How long the sleeping 100 ms timer waits from the wall-clock time
// wall_ms (ms since 1970): until a few milliseconds after the next second
// has begun, so that its call reads the new second (CClock::Now).
long Ms_To_Next_Second(int64_t wall_ms);

// The two periodic timers on the monotonic clock. Each has a thread of its
// own that waits for the expiry and runs the callback, so tick work
// overlaps the main loop and the daemon workers, and the 10 ms and 100 ms
// callbacks overlap each other. Expiries that fall into a callback's run
// are lost: a callback never runs twice at the same time and never
// replays what it missed. (timerfd instead of SIGEV_THREAD timers: the same
// behaviour without a thread per expiry, and it runs under
// ThreadSanitizer.)
//
// Each timer runs only while something wants it: with a demand function
// set, its thread disarms the timer when the function says no, and sleeps
// until Check_Demand finds it wanted again (the 100 ms callback asks every
// time, a daemon's open and a daemon whose tick work comes at once). The
// sleeping 100 ms timer still calls its callback once a second, just after
// the wall clock's second has changed, so the 1 s, 10 s, 60 s and 1 h steps
// keep their pace. An idle server then does not wake a hundred and ten
// times a second for nothing.
class RT_TIMER {
 public:
  using Callback = void (*)(int period_ms);
  using Demand = bool (*)();
  using Resumed = void (*)();
  enum Which { k10ms = 0, k100ms = 1 };

  RT_TIMER() = default;
  ~RT_TIMER();
  RT_TIMER(const RT_TIMER&) = delete;
  RT_TIMER& operator=(const RT_TIMER&) = delete;

  // Stores both callbacks and starts the timer threads unless they run. 1.
  int start(Callback on_10ms, Callback on_100ms);
  // Stops both timers and waits until no callback runs any more, so callers
  // may close what the callbacks use. 1.
  int stop();

  bool running() const { return m_running.load(); }

  // Whether a timer has work (nullptr: always), and what to call when it
  // starts again after a pause (and, for the 100 ms timer, before each of
  // its calls during the pause). Set before start.
  void Set_Demand(Which which, Demand wanted, Resumed resumed) {
    m_wanted[which] = wanted;
    m_resumed[which] = resumed;
  }
  void Set_10ms_Demand(Demand wanted, Resumed resumed) { Set_Demand(k10ms, wanted, resumed); }
  // Wakes a paused timer when it is wanted again; cheap otherwise.
  void Check_Demand(Which which);
  void Check_10ms_Demand() { Check_Demand(k10ms); }
  // True while a timer is paused for want of work.
  bool Paused(Which which) const { return m_paused[which].load(); }
  bool Paused_10ms() const { return Paused(k10ms); }

  // A callback that has not returned after `after_ms` is reported from a
  // thread of the timer's own, and again every `after_ms` while it lasts:
  // a stalled tick cannot see its own stall, and the watchdog check runs on
  // it. The report gets the timer and how long its callback has run. Set
  // before start; without a report no watch runs.
  static constexpr int kStallReportMs = 10000;
  using StallReport = void (*)(Which which, int64_t busy_ms);
  void Set_Stall_Report(StallReport report, int after_ms = kStallReportMs) {
    m_stall_report = report;
    m_stall_after_ms = after_ms;
  }

 private:
  void timer_thread(Which which);
  bool wanted(Which which) const;
  // A timer thread's pause: false when it ends for the stop.
  bool pause(Which which, int fd);
  // The sleeping 100 ms timer's wait for the next second, or a wake.
  void wait_next_second(int fd, Which which);
  // A callback's call, marked as running for the watch.
  void call(Which which, int period_ms);
  void watch_thread();

  std::atomic<Callback> m_callback[2] = {nullptr, nullptr};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::atomic<Demand> m_wanted[2] = {nullptr, nullptr};
  std::atomic<Resumed> m_resumed[2] = {nullptr, nullptr};
  std::atomic<bool> m_paused[2] = {false, false};
  qv::WakeEvent m_resume[2];
  std::thread m_threads[2];
  // Since when a callback runs (monotonic ms), 0 while none does.
  std::atomic<int64_t> m_busy_since[2] = {0, 0};
  std::atomic<StallReport> m_stall_report{nullptr};
  std::atomic<int> m_stall_after_ms{kStallReportMs};
  qv::WakeEvent m_watch_wake;  // the stop
  std::thread m_watch;
};
