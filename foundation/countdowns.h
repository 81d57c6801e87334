// Process-wide countdowns in seconds and the thread watchdog's tick
// counters. A module asks for a delayed action by setting a countdown; the
// server's 1 s housekeeping runs it down and acts when it reaches 0. Busy
// threads count their loop passes into their tick counter; the 10 s
// watchdog check reads and clears them. Kept in the foundation so that
// settings, drivers and the logic can set them without depending on the
// server core.
#pragma once

#include <atomic>
#include <cstdint>

// 0 = not running. A new request restarts a running countdown.
extern std::atomic<int32_t> Reinit_Countdown;            // -> re-initialisation
extern std::atomic<int32_t> Controls_Countdown;          // -> panel controls re-read
extern std::atomic<int32_t> Ini_Check_Countdown;         // -> INI change check, then 8 again
extern std::atomic<int32_t> Fs_Sync_Countdown;           // -> file-system sync
extern std::atomic<int32_t> Trace_Svr_Countdown;         // server trace on while running
extern std::atomic<int32_t> Logic_Gui_Dbg_Countdown;     // logic debug on while running
extern std::atomic<int32_t> Logic_Script_Dbg_Countdown;  // script debug on while running
extern std::atomic<int32_t> Publish_Countdown;           // -> unit values published to the logic

// One second of a countdown: a running countdown goes down by 1. Returns
// true when this step brought it to 0. Safe against a concurrent new
// request: a value set meanwhile is never lost.
bool Countdown_Step(std::atomic<int32_t>& countdown);

// One supervised thread of the thread watchdog.
struct CWatchdogTicks {
  std::atomic<int32_t> ticks{0};   // passes since the last 10 s check
  std::atomic<int32_t> misses{0};  // successive checks without a pass
  void Tick() { ticks.fetch_add(1, std::memory_order_relaxed); }
};

extern CWatchdogTicks Wd_Logic_Gui;     // "LOGIC GUI": the logic worker
extern CWatchdogTicks Wd_Can;           // "CAN": the CAN reader
extern CWatchdogTicks Wd_Modbus_Read;   // "MODBUS READ": the Modbus master's polling
extern CWatchdogTicks Wd_Main_Thread;   // "MAIN THREAD": the main loop
extern CWatchdogTicks Wd_Net_Svr_Send;  // "NET SVR SEND": the client server's writer
