// Tick logic and the POSIX timers behind it; see ticks.h.
#include "server/ticks.h"

#include <poll.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "foundation/countdowns.h"
#include "foundation/log.h"
#include "foundation/thread_name.h"

namespace {

void max_into(std::atomic<int64_t>& cell, int64_t v) {
  if (v > cell.load(std::memory_order_relaxed)) cell.store(v, std::memory_order_relaxed);
}

}  // namespace


// ---------------------------------------------------------------- CTickCore

template <class Pass>
void CTickCore::run_passes(int period, std::atomic<int64_t>& last_call, int64_t& lateness,
                           std::atomic<int64_t>& jitter, std::atomic<int64_t>& run, Pass pass) {
  const int64_t now = m_clock.MonotonicMs();
  const int64_t last = last_call.load(std::memory_order_relaxed);
  // Before the first re-initialisation has set the last call there is no
  // interval to speak of: count the call as on time.
  const int64_t interval = last == 0 ? period : now - last;
  max_into(jitter, interval);
  lateness += interval;
  last_call.store(now, std::memory_order_relaxed);

  for (int n = 0; n < 3; ++n) {
    const int64_t start = m_clock.MonotonicMs();
    pass();
    max_into(run, m_clock.MonotonicMs() - start);
    lateness -= period;
    if (lateness < period) break;
  }
  // Whatever is left beyond three passes is forgotten, not replayed.
  lateness = 0;
}

void CTickCore::timed_step(std::atomic<int64_t>& run, bool keep_max, const char* jitter_line,
                           void (CTickCore::*step)()) {
  const int64_t start = m_clock.MonotonicMs();
  (this->*step)();
  const int64_t took = m_clock.MonotonicMs() - start;
  if (keep_max)
    max_into(run, took);
  else
    run.store(took, std::memory_order_relaxed);
  if (took >= 1000) log_printf(jitter_line, static_cast<int>(took));
}

void CTickCore::OnTimer_10ms_Tick() {
  run_passes(10, m_last_10, m_lateness_10, m_jitter_10, m_run_10, [this] { Pass_10ms(); });
}

void CTickCore::OnTimer_100ms_Tick() {
  run_passes(100, m_last_100, m_lateness_100, m_jitter_100, m_run_100, [this] { Pass_100ms(); });

  // At most one 1 s step per call, however many seconds a late call spans.
  std::tm local{};
  m_clock.LocalNow(local);
  const int sec = local.tm_sec;
  if (sec != m_last_second) {
    ++m_pending_seconds;
    m_last_second = sec;
  }

  if (m_pending_seconds > 0) {
    timed_step(m_run_1s, true, QV_LOG_FORMAT("Thread_OnTimer_1s jitter: %dms\n"), &CTickCore::Step_1s);
    if (Countdown_Step(Publish_Countdown)) Publish_Due();
    ++m_count_10s;
    ++m_count_60s;
    ++m_count_1h;
    m_pending_seconds = 0;
  }
  if (m_count_10s > 9) {
    timed_step(m_run_10s, true, QV_LOG_FORMAT("Thread_OnTimer_10s jitter: %dms\n"), &CTickCore::Step_10s);
    if (Log_Realtime()) Log_Statistics();
    Wd_Logic_Gui.ticks = 0;
    Wd_Can.ticks = 0;
    Wd_Modbus_Read.ticks = 0;
    Wd_Main_Thread.ticks = 0;
    Wd_Net_Svr_Send.ticks = 0;
    m_count_10s = 0;
  }
  if (m_count_60s > 59) {
    timed_step(m_run_60s, false, QV_LOG_FORMAT("Thread_OnTimer_60s jitter: %dms\n"), &CTickCore::Step_60s);
    m_count_60s = 0;
  }
  if (m_count_1h >= 3600) {
    timed_step(m_run_1h, false, QV_LOG_FORMAT("Thread_OnTimer_1h jitter: %dms\n"), &CTickCore::Step_1h);
    m_count_1h = 0;
  }
}

void CTickCore::Resume_10ms() { m_last_10.store(0, std::memory_order_relaxed); }
void CTickCore::Resume_100ms() { m_last_100.store(0, std::memory_order_relaxed); }

