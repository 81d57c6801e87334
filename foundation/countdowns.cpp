// The process-wide countdowns and watchdog tick counters; see countdowns.h.
#include "foundation/countdowns.h"

// Defines the process-wide countdowns, all starting at 0 (not running), and the watchdog tick
// counters; Countdown_Step takes one step off a countdown.
std::atomic<int32_t> Reinit_Countdown{0};
std::atomic<int32_t> Controls_Countdown{0};
std::atomic<int32_t> Ini_Check_Countdown{0};
std::atomic<int32_t> Fs_Sync_Countdown{0};
std::atomic<int32_t> Trace_Svr_Countdown{0};
std::atomic<int32_t> Logic_Gui_Dbg_Countdown{0};
std::atomic<int32_t> Logic_Script_Dbg_Countdown{0};
std::atomic<int32_t> Publish_Countdown{0};

CWatchdogTicks Wd_Logic_Gui;
CWatchdogTicks Wd_Can;
CWatchdogTicks Wd_Modbus_Read;
CWatchdogTicks Wd_Main_Thread;
CWatchdogTicks Wd_Net_Svr_Send;

bool Countdown_Step(std::atomic<int32_t>& countdown) {
  int32_t v = countdown.load();
  while (v > 0) {
    // A failed exchange reloads v, so a value set meanwhile is stepped from its new value; only a
    // step from 1 to 0 returns true, and 0 or below is left untouched.
    if (countdown.compare_exchange_weak(v, v - 1)) return v == 1;
  }
  return false;
}
