// The watchdogs; see watchdog.h.
#include "server/watchdog.h"

#include <cerrno>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "server/daemon_list.h"
#include "server/server_host.h"
#include "settings/settings.h"

// The one hardware watchdog handle in the process: Watchdog_Check feeds it, and the
// re-initialisation opens, stops and closes it.
CHardwareWatchdog g_hw_watchdog;

namespace {

// Maps a supervised thread's key to its activation switch in the configuration. A key outside the
// three cases gives 0, which Watchdog_Check_Thread treats as switched off.
int32_t watchdog_switch(const WatchdogConfig& c, WatchdogSwitch key) {
  switch (key) {
    case WatchdogSwitch::LogicGui:
      return c.m_activate_logic_gui;
    case WatchdogSwitch::Can:
      return c.m_activate_can;
    case WatchdogSwitch::ModbusRead:
      return c.m_activate_modbus_read;
  }
  return 0;
}

}  // namespace

void Watchdog_Check_Thread(CWatchdogTicks& thread, bool& ok, int32_t enabled, const char* name) {
  // A switched-off thread has both counters cleared, so switching it on later starts from zero
  // misses and a fresh tick count.
  if (enabled == 0) {
    thread.misses = 0;
    thread.ticks = 0;
    return;
  }
  const int32_t ticks = thread.ticks.load();
  // Any tick since the counter was last cleared counts as progress and ends a run of misses.
  if (ticks != 0) {
    thread.misses = 0;
    return;
  }
  // A thread that stood still for 10 s: five of them in a row end the server.
  log_printf_at(qv::LogPriority::kWarning, "WATCHDOG::%s: WATCHDOG: %d Ticks after 10s\n", name, ticks);
  // fetch_add returns the old count, so the new count is old + 1. The first zero reading makes it
  // 1, and only the sixth zero reading in a row (6 > 5) fails the thread.
  if (thread.misses.fetch_add(1) + 1 > 5) {
    log_printf("WATCHDOG::ERROR %s\n", name);
    log_to_file("WATCHDOG::ERROR %s\n", name);
    // Clearing ok keeps this round's Feed from running. With m_typ other than 0 the process keeps
    // running and the hardware device is left unfed.
    ok = false;
    // A supervisor restarts a process that ended with a failure code.
    if (g_settings.m_watchdog_config.Get()->m_typ == 0) Platform().Exit_Process(1);
  }
}

void Watchdog_Check() {
  const auto c_snapshot = g_settings.m_watchdog_config.Get();
  const WatchdogConfig& c = *c_snapshot;
  // With m_use_it1 at 0 nothing is checked and the device is not fed.
  if (c.m_use_it1 == 0) return;
  bool ok = true;
  // The daemons' supervised threads, in daemon-list order, while they run.
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    const SupervisedThread* t = d ? d->Supervised_Thread() : nullptr;
    // Null entries, daemons without a supervised thread and stopped workers are skipped, so a
    // stopped daemon cannot fail the check.
    if (t == nullptr || !d->m_thread_running.load()) continue;
    Watchdog_Check_Thread(Watchdog_Ticks(t->key), ok, watchdog_switch(c, t->key), t->name);
  }
  Watchdog_Check_Thread(Wd_Main_Thread, ok, c.m_activate_main, "MAIN THREAD");
  Watchdog_Check_Thread(Wd_Net_Svr_Send, ok, c.m_activate_net_svr_send, "NET SVR SEND");
  // The result is stored before feeding, so Feed_During_Reinit stops feeding as soon as one check
  // fails.
  g_hw_watchdog.Set_Threads_Ok(ok);
  if (ok) g_hw_watchdog.Feed();
}

