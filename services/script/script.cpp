// CQuorvan_SCRIPT: loading the script on the worker and the script pass;
// see script.h.
#include "services/script/script.h"

#include <cstdio>

#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

CQuorvan_SCRIPT::CQuorvan_SCRIPT(CDaemonHost& host) : CQuorvan_SCRIPT(host, host.Settings()) {}

CQuorvan_SCRIPT::CQuorvan_SCRIPT(CDaemonHost& host, CSettings& settings)
    : CQuorvan_DAEMOND(host, FROM_SCRIPT), m_settings(settings) {
  m_cycle_ms = 50;
}

CQuorvan_SCRIPT::~CQuorvan_SCRIPT() {
  close();
  // The worker uses the members below to its last line (tests only: the
  // program never destroys a daemon).
  wait_for_worker(-1);
}

const CSettings& CQuorvan_SCRIPT::Settings() { return m_settings; }
EibUnitTable& CQuorvan_SCRIPT::Units() { return m_settings.m_eib_units; }

bool CQuorvan_SCRIPT::FunctionsAllowed() const { return m_loaded.load() && !Pause_Asked(); }

bool CQuorvan_SCRIPT::StopRequested() const { return Stop_Asked(); }

int CQuorvan_SCRIPT::start() {
  close();
  {
    std::lock_guard<std::mutex> lock(m_path_lock);
    m_script_path = m_settings.Config_Path(kLuaScriptFileName);
  }
  return open(1, 0, "SCRIPT");
}

void CQuorvan_SCRIPT::Thread_Init() {
  m_loaded = false;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_path_lock);
    path = m_script_path;
  }
  if (path.empty()) return;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;  // no script: the daemon idles
  std::fclose(f);
  m_ticks_100ms = 0;
  m_ticks_1s = 0;
  m_ticks_10s = 0;
  m_ticks_60s = 0;
  m_lua = std::make_unique<CLuaScript>(static_cast<CLuaScriptHost&>(*this));
  if (!m_lua->Create()) {
    m_lua.reset();
    return;
  }
  m_loaded = true;  // the script's top level may call the functions
  Tick_Demand_Changed();
  m_lua->Run(path);
}

// The telegrams the script has not seen stay in its queue: the next run's
// script gets them, ahead of newer ones.
void CQuorvan_SCRIPT::Thread_Exit() {
  m_loaded = false;
  m_serial.Close();
  m_lua.reset();
}

// The stop leaves no script pass for them.
bool CQuorvan_SCRIPT::Held_At_Stop() {
  std::size_t lost;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    lost = m_queue.size();
    m_queue.clear();
  }
  if (lost == 0) return true;
  log_printf("SCRIPT::close - %zu telegrams not passed to the script, lost\n", lost);
  return false;
}

// Also during a re-initialisation's pause, when the worker's exit takes
// what routing gave it: the script gets it after the restart.
void CQuorvan_SCRIPT::Thread_OnNetvar(TelegramRecord tgm) {
  if (!m_loaded.load() || !m_lua) return;
  if (tgm.cmd == CMD_READ) return;
  if (!qv::kRelease5308 && tgm.from == FROM_UPDATE_INTERN) return;
  bool first_drop = false;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    if (m_queue.size() >= kScriptQueueLimit) {
      m_queue.pop_front();
      first_drop = !m_queue_overflow;
      m_queue_overflow = true;
    } else if (m_queue.empty()) {
      m_queue_overflow = false;
    }
    m_queue.push_back(tgm);
  }
  if (first_drop) {
    log_printf("SCRIPT::OnNetvar - script queue full (%u), oldest telegrams dropped\n",
               static_cast<unsigned>(kScriptQueueLimit));
  }
}

bool CQuorvan_SCRIPT::take_queued(TelegramRecord& tgm) {
  std::lock_guard<std::mutex> lock(m_queue_lock);
  if (m_queue.empty()) return false;
  tgm = m_queue.front();
  m_queue.pop_front();
  return true;
}

void CQuorvan_SCRIPT::count_tick(std::atomic<int32_t>& counter) {
  if (m_thread_running.load() != 1 || !m_loaded.load()) return;
  // The first pending tick ends the worker's wait; more while it works off
  // a backlog leave the pace of one pass a cycle.
  if (counter.fetch_add(1) == 0) Wake_Worker();
}

bool CQuorvan_SCRIPT::ticks_pending() const {
  return m_ticks_100ms.load() > 0 || m_ticks_1s.load() > 0 || m_ticks_10s.load() > 0 || m_ticks_60s.load() > 0;
}

int CQuorvan_SCRIPT::Idle_Wait_Ms() const { return m_loaded.load() && ticks_pending() ? m_cycle_ms.load() : -1; }

bool CQuorvan_SCRIPT::Wants_Timer_100ms() const { return m_thread_running.load() == 1 && m_loaded.load(); }

bool CQuorvan_SCRIPT::take_tick(std::atomic<int32_t>& counter) {
  int32_t v = counter.load();
  while (v > 0) {
    if (counter.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

void CQuorvan_SCRIPT::Thread_OnTimer_100ms() { count_tick(m_ticks_100ms); }
void CQuorvan_SCRIPT::Thread_OnTimer_1s() { count_tick(m_ticks_1s); }
void CQuorvan_SCRIPT::Thread_OnTimer_10s() { count_tick(m_ticks_10s); }
void CQuorvan_SCRIPT::Thread_OnTimer_60s() { count_tick(m_ticks_60s); }

void CQuorvan_SCRIPT::script_pass() {
  if (!m_lua || !m_lua->HasState() || Pause_Asked() || !m_loaded.load()) return;
  if (take_tick(m_ticks_100ms)) {
    m_lua->CallWithNumber("OnTimer", 100);
    TelegramRecord t;
    if (!StopRequested() && take_queued(t)) m_lua->CallOnNetvar(t);  // a telegram without a unit is dropped
  }
  if (StopRequested()) return;
  if (take_tick(m_ticks_1s)) m_lua->CallWithNumber("OnTimer", 1000);
  if (StopRequested()) return;
  if (take_tick(m_ticks_10s)) m_lua->CallWithNumber("OnTimer", 10000);
  if (StopRequested()) return;
  if (take_tick(m_ticks_60s)) m_lua->CallWithNumber("OnTimer", 60000);
}

void CQuorvan_SCRIPT::Thread_Cycle() {
  script_pass();
  CQuorvan_DAEMOND::Thread_Cycle();  // 50 ms while ticks are pending
}
