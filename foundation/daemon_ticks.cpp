// The daemon base's tick hooks: whether a daemon wants the 10 ms and 100 ms
// ticks now, and the wake of a sleeping tick when its work comes; see
// daemon.h.
#include "foundation/daemon.h"

namespace {

std::atomic<void (*)()> g_tick_demand_hook{nullptr};

}  // namespace

void CQuorvan_DAEMOND::Set_Tick_Demand_Hook(void (*hook)()) { g_tick_demand_hook.store(hook); }

void CQuorvan_DAEMOND::Tick_Demand_Changed() {
  if (void (*hook)() = g_tick_demand_hook.load()) hook();
}

bool CQuorvan_DAEMOND::Wants_Timer_10ms() const { return m_class_hooks.timer_10ms && m_thread_running.load() == 1; }

bool CQuorvan_DAEMOND::Wants_Timer_100ms() const { return m_class_hooks.timer_100ms && m_thread_running.load() == 1; }

void CQuorvan_DAEMOND::Thread_OnTimer_10ms() {}
void CQuorvan_DAEMOND::Thread_OnTimer_100ms() {}
void CQuorvan_DAEMOND::Thread_OnTimer_1s() {}
void CQuorvan_DAEMOND::Thread_OnTimer_10s() {}
void CQuorvan_DAEMOND::Thread_OnTimer_60s() {}
void CQuorvan_DAEMOND::Thread_OnTimer_1h() {}