void CHardwareWatchdog::Open(int32_t timeout_seconds) {
  CCriticalSection::Guard guard(m_lock);
  CPlatform& p = Platform();
  int fd = m_fd.load();
  // Only a closed handle is opened. An open one keeps its state and just gets the new time-out.
  if (fd < 0) {
    log_printf("WATCHDOG::OPEN: %s\n", p.watchdog_path.c_str());
    // errno is cleared first, so a failure that leaves errno at 0 is reported as EIO.
    errno = 0;
    fd = p.Watchdog_Open();
    if (fd < 0) {
      log_printf("WATCHDOG::OPEN ERROR: %s: %s\n", p.watchdog_path.c_str(), std::strerror(errno != 0 ? errno : EIO));
      return;
    }
    m_fd = fd;
    // A freshly opened device starts as if all threads were alive and with no reinit feed yet, so
    // Feed_During_Reinit may feed at once.
    m_threads_ok = true;
    m_last_reinit_feed_ms = 0;
  }
  int current = 0;
  if (!p.Watchdog_Get_Timeout(fd, current)) {
    log_printf("WATCHDOG::ERROR: CANNOT READ WATCHDOG INTERVAL\n");
    return;
  }
  log_printf("WATCHDOG::CURRENT WATCHDOG INTERVAL IS %d\n", current);
  int status = 0;
  if (!p.Watchdog_Get_Boot_Status(fd, status)) {
    log_printf("WATCHDOG::ERROR GET BOOT STATUS\n");
  } else if (status != 0) {
    log_printf_at(qv::LogPriority::kWarning, "WATCHDOG::LAST BOOT IS CAUSED BY : WATCHDOG\n");
    log_to_file("WATCHDOG::LAST BOOT IS CAUSED BY : WATCHDOG\n");
  }
  // Requests below 30 s are raised to 30: 10 gives 30, and 45 stays 45.
  const int timeout = timeout_seconds <= 29 ? 30 : timeout_seconds;
  if (!p.Watchdog_Set_Timeout(fd, timeout)) {
    log_printf("WATCHDOG::ERROR: SET WATCHDOG INTERVAL FAILED\n");
    return;
  }
  int now = 0;
  if (p.Watchdog_Get_Timeout(fd, now)) log_printf("WATCHDOG::NEW WATCHDOG INTERVAL IS %d\n", now);
}

void CHardwareWatchdog::Close(bool log) {
  CCriticalSection::Guard guard(m_lock);
  // exchange marks the handle closed before the device is closed. A second Close, a Stop or a Feed
  // afterwards finds -1 and does nothing.
  const int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  if (log) log_printf("WATCHDOG::CLOSE: %s\n", Platform().watchdog_path.c_str());
  Platform().Watchdog_Close(fd);
}

void CHardwareWatchdog::Stop() {
  CCriticalSection::Guard guard(m_lock);
  const int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  log_printf("WATCHDOG::CLOSE: %s\n", Platform().watchdog_path.c_str());
  Platform().Watchdog_Write(fd, 'V');
  Platform().Watchdog_Close(fd);
}

void CHardwareWatchdog::Feed() {
  CCriticalSection::Guard guard(m_lock);
  const int fd = m_fd.load();
  if (fd < 0) return;
  if (!Platform().Watchdog_Write(fd, 'w')) log_printf("WATCHDOG::RESET ERROR\n");
}

void CHardwareWatchdog::Feed_During_Reinit() {
  // A quick test before taking the lock. fd is read again under m_lock because a Close may run in
  // between.
  if (!Is_Open() || !m_threads_ok.load()) return;
  CCriticalSection::Guard guard(m_lock);
  const int fd = m_fd.load();
  if (fd < 0) return;
  const int64_t now = get_mono_ms();
  // An m_last_reinit_feed_ms of 0 means no feed yet. Example: after a feed at 5000 ms, a call at
  // 5600 is skipped and a call at 6000 feeds.
  if (m_last_reinit_feed_ms != 0 && now - m_last_reinit_feed_ms < 1000) return;
  m_last_reinit_feed_ms = now;
  if (!Platform().Watchdog_Write(fd, 'w')) log_printf("WATCHDOG::RESET ERROR\n");
}
