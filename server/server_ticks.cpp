// The server's tick steps; see server_ticks.h.
#include "server/server_ticks.h"

#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/daemon_list.h"
#include "server/housekeeping.h"
#include "server/reinit.h"
#include "server/watchdog.h"
#include "settings/settings.h"

RT_TIMER g_rt_timer;

CServerTickCore& Server_Ticks() {
  static CServerTickCore core(System_Clock());
  return core;
}

namespace {
template <class F>
void each_daemon(F f) {
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d) f(d);
  }
}

bool daemons_want_10ms() {
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d && d->Wants_Timer_10ms()) return true;
  }
  return false;
}

bool daemons_want_100ms() {
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d && d->Wants_Timer_100ms()) return true;
  }
  return false;
}

void resume_10ms() { Server_Ticks().Resume_10ms(); }
void resume_100ms() { Server_Ticks().Resume_100ms(); }
// Seen from the timer's own watch thread, since the tick cannot say it.
// A re-initialisation runs on the tick and keeps the hardware watchdog fed
// itself; its time is no stall.
void report_stall(RT_TIMER::Which which, int64_t busy_ms) {
  if (Reinit_Pause.load()) return;
  log_printf("WATCHDOG::TICK %s: a pass has not returned for %lld s, the timer work of every daemon waits\n",
             which == RT_TIMER::k10ms ? "10ms" : "100ms", static_cast<long long>(busy_ms / 1000));
}

void check_tick_demand() {
  g_rt_timer.Check_Demand(RT_TIMER::k10ms);
  g_rt_timer.Check_Demand(RT_TIMER::k100ms);
}
}  // namespace

void OnTimer_10ms_Tick(int) { Server_Ticks().OnTimer_10ms_Tick(); }

void OnTimer_100ms_Tick(int) {
  Server_Ticks().OnTimer_100ms_Tick();
  g_rt_timer.Check_Demand(RT_TIMER::k10ms);
}

void Install_Tick_Demand() {
  g_rt_timer.Set_Demand(RT_TIMER::k10ms, &daemons_want_10ms, &resume_10ms);
  g_rt_timer.Set_Demand(RT_TIMER::k100ms, &daemons_want_100ms, &resume_100ms);
  g_rt_timer.Set_Stall_Report(&report_stall);
  CQuorvan_DAEMOND::Set_Tick_Demand_Hook(&check_tick_demand);
}

void CServerTickCore::Pass_10ms() {
  each_daemon([](CQuorvan_DAEMOND* d) { d->Thread_OnTimer_10ms(); });
}

void CServerTickCore::Pass_100ms() {
  each_daemon([](CQuorvan_DAEMOND* d) { d->Thread_OnTimer_100ms(); });
}

void CServerTickCore::Step_1s() {
  Housekeeping_1s();
  each_daemon([](CQuorvan_DAEMOND* d) { d->Thread_OnTimer_1s(); });
}

void CServerTickCore::Publish_Due() { Update_Status(1, 0, 0); }

void CServerTickCore::Step_10s() {
  Watchdog_Check();
  each_daemon([](CQuorvan_DAEMOND* d) { d->Thread_OnTimer_10s(); });
}

bool CServerTickCore::Log_Realtime() { return g_settings.m_daemon_config.LogRealtime.load() != 0; }

void CServerTickCore::Statistics_Counts(int& clients, int& server_threads) {
  clients = Clients().connection_count();
  server_threads = Clients().thread_count();
}

void CServerTickCore::Step_60s() {
  // A crash or a power cut loses at most the values of the last minute. At
  // the hour the hourly save writes them.
  if (!Hour_Due()) g_settings.Save_Changed_Debit_Values();
  each_daemon([](CQuorvan_DAEMOND* d) { d->Thread_OnTimer_60s(); });
}

void CServerTickCore::Step_1h() {
  // The next re-initialisation starts from these values.
  Save_Debit_Values();
  each_daemon([](CQuorvan_DAEMOND* d) { d->Thread_OnTimer_1h(); });
}
