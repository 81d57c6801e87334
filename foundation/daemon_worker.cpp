// The daemon base's worker and its two queues; see daemon.h. The worker
// takes each queue lock only to move one entry out, so a handler may itself
// queue telegrams or call another daemon's OnNetvar without deadlock. Log
// lines are written after the queue lock is released, because logging takes
// the trace queue's lock and no code holds two queue locks at once.
#include "foundation/daemon.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/thread_name.h"

namespace {

std::atomic<std::size_t> g_unit_count{0};

}  // namespace

void CQuorvan_DAEMOND::Set_Unit_Count(std::size_t units) { g_unit_count.store(units); }

std::size_t CQuorvan_DAEMOND::Netvar_Limit() {
  const std::size_t units = g_unit_count.load();
  return units > kNetvarQueueLimit ? units + kNetvarUnitMargin : kNetvarQueueLimit;
}

void CQuorvan_DAEMOND::wait_for_worker(int max_ms) const { m_worker_end.Join(max_ms); }

bool CQuorvan_DAEMOND::spawn_worker_locked() {
  // The previous worker has left its loop; collect it before its slot is reused.
  if (m_thread.joinable()) m_thread.join();
  m_stop_request = 0;
  m_thread_running = 1;
  m_worker_end.Begin();
  open_netvars(true);
  try {
    m_thread = std::thread(&CQuorvan_DAEMOND::thread_daemon, this);
  } catch (const std::system_error&) {
    open_netvars(false);
    m_thread_running = 0;
    m_worker_end.Leave();
    return false;
  }
  return true;
}

void CQuorvan_DAEMOND::open_netvars(bool open) {
  CCriticalSection::Guard g(m_netvar_lock);
  m_netvar_open = open;
  // A new worker takes what a close kept for it.
  m_netvar_taken_over = false;
}

int CQuorvan_DAEMOND::start_thread() {
  bool started = false;
  bool late = false;
  bool pending = false;
  {
    CCriticalSection::Guard g(m_life_lock);
    if (m_thread_running.load() != 1) {
      started = spawn_worker_locked();
    } else if (m_stop_request.load() != 1) {
      return 1;  // open on a running daemon keeps its worker
    } else {
      late = true;
    }
  }
  if (late) {
    // A close ran out of time while the worker was busy in a handler. Give
    // it the same time again to end; a new worker must not run beside it.
    log_printf("DAEMOND::start_thread - %s - waiting for the previous worker\n", m_name.c_str());
    wait_for_worker(kStopWaitMs);
    CCriticalSection::Guard g(m_life_lock);
    if (m_thread_running.load() != 1) {
      started = spawn_worker_locked();
    } else {
      m_start_pending = true;
      pending = true;
      // Routing goes on from here: what comes meanwhile waits for the run
      // the late worker starts over with, not for the handler it is in.
      CCriticalSection::Guard q(m_netvar_lock);
      m_netvar_open = true;
    }
  }
  if (pending) {
    log_printf("DAEMOND::start_thread - %s - previous worker still busy, it starts over when its handler ends\n",
               m_name.c_str());
    return 1;
  }
  if (!started) {
    log_printf("DAEMOND::start_thread - %s - cannot create thread\n", m_name.c_str());
    return 0;
  }
  return 1;
}

bool CQuorvan_DAEMOND::stop_worker(int wait_ms, bool stopping) {
  {
    CCriticalSection::Guard g(m_life_lock);
    m_start_pending = false;
    m_stop_request = 1;
  }
  m_wake.Wake();  // the stop request is set: the worker sees it when it wakes
  m_stop_wake.Wake();
  qv::wake_stopped_sleepers(&m_stop_request);
  if (!m_worker_end.Join(wait_ms) && stopping && netvars_queued()) {
    // Telegrams wait for a worker still busy in a handler (a long query, a
    // transfer): at the program's stop it is given the stop's bound to
    // take them.
    const int64_t left = stop_deadline() - m_host->Clock().MonotonicMs();
    if (left > 0) {
      const int more = static_cast<int>(left > kStopSendMs ? kStopSendMs : left);
      m_worker_end.Join(more);
      wait_ms += more;
    }
  }
  {
    CCriticalSection::Guard g(m_life_lock);
    if (m_thread_running.load() != 1) {
      if (m_thread.joinable()) m_thread.join();
      m_stop_request = 0;
      return true;
    }
  }
  // The stop request stays set: the worker leaves as soon as its handler
  // returns, and open waits for that before it starts another worker.
  log_printf("DAEMOND::stop_thread - %s - worker still busy after %d ms\n", m_name.c_str(), wait_ms);
  return false;
}

