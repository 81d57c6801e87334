// The server's tick steps: the tick logic of ticks.h bound to the daemon
// list, the housekeeping, the watchdog and the hourly save of the unit
// values, and the process-wide tick object that drives it.
#pragma once

#include "server/ticks.h"

class CServerTickCore : public CTickCore {
 public:
  using CTickCore::CTickCore;

 protected:
  void Pass_10ms() override;
  void Pass_100ms() override;
  void Step_1s() override;
  void Publish_Due() override;
  void Step_10s() override;
  bool Log_Realtime() override;
  void Statistics_Counts(int& clients, int& server_threads) override;
  void Step_60s() override;
  void Step_1h() override;
};

CServerTickCore& Server_Ticks();
extern RT_TIMER g_rt_timer;

// The two callbacks main hands to the tick object.
void OnTimer_10ms_Tick(int period_ms);
void OnTimer_100ms_Tick(int period_ms);
// The 10 ms and 100 ms timers run while a daemon wants them
// (Wants_Timer_10ms, Wants_Timer_100ms); the 100 ms callback, every
// daemon's open and Tick_Demand_Changed look again. A pass that has not
// returned after 10 s is logged from the timer's watch thread. Before the
// ticks start.
void Install_Tick_Demand();