void CTickCore::Reset_Last_Calls() {
  const int64_t now = m_clock.MonotonicMs();
  m_last_10.store(now, std::memory_order_relaxed);
  m_last_100.store(now, std::memory_order_relaxed);
}

CTickCore::Stats CTickCore::Get_Stats() const {
  return Stats{m_jitter_10.load(), m_jitter_100.load(), m_run_10.load(),  m_run_100.load(),
               m_run_1s.load(),    m_run_10s.load(),    m_run_60s.load(), m_run_1h.load()};
}

void CTickCore::Log_Statistics() {
  int clients = 0, threads = 0;
  Statistics_Counts(clients, threads);
  const int r10 = static_cast<int>(m_run_10.exchange(0));
  const int r100 = static_cast<int>(m_run_100.exchange(0));
  const int r1s = static_cast<int>(m_run_1s.exchange(0));
  const int r10s = static_cast<int>(m_run_10s.exchange(0));
  const int r60s = static_cast<int>(m_run_60s.load());
  const int r1h = static_cast<int>(m_run_1h.load());
  log_printf("-------------------------\n");
  log_printf("NET THREADS CLIENT   : %d\n", clients);
  log_printf("NET THREADS SERVER   : %d\n", threads);
  log_printf("RT LOGIC GUI    TICKS: %d\n", static_cast<int>(Wd_Logic_Gui.ticks.load()));
  log_printf("RT CAN          TICKS: %d\n", static_cast<int>(Wd_Can.ticks.load()));
  log_printf("RT MAIN THREAD  TICKS: %d\n", static_cast<int>(Wd_Main_Thread.ticks.load()));
  log_printf("RT NETWORK      TICKS: %d\n", static_cast<int>(Wd_Net_Svr_Send.ticks.load()));
  log_printf("RT  10ms: %dms = %0.2f%%\n", r10, r10 / 0.1);
  log_printf("RT 100ms: %dms = %0.2f%%\n", r100, static_cast<double>(r100));
  log_printf("RT    1s: %dms = %0.2f%%\n", r1s, r1s / 10.0);
  log_printf("RT   10s: %dms = %0.2f%%\n", r10s, r10s / 100.0);
  log_printf("RT   60s: %dms = %0.2f%%\n", r60s, r60s / 600.0);
  log_printf("RT 3600s: %dms = %0.2f%%\n", r1h, r1h / 36000.0);
  log_printf("RT Jitter  10ms = %dms\n", static_cast<int>(m_jitter_10.exchange(0)));
  log_printf("RT Jitter 100ms = %dms\n", static_cast<int>(m_jitter_100.exchange(0)));
  log_printf("-------------------------\n");
}

// ----------------------------------------------------------------- RT_TIMER

RT_TIMER::~RT_TIMER() { stop(); }

int RT_TIMER::start(Callback on_10ms, Callback on_100ms) {
  m_callback[0] = on_10ms;
  m_callback[1] = on_100ms;
  if (m_running.exchange(true)) return 1;
  m_stop = false;
  for (Which w : {k10ms, k100ms}) m_threads[w] = std::thread(&RT_TIMER::timer_thread, this, w);
  if (m_stall_report.load() != nullptr) m_watch = std::thread(&RT_TIMER::watch_thread, this);
  return 1;
}

int RT_TIMER::stop() {
  m_stop = true;
  for (qv::WakeEvent& e : m_resume) e.Wake();
  m_watch_wake.Wake();
  if (m_watch.joinable()) m_watch.join();
  // Each thread sees the flag at its next expiry; a callback that is
  // running finishes its step first (a re-initialisation can take a while).
  for (std::thread& t : m_threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // a callback that stops its own timer
    else
      t.join();
  }
  m_running = false;
  return 1;
}

bool RT_TIMER::wanted(Which which) const {
  Demand d = m_wanted[which].load();
  return d == nullptr || d();
}

void RT_TIMER::Check_Demand(Which which) {
  if (!m_paused[which].load()) return;
  if (wanted(which)) m_resume[which].Wake();
}