void CQuorvan_DAEMOND::thread_daemon() {
  qv::name_this_thread(m_name.c_str());
  for (;;) {
    Thread_Init();
    while (m_stop_request.load() != 1 && !m_host->Stopping()) {
      if (Pause_Asked()) {
        qv::sleep_ms(100);
        continue;
      }
      m_pass_items = drain_netvars() + drain_messages();
      // Drops after a writer's first are said once their minute is over,
      // also when the flood that caused them has ended.
      say_netvar_drops();
      if (m_stage) m_stage->Send_Some(kWorkerPaceMs);
      Thread_Cycle();
    }
    // The exit follows the kind of the close that ends this run, as the
    // server told it before anything woke the worker for it; a host that
    // tells nothing ends the loop with its stop, which is then the kind.
    const bool stop = m_life.Kind(m_host->Stopping()) == CloseKind::kStop;
    drain_netvars_at_exit();
    // The program stops: what waits for the line goes now, on every
    // daemon's worker at once, within the stop's one bound.
    if (m_stage && stop) m_stage->Send_At_Stop(m_host->Clock(), stop_deadline());
    Thread_Exit();

    bool again = false;
    {
      CCriticalSection::Guard g(m_life_lock);
      if (m_start_pending && !stop) {
        m_start_pending = false;
        m_stop_request = 0;
        open_netvars(true);
        again = true;
      } else {
        m_thread_running = 0;
        m_worker_end.Leave();
      }
    }
    if (!again) return;
    log_printf("DAEMOND::thread_daemon - %s - worker starts over\n", m_name.c_str());
  }
}

std::size_t CQuorvan_DAEMOND::drain_netvars() {
  std::size_t n = 0;
  while (m_stop_request.load() != 1) {
    TelegramRecord tgm;
    TelegramWriter writer;
    {
      CCriticalSection::Guard g(m_netvar_lock);
      if (!m_netvar_queue.pop(tgm, &writer)) break;
    }
    Thread_OnNetvar(tgm);
    ++n;
  }
  return n;
}

void CQuorvan_DAEMOND::Take_Routed() {
  if (!Pause_Asked()) drain_netvars();
}

// Routing has given the daemon these before the close or the stop (a
// re-initialisation and the stop route what is queued, then hold routing):
// they are handled now, in their order, also during the pause. What
// handling them routes waits in the held routing queue.
void CQuorvan_DAEMOND::drain_netvars_at_exit() {
  {
    CCriticalSection::Guard g(m_netvar_lock);
    // A queue taken over by a close was closed by it, and a start that
    // came while this worker was late has opened it for its next run.
    if (!m_netvar_taken_over) m_netvar_open = false;
  }
  handle_queued_netvars();
}

void CQuorvan_DAEMOND::handle_queued_netvars() {
  for (;;) {
    TelegramRecord tgm;
    {
      CCriticalSection::Guard g(m_netvar_lock);
      if (m_netvar_taken_over || !m_netvar_queue.pop(tgm)) return;
    }
    Thread_OnNetvar(tgm);
  }
}

int CQuorvan_DAEMOND::settle_netvars(bool ended, bool stopping) {
  if (ended) {
    // At the stop, what came after the worker's last look, or what an
    // earlier close kept for a worker that never came, is handled here;
    // a re-initialisation keeps it for the next open.
    {
      // A start that came while the worker was late opened the queue for
      // a run that never came.
      CCriticalSection::Guard g(m_netvar_lock);
      m_netvar_open = false;
      if (!stopping) return 1;
      m_netvar_taken_over = false;
    }
    handle_queued_netvars();
    return 1;
  }
  // The worker is still in a handler: it takes nothing more from the queue.
  // A re-initialisation keeps what waits for the next worker; the stop
  // cannot handle it beside the late one.
  std::size_t lost = 0;
  {
    CCriticalSection::Guard g(m_netvar_lock);
    m_netvar_taken_over = true;
    m_netvar_open = false;
    if (stopping) {
      lost = m_netvar_queue.size();
      m_netvar_queue.clear();
    }
  }
  if (lost == 0) return 1;
  log_printf("DAEMOND::close - %s - %zu routed telegrams lost: the worker is still busy\n", m_name.c_str(), lost);
  return 0;
}

bool CQuorvan_DAEMOND::netvars_queued() {
  CCriticalSection::Guard g(m_netvar_lock);
  return !m_netvar_queue.empty();
}

