// CQuorvan_CLOCKD: the server side of the time switches; the switching
// rules themselves are in timer_schedule.cpp.
#include "services/clockd/clockd.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/inifile.h"
#include "foundation/log.h"
#include "services/clockd/timer_schedule.h"
#include "settings/settings.h"

CQuorvan_CLOCKD::CQuorvan_CLOCKD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CLOCKD) {
  host.RegisterTimeSwitches(*this);
}

CQuorvan_CLOCKD::~CQuorvan_CLOCKD() {
  Host().UnregisterTimeSwitches(*this);
  close();  // the worker uses the table to its last pass
}

CTimerTable& CQuorvan_CLOCKD::configured_table() {
  CSettings& settings = Host().Settings();
  m_table.Set_State_Path(settings.Config_Path(kTimerStateFileName));
  m_table.Set_Units(&settings.m_eib_units);
  return m_table;
}

int CQuorvan_CLOCKD::start() {
  close();
  m_start_delay = kStartDelay;
  LoadTimers();
  return open(1, 1, "CLOCKD");
}

void CQuorvan_CLOCKD::LoadTimerState() { configured_table().Load_State(); }

void CQuorvan_CLOCKD::LoadTimers() {
  std::lock_guard<std::mutex> lock(m_save_lock);
  Load_Timers_Locked();
}

void CQuorvan_CLOCKD::Load_Timers_Locked() {
  CSettings& settings = Host().Settings();
  const uint32_t unsaved = m_unsaved.load();
  configured_table().Load([&settings, unsaved](int n, TimerProgram& prog) {
    if ((unsaved & (1u << n)) == 0) {
      settings.Read_Timer(n, prog);
      return;
    }
    // A change the file does not hold yet stays in force; its units are
    // looked up again in the unit table, as the file's would be.
    CMyIniFileMem kept;
    ::Write_Timer(kept, n, prog);
    ::Read_Timer(kept, settings.m_eib_units, n, prog);
  });
}

void CQuorvan_CLOCKD::SaveTimerState() { configured_table().Save_State(); }

void CQuorvan_CLOCKD::SaveTimer(int p) {
  if (p >= 0 && p < kTimerPrograms) Save_Programs(1u << p);
}

bool CQuorvan_CLOCKD::Save_Programs(uint32_t programs) {
  CSettings& settings = Host().Settings();
  bool saved = true;
  {
    std::lock_guard<std::mutex> lock(m_save_lock);
    // What the web app changed meanwhile goes along: the reload below
    // would undo it. So do the changes a failed save kept.
    const uint32_t kept = m_unsaved.load();
    programs |= m_save_soon.exchange(0) | kept;
    auto prog = std::make_unique<TimerProgram>();
    bool written = false;
    for (int p = 0; p < kTimerPrograms; ++p) {
      // The table's lock is not held from here on: the reload below takes it.
      if ((programs & (1u << p)) == 0 || !m_table.Copy_Program(p, *prog)) continue;
      settings.Write_Timer(p, *prog);
      written = true;
    }
    if (!written) return true;
    if (settings.Save_Timers_File() == 0) {
      // The table keeps the changes and switches by them, and the
      // settings' copy holds them too; nothing is reloaded. The next save,
      // a change's or the stop's, writes them again.
      saved = false;
      m_unsaved = programs;
      for (int p = 0; p < kTimerPrograms; ++p) {
        if (programs & (1u << p)) {
          log_printf(
              "CLOCKD::SaveTimer - cannot save program %d: the change stays in force, not saved yet; tried again "
              "with the next change and at the stop\n",
              p);
        }
      }
    } else {
      m_unsaved = 0;
      if (kept != 0) log_printf("CLOCKD::SaveTimer - timer programs kept since an earlier try are saved now\n");
      // Our own write is not a change for the change check to reload.
      settings.File_Changed(kTimersFileName);
      settings.Read_Timers_File();
      Load_Timers_Locked();
    }
  }
  Host().ControlsChanged();
  // The panels get the file as it now stands on disk: a failed save did
  // not change it.
  if (saved) Host().SendConfigFile(kTimersFileName, 0);
  return saved;
}

CTimeSwitches::PointWrite CQuorvan_CLOCKD::Write_Point(int p, int c, int on_hour, int on_minute, int off_hour,
                                                       int off_minute, int weekdays) {
  bool changed = false;
  {
    // Not between a save and its reload.
    std::lock_guard<std::mutex> lock(m_save_lock);
    if (!m_table.Set_Point(p, c, on_hour, on_minute, off_hour, off_minute, weekdays, &changed))
      return PointWrite::kRefused;
    if (!changed) return PointWrite::kUnchanged;
    m_save_soon.fetch_or(1u << p);
  }
  Wake_Worker();
  return PointWrite::kSaving;
}

int CQuorvan_CLOCKD::Idle_Wait_Ms() const {
  if (m_save_soon.load() == 0) return -1;
  const int64_t left = m_next_save_ms.load() - Host().Clock().MonotonicMs();
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, kSaveSpacingMs)));
}

void CQuorvan_CLOCKD::Thread_Cycle() {
  const int64_t now = Host().Clock().MonotonicMs();
  if (m_save_soon.load() != 0 && now >= m_next_save_ms.load()) {
    m_next_save_ms = now + kSaveSpacingMs;
    Save_Programs(0);
  }
  CQuorvan_DAEMOND::Thread_Cycle();
}

void CQuorvan_CLOCKD::Close_Own() {
  // The worker has ended: what the web app changed since its last save is
  // saved here, before a start reloads the table from the file. Changes a
  // failed save kept wait for the next change, or the stop.
  m_close_saved = m_save_soon.load() != 0;
  if (m_close_saved) Save_Programs(0);
}

bool CQuorvan_CLOCKD::Held_At_Stop() {
  // Changes a failed save kept get their last try, unless the close has
  // just tried.
  if (!m_close_saved.load()) Save_Programs(0);
  if (m_unsaved.load() == 0) return true;
  log_printf("CLOCKD::close - timer programs changed since the last save are not saved, lost\n");
  return false;
}

void CQuorvan_CLOCKD::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  CTimerMessageIo io;
  io.save_timer = [this](int p) { SaveTimer(p); };
  Timer_Client_Message(m_table, typ, len, data, sock, Host(), io);
}

void CQuorvan_CLOCKD::Thread_OnNetvar(TelegramRecord tgm) { m_table.On_Telegram(tgm); }

void CQuorvan_CLOCKD::Thread_OnTimer_1s() {
  if (m_thread_running.load() == 0) return;
  Clock();
}

void CQuorvan_CLOCKD::Clock() {
  int32_t delay = m_start_delay.load();
  if (delay > 0) {
    // A start that sets the delay meanwhile wins.
    if (m_start_delay.compare_exchange_strong(delay, delay - 1) && delay - 1 == 0) {
      log_printf("CLOCKD::clock aktivated...\n");
    }
    return;
  }
  struct tm now;
  Host().Clock().LocalNow(now);
  uint8_t sender[3];
  Host().SenderAddress(sender);
  std::vector<TelegramRecord> out;
  m_table.Clock(now, Host().Clock().MonotonicMs(), sender, out);
  for (const TelegramRecord& t : out) Route(t);
}
