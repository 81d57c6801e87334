// The 1 s housekeeping; see housekeeping.h.
#include "server/housekeeping.h"

#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/countdowns.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "server/clients.h"
#include "server/controls.h"
#include "server/daemon_list.h"
#include "server/reinit.h"
#include "settings/settings.h"

std::atomic<int32_t> Logrotate_Counter{0};

namespace {

// One second of a countdown; the new value, or -1 when it was not running.
int32_t step_value(std::atomic<int32_t>& c) {
  int32_t v = c.load();
  while (v > 0) {
    if (c.compare_exchange_weak(v, v - 1)) return v - 1;
  }
  return -1;
}

void response_timeouts() {
  std::vector<std::string> timed_out;
  g_settings.m_eib_units.Update_All([&](EibUnit& u) {
    // Internal addresses are never read from the bus, so they never time out.
    if (u.Addr_Write[0] > 15 || u.Addr_Write[1] > 15 || u.Response_Countdown == 0) return;
    if (--u.Response_Countdown == 0) {
      u.Valid = 0;
      timed_out.emplace_back(u.Name);
    }
  });
  for (const std::string& name : timed_out) {
    log_printf("SVR::RESPONSE TIMEOUT: %s\n", name.c_str());
    for (CQuorvan_DAEMOND* d : Daemon_List)
      if (d) d->Units_Timed_Out();
  }
}

void log_rotation() {
  const auto m_snapshot = g_settings.m_main_config.Get();
  const MainConfig& m = *m_snapshot;
  if (m.LogToFileEnable == 0) return;
  const int32_t n = Logrotate_Counter.fetch_add(1);
  if (n <= 600) return;
  Logrotate_Counter = 0;
  log_rotate(m.LogToFileSize, m.LogToFileMaxLogrotate);
}

}  // namespace

void Housekeeping_1s() {
  response_timeouts();

  if (Countdown_Step(Reinit_Countdown)) Reinit();
  if (Countdown_Step(Controls_Countdown)) Read_Controls();
  if (Countdown_Step(Ini_Check_Countdown)) {
    Check_Config_Changed();
    Ini_Check_Countdown = 8;
  }
  if (Countdown_Step(Fs_Sync_Countdown)) {
    log_printf("Syncing filesystem...\n");
    // On a thread of its own: a full disk can hold a flush for seconds.
    Fs_Sync().Request();
  }

  const int32_t trace = step_value(Trace_Svr_Countdown);
  // The line comes a second before the message, while the trace still runs.
  if (trace == 1) log_printf("Network_Msg::Trace_Svr_Disable after timout 600s\n");
  if (trace == 0) Clients().send_msg_id(netmsg::Trace_Svr_Timeout, 0);

  if (Countdown_Step(Logic_Gui_Dbg_Countdown)) {
    log_printf("Network_Msg::Logic_Gui_Dbg_Disabe after timout 1800s\n");
    Clients().send_msg_id(netmsg::Logic_Gui_Dbg_Timeout, 0);
  }
  if (Countdown_Step(Logic_Script_Dbg_Countdown)) {
    log_printf("Network_Msg::Logic_Script_Dbg_Disable after timout 1800s\n");
    Clients().send_msg_id(netmsg::Logic_Script_Dbg_Timeout, 0);
  }

  log_rotation();
}