std::size_t CQuorvan_DAEMOND::drain_messages() {
  std::size_t n = 0;
  while (m_stop_request.load() != 1) {
    Network_Msg_Item item;
    {
      CCriticalSection::Guard g(m_msg_lock);
      if (m_msg_queue.empty()) break;
      item = std::move(m_msg_queue.front());
      m_msg_queue.pop_front();
      m_msg_bytes -= item.data.size();
    }
    Thread_ON_DATA_READ_SERVER(item.typ, item.len, item.Data(), item.sock);
    ++n;
  }
  return n;
}

void CQuorvan_DAEMOND::OnNetvar(TelegramRecord tgm, TelegramWriter writer) {
  // Routing offers every telegram to every daemon, and most take none: for
  // them this stays a load and a compare, without the frame of the queuing.
  if (m_want_netvars.load() == 1) queue_netvar(tgm, writer);
}

void CQuorvan_DAEMOND::queue_netvar(const TelegramRecord& tgm, TelegramWriter writer) {
  if (m_stage && For_Line(tgm)) {
    // The one way into the stage, open or closed for a re-initialisation:
    // from routing straight to the line.
    if (m_stage->Queue(tgm, writer) == CSendStage::Take::kReady) Wake_Worker();
    return;
  }
  // A class without a handler of its own has no use for the rest.
  if (!m_class_hooks.netvar) return;
  bool running;
  bool overflow = false;
  TelegramWriter dropped{};
  {
    CCriticalSection::Guard g(m_netvar_lock);
    // Looked at under the lock: the worker's exit closes the queue under it
    // before it takes what it holds.
    running = m_netvar_open;
    if (running) {
      m_netvar_queue.set_limit(Netvar_Limit());
      overflow = m_netvar_queue.push(tgm, writer, &dropped);
    }
  }
  if (!running) return;
  if (m_wake_on_netvar && Wakes_Worker(tgm)) {
    Wake_Worker();
  } else if (m_long_pause.load()) {
    // Queued before the flag is read: either the worker saw the telegram
    // before its long pause, or the pause is ended here.
    m_wake.Wake_Batched();
  }
  if (overflow) {
    m_netvar_drops.Add(dropped);
    say_netvar_drops();
  }
}

void CQuorvan_DAEMOND::say_netvar_drops(bool all) {
  const auto say = [this](TelegramWriter w, uint64_t n) {
    log_printf("DAEMOND::OnNetvar - %s - buffer overflow, %llu telegrams of %s dropped\n", m_name.c_str(),
               static_cast<unsigned long long>(n), qv::WriterDrops::Text(w).c_str());
  };
  if (all) {
    m_netvar_drops.Report_All(say);
  } else {
    m_netvar_drops.Report(say);
  }
}

void CQuorvan_DAEMOND::ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  if (m_thread_running.load() != 1 || m_want_server_data.load() != 1) return;

  // The copy is made before the lock is taken. A message without a buffer is
  // queued with length 0, so no handler can read a length it was not given.
  Network_Msg_Item item;
  item.typ = typ;
  item.sock = sock;
  if (len > 0 && data != nullptr) {
    item.data.assign(data, data + len);
    item.len = len;
  }

  bool overflow = false;
  std::deque<Network_Msg_Item> dropped;  // freed after the lock is released
  {
    CCriticalSection::Guard g(m_msg_lock);
    if (m_msg_queue.size() > kMsgQueueLimit) {
      overflow = true;
      while (m_msg_queue.size() > kMsgQueueKeep) {
        m_msg_bytes -= m_msg_queue.front().data.size();
        dropped.push_back(std::move(m_msg_queue.front()));
        m_msg_queue.pop_front();
      }
    }
    while (!m_msg_queue.empty() && m_msg_bytes + item.data.size() > kMsgQueueMaxBytes) {
      overflow = true;
      m_msg_bytes -= m_msg_queue.front().data.size();
      dropped.push_back(std::move(m_msg_queue.front()));
      m_msg_queue.pop_front();
    }
    m_msg_bytes += item.data.size();
    m_msg_queue.push_back(std::move(item));
  }
  Wake_Worker();
  if (overflow) log_printf("DAEMOND::ON_DATA_READ_SERVER: %s, BUFFER OVERFLOW\n", m_name.c_str());
}

void CQuorvan_DAEMOND::Thread_ON_DATA_READ_SERVER(int32_t, int32_t, const uint8_t*, int32_t) {}
void CQuorvan_DAEMOND::Thread_OnNetvar(TelegramRecord) {}
void CQuorvan_DAEMOND::Thread_Init() {}
void CQuorvan_DAEMOND::Thread_Exit() {}
bool CQuorvan_DAEMOND::Wakes_Worker(const TelegramRecord&) const { return true; }

