// The watchdogs. The 10 s step of the tick thread runs Watchdog_Check,
// which checks that the busy threads still make progress and feeds the
// hardware watchdog device while they do; the re-initialisation opens,
// stops and feeds the device, the shutdown closes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/countdowns.h"
#include "foundation/critical_section.h"

void Watchdog_Check();
// One thread's check: a thread that shows no pass in six successive checks
// clears ok and, in software mode (`m_typ` 0), ends the process with a
// non-zero code after noting why in the program log.
void Watchdog_Check_Thread(CWatchdogTicks& thread, bool& ok, int32_t enabled, const char* name);

// The hardware watchdog device, opened at the end of a re-initialisation
// when `m_use_it1` and `m_typ` 1 ask for it, fed by Watchdog_Check.
class CHardwareWatchdog {
 public:
  bool Is_Open() const { return m_fd.load() >= 0; }
  // Opens the device and sets its time-out (at least 30 s), logging each
  // step; an open device only gets the new time-out.
  void Open(int32_t timeout_seconds);
  // Closes without the magic close character, so a device that cannot be
  // stopped keeps counting (shutdown: the board restarts the server).
  void Close(bool log);
  // Writes the magic close character first, so the device stops counting
  // where it can: used when the configuration switches the watchdog off.
  void Stop();
  // Writes "w"; logs "WATCHDOG::RESET ERROR\n" when that fails.
  void Feed();
  // Keeps an open device fed while a long re-initialisation holds up the
  // 10 s check: feeds at most once a second, and only while the last check
  // found every thread alive.
  void Feed_During_Reinit();
  void Set_Threads_Ok(bool ok) { m_threads_ok = ok; }

 private:
  CCriticalSection m_lock;
  std::atomic<int> m_fd{-1};
  std::atomic<bool> m_threads_ok{true};
  int64_t m_last_reinit_feed_ms = 0;  // guarded by m_lock
};

extern CHardwareWatchdog g_hw_watchdog;