namespace {
// The sleeping 100 ms timer fires this long after the wall clock's second
// has changed: a wall clock that is being slewed runs a little slower than
// the monotonic one, and a call just before the change would find the old
// second.
constexpr long kAfterSecondMs = 5;

void arm(int fd, long first_ms, long period_ms) {
  struct itimerspec its {};
  its.it_value.tv_sec = first_ms / 1000;
  its.it_value.tv_nsec = (first_ms % 1000) * 1000L * 1000L;
  its.it_interval.tv_nsec = period_ms * 1000L * 1000L;
  timerfd_settime(fd, 0, &its, nullptr);
}
}  // namespace

long Ms_To_Next_Second(int64_t wall_ms) {
  const int64_t into_second = ((wall_ms % 1000) + 1000) % 1000;
  return static_cast<long>(1000 - into_second + kAfterSecondMs);
}

void RT_TIMER::wait_next_second(int fd, Which which) {
  // A relative wait, recomputed each time: a wall clock that is set meanwhile
  // costs one call that finds no new second, never a long sleep.
  arm(fd, Ms_To_Next_Second(get_time_ms()), 0);
  qv::WakeEvent& resume = m_resume[which];
  pollfd p[2] = {{fd, POLLIN, 0}, {resume.Fd(), POLLIN, 0}};
  // Without a wake descriptor the demand is looked at every 10 ms.
  const int r = ::poll(p, resume.Fd() >= 0 ? 2 : 1, resume.Fd() >= 0 ? -1 : 10);
  if (r > 0 && (p[0].revents & POLLIN)) {
    uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations) && !m_stop.load()) {
      if (Resumed resumed = m_resumed[which].load()) resumed();
      call(which, 100);
    }
  }
  if (resume.Fd() < 0 || (r > 0 && (p[1].revents & POLLIN))) resume.Wait(0);
}

bool RT_TIMER::pause(Which which, int fd) {
  arm(fd, 0, 0);  // disarmed
  // Announced before the demand is asked again: a Check_Demand after the
  // question wakes the pause, one before it finds the demand here.
  m_paused[which] = true;
  for (;;) {
    if (m_stop.load() || wanted(which)) break;
    if (which == k10ms)
      m_resume[which].Wait(-1);
    else
      wait_next_second(fd, which);
  }
  m_paused[which] = false;
  if (m_stop.load()) return false;
  if (Resumed resumed = m_resumed[which].load()) resumed();
  const long period_ms = which == k10ms ? 10 : 100;
  arm(fd, period_ms, period_ms);
  return true;
}

void RT_TIMER::timer_thread(Which which) {
  const int period_ms = which == k10ms ? 10 : 100;
  qv::name_this_thread(which == k10ms ? "tick 10ms" : "tick 100ms");
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return;  // the ticks are missing, as with a timer that cannot be created
  arm(fd, period_ms, period_ms);

  while (!m_stop.load()) {
    if (!wanted(which) && !pause(which, fd)) break;
    uint64_t expirations = 0;
    const ssize_t n = read(fd, &expirations, sizeof expirations);
    if (n != static_cast<ssize_t>(sizeof expirations)) continue;  // EINTR
    if (m_stop.load()) break;
    // Expirations counted during the last run were skipped.
    call(which, period_ms);
  }
  close(fd);
}

void RT_TIMER::call(Which which, int period_ms) {
  Callback cb = m_callback[which].load();
  if (cb == nullptr) return;
  m_busy_since[which].store(get_mono_ms());
  cb(period_ms);
  m_busy_since[which].store(0);
}

void RT_TIMER::watch_thread() {
  qv::name_this_thread("tick watch");
  const int64_t after = m_stall_after_ms.load();
  int64_t stall_since[2] = {0, 0};  // the call whose stall is followed
  int64_t next_report[2] = {0, 0};
  while (!m_stop.load()) {
    const int64_t now = get_mono_ms();
    int64_t wait = after;
    for (Which w : {k10ms, k100ms}) {
      const int64_t since = m_busy_since[w].load();
      if (since == 0) continue;
      if (since != stall_since[w]) {
        stall_since[w] = since;
        next_report[w] = since + after;
      }
      if (now >= next_report[w]) {
        if (StallReport report = m_stall_report.load()) report(w, now - since);
        next_report[w] = now + after;
      }
      if (next_report[w] - now < wait) wait = next_report[w] - now;
    }
    m_watch_wake.Wait(static_cast<int>(wait > 0 ? wait : 1));
  }
}