void CQuorvan_DAEMOND::Wake_Worker() {
  m_work_pending.store(true);
  m_wake.Wake_Batched();
}

int CQuorvan_DAEMOND::Idle_Wait_Ms() const { return m_class_hooks.cycle ? m_cycle_ms.load() : -1; }

void CQuorvan_DAEMOND::Wait_For_Work(int max_ms) {
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };
  const Clock::time_point start = Clock::now();
  const long long cycle = m_cycle_ms.load();
  // After a pass that found more than one item waiting, work comes in a
  // stream: what comes next waits for the pace, and the stream is taken in
  // passes of many items instead of one by one. Single items, as a panel or
  // an app asks and waits for the answer, are taken at once.
  const bool stream = m_pass_items > 1;
  const Clock::time_point earliest =
      stream ? m_last_pass + std::chrono::milliseconds(std::min<long long>(cycle, kWorkerPaceMs)) : Clock::time_point{};
  Clock::time_point quiet_seen{};
  bool quiet = false;
  if (stream) {
    // A stream goes on: the pause to the pace comes first, and what came
    // meanwhile is taken after it. Waking for the first telegram and then
    // sleeping out the pace would cost two wake-ups a pass instead of one.
    long long hold = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - start).count();
    if (max_ms >= 0 && max_ms < hold) hold = max_ms;
    if (hold > 0) qv::sleep_ms(static_cast<int>(hold));
  }
  for (;;) {
    if (m_stop_request.load() == 1 || m_host->Stopping()) break;
    long long wait = -1;
    if (max_ms >= 0) {
      wait = max_ms - ms_since(start);
      if (wait <= 0) break;
    }
    if (m_work_pending.load()) {
      const long long hold = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count();
      if (hold <= 0) {
        // Cleared before the queues are drained: work queued since is
        // drained too, and its wake gives one more pass at most.
        m_work_pending.store(false);
        break;
      }
      // A plain sleep: more wakes meanwhile need not be heard one by one. A
      // stop is seen after it, within the pace.
      m_long_pause.store(false);
      qv::sleep_ms(static_cast<int>(wait < 0 || hold < wait ? hold : wait));
      continue;
    }
    // Announced before the queue is looked at; see OnNetvar.
    m_long_pause.store(wait < 0 || wait > cycle);
    if (netvars_queued()) {
      // Telegrams that did not wake the worker: taken within one cycle of
      // being seen, together with all that come meanwhile.
      if (!quiet) {
        quiet = true;
        quiet_seen = Clock::now();
      }
      const long long left = cycle - ms_since(quiet_seen);
      if (left <= 0) break;
      if (wait < 0 || left < wait) wait = left;
      m_long_pause.store(false);
    }
    m_wake.Wait(static_cast<int>(wait));
  }
  m_long_pause.store(false);
  m_last_pass = Clock::now();
}

bool CQuorvan_DAEMOND::Pause_Unless_Stopped(const CClock& clock, int ms) {
  if (&clock != &System_Clock()) return qv::sleep_until_stopped(clock, ms, m_stop_request);
  return Pause_Unless_Stopped(ms);
}

bool CQuorvan_DAEMOND::Pause_Unless_Stopped(int ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  long long left = ms;
  while (!Stop_Asked()) {
    if (left <= 0) return false;
    // The shutdown sets no event: seen within a second.
    m_stop_wake.Wait(static_cast<int>(std::min<long long>(left, 1000)));
    left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  }
  return true;
}

void CQuorvan_DAEMOND::Pause_After_Send(int ms) {
  if (ms <= 0) return;
  if (!m_host->Stopping()) {
    Pause_Unless_Stopped(m_host->Clock(), ms);
    return;
  }
  const int64_t left = stop_deadline() - m_host->Clock().MonotonicMs();
  const int64_t wait = left < ms ? left : ms;
  if (wait > 0) m_host->Clock().SleepMs(static_cast<uint32_t>(wait));
}

// While the send stage has telegrams the line takes, the next pass comes at
// once; a lane held for its device is tried again when its hold-off ends.
void CQuorvan_DAEMOND::Thread_Cycle() {
  int wait = Idle_Wait_Ms();
  if (m_stage) {
    const int stage = m_stage->Wait_Ms();
    if (stage >= 0 && (wait < 0 || stage < wait)) wait = stage;
  }
  Wait_For_Work(wait);
}
