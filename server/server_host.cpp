// The server's daemon host; see server_host.h.
#include "server/server_host.h"

#include "foundation/countdowns.h"
#include "foundation/platform.h"
#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/config_transfer.h"
#include "server/controls.h"
#include "server/routing.h"
#include "settings/settings.h"

namespace {
// The stop's send deadline as a monotonic time in ms, 0 until Set_Stop_Send_Deadline stores one.
// It is atomic, so the setter and StopSendDeadline may run on different threads without a lock.
std::atomic<int64_t> g_stop_send_deadline{0};
}  // namespace

void Set_Stop_Send_Deadline(int64_t mono_ms) { g_stop_send_deadline.store(mono_ms); }

// This only queues the telegram with writer_sub 0, meaning the module itself. Routing to the
// daemons and clients happens later, in a pass of the main loop.
void CServerHost::Route(const TelegramRecord& t, int32_t origin) { SendNetvar_Intern(t, origin); }

// False when the doors are shut, and then nothing is queued. A panel's write (FROM_QVN) is queued
// even so.
bool CServerHost::Route_Written(const TelegramRecord& t, TelegramWriter writer) {
  return SendNetvar_Written(t, writer);
}

void CServerHost::SendToClients(int32_t typ, int32_t len, const void* data, int32_t target) {
  Clients().send_msg(typ, len, data, target);
}

void CServerHost::SendToOtherClients(int32_t typ, int32_t len, const void* data, int32_t exclude) {
  Clients().send_msg_others(typ, len, data, exclude);
}

void CServerHost::SendConfigFile(const char* file_name, int32_t target) {
  const auto main_config = g_settings.m_main_config.Get();
  send_config_file(main_config->m_path_config, file_name, target, false);
}

void CServerHost::ControlsChanged() { Read_Controls(); }

void CServerHost::SenderAddress(uint8_t (&out)[3]) const { Get_Sender_Address(out); }

// True while a re-initialisation or the stop holds the daemons closed.
bool CServerHost::ReinitPause() const { return Reinit_Pause.load(); }

const CClock& CServerHost::Clock() const { return System_Clock(); }

CSettings& CServerHost::Settings() const { return g_settings; }

CPlatform& CServerHost::Platform() const { return ::Platform(); }

bool CServerHost::Stopping() const { return Shutdown_Flag.load(); }

int64_t CServerHost::StopSendDeadline() const { return g_stop_send_deadline.load(); }

// RepublishPending stays true for as long as this countdown is not 0.
void CServerHost::RepublishUnitsIn(int32_t seconds) { Publish_Countdown = seconds; }

bool CServerHost::RepublishPending() const { return Publish_Countdown.load() != 0; }

bool CServerHost::LogicDebug() const { return Logic_Gui_Dbg_Countdown.load() != 0; }

bool CServerHost::ScriptDebug() const { return Logic_Script_Dbg_Countdown.load() != 0; }

void CServerHost::WatchdogTick(WatchdogSwitch thread) { Watchdog_Ticks(thread).Tick(); }

bool CServerHost::DemoServer() const { return Demo_Server_Mode.load(); }

void CServerHost::RegisterTimeSwitches(CTimeSwitches& switches) { m_time_switches.store(&switches); }

// The slot is cleared only if it still holds this object. If A registers, then B, then A
// unregisters, B stays registered.
void CServerHost::UnregisterTimeSwitches(CTimeSwitches& switches) {
  CTimeSwitches* expected = &switches;
  m_time_switches.compare_exchange_strong(expected, nullptr);
}

void CServerHost::RegisterMailOutbox(CMailOutbox& outbox) { m_mail_outbox.store(&outbox); }

void CServerHost::UnregisterMailOutbox(CMailOutbox& outbox) {
  CMailOutbox* expected = &outbox;
  m_mail_outbox.compare_exchange_strong(expected, nullptr);
}

// LogicGui, and any value this switch does not name, get the logic GUI ticks.
CWatchdogTicks& Watchdog_Ticks(WatchdogSwitch thread) {
  switch (thread) {
    case WatchdogSwitch::Can:
      return Wd_Can;
    case WatchdogSwitch::ModbusRead:
      return Wd_Modbus_Read;
    case WatchdogSwitch::LogicGui:
      break;
  }
  return Wd_Logic_Gui;
}

CServerHost& Server_Host() {
  // Stateless and never destroyed before the daemons, which live to the end.
  static CServerHost* host = new CServerHost();
  return *host;
}
