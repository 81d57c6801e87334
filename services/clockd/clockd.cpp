// CQuorvan_CLOCKD: the server side of the time switches; the switching
// rules themselves are in timer_schedule.cpp.
#include "services/clockd/clockd.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "services/clockd/timer_schedule.h"
#include "settings/settings.h"

namespace {

// Points the table at the configuration directory and the unit table of
// the settings, which a re-initialisation may have changed.
CTimerTable& configured_table() {
  CTimerTable& table = Timer_Table();
  table.Set_State_Path(g_settings.Config_Path(kTimerStateFileName));
  table.Set_Units(&g_settings.m_eib_units);
  return table;
}

}  // namespace

CQuorvan_CLOCKD::CQuorvan_CLOCKD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CLOCKD) {}

int CQuorvan_CLOCKD::start() {
  close();
  m_start_delay = kStartDelay;
  LoadTimers();
  return open(1, 1, "CLOCKD");
}

void CQuorvan_CLOCKD::LoadTimerState() { configured_table().Load_State(); }

void CQuorvan_CLOCKD::LoadTimers() {
  configured_table().Load([](int n, TimerProgram& prog) { g_settings.Read_Timer(n, prog); });
}

void CQuorvan_CLOCKD::SaveTimerState() { configured_table().Save_State(); }

void CQuorvan_CLOCKD::SaveTimer(int p) {
  auto prog = std::make_unique<TimerProgram>();
  // The table's lock is not held from here on: the reload below takes it.
  if (!Timer_Table().Copy_Program(p, *prog)) return;
  g_settings.Write_Timer(p, *prog);
  if (g_settings.Save_Timers_File() == 0) log_printf("CLOCKD::SaveTimer - cannot save program %d\n", p);
  // Our own write is not a change for the change check to reload.
  g_settings.File_Changed(kTimersFileName);
  g_settings.Read_Timers_File();
  LoadTimers();
  Host().ControlsChanged();
  Host().SendConfigFile(kTimersFileName, 0);
}

void CQuorvan_CLOCKD::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  CTimerMessageIo io;
  io.save_timer = [this](int p) { SaveTimer(p); };
  Timer_Client_Message(Timer_Table(), typ, len, data, sock, Host(), io);
}

void CQuorvan_CLOCKD::Thread_OnNetvar(TelegramRecord tgm) { Timer_Table().On_Telegram(tgm); }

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
  Timer_Table().Clock(now, sender, out);
  for (const TelegramRecord& t : out) Route(t);
}
