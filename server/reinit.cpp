// Re-initialisation, configuration reload and system information; see reinit.h.
#include "server/reinit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/countdowns.h"
#include "foundation/daemon.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/process_flags.h"
#include "foundation/release.h"
#include "server/clients.h"
#include "server/command_line.h"
#include "server/controls.h"
#include "server/daemon_list.h"
#include "server/server_host.h"
#include "server/watchdog.h"
#include "settings/module_files.h"
#include "settings/settings.h"

namespace {

// Reinit waits for it; a change check that finds a re-initialisation
// running leaves the files to it.
std::mutex g_config_lock;
std::atomic<Reset_Ticks_Hook> g_reset_ticks{nullptr};
std::atomic<CTelegramPath*> g_path{nullptr};

// A program without it would close the daemons with telegrams on their way
// to them, and let the doors take writes through the whole stop.
CTelegramPath& telegram_path() {
  CTelegramPath* path = g_path.load();
  if (path == nullptr) {
    log_printf_at(qv::LogPriority::kError, "main - no telegram path for the re-initialisation and the stop\n");
    std::abort();
  }
  return *path;
}

int32_t network_crypto_mode() { return g_settings.m_network_config.Get()->CryptoMode; }

void start_daemon(DaemonId id) {
  if (CQuorvan_DAEMOND* d = Daemon(id)) d->start();
}

// A module's own restart: its close, and the close its start begins with,
// keep what the daemon holds for the run that follows.
void tell_restart(CQuorvan_DAEMOND* d) {
  if (d) d->Tell_Close(CloseKind::kRestart);
}

bool changed(const char* file) {
  if (g_settings.File_Changed(file) != 1) return false;
  log_printf("%s changed, reloading...\n", file);
  return true;
}

void read_file(const ModuleFile& f) {
  if (f.read != nullptr) (g_settings.*(f.read))();
}

// While one module restarts, routing holds what comes, as for a whole
// re-initialisation: the module's daemon takes no telegram while it is
// closed, and what was routed to it before is in its queue, which the next
// worker takes over.
class RoutingHeld {
 public:
  RoutingHeld() { Route_Queued_Before_Close(); }
  ~RoutingHeld() { Release_Routing_After_Pause(); }
  RoutingHeld(const RoutingHeld&) = delete;
  RoutingHeld& operator=(const RoutingHeld&) = delete;
};

// Close, read, start: the module's worker never reads its settings while
// they are replaced.
void restart_module(const ModuleFile& f) {
  CQuorvan_DAEMOND* d = f.daemon == kNoDaemon ? nullptr : Daemon(static_cast<DaemonId>(f.daemon));
  tell_restart(d);
  const RoutingHeld held;
  if (d) d->close();
  read_file(f);
  if (d) d->start();
}

void restart_daemon(DaemonId id) {
  tell_restart(Daemon(id));
  const RoutingHeld held;
  start_daemon(id);
}

void network_changed() {
  tell_restart(Daemon(DAEMON_BROADCASTD));
  tell_restart(Daemon(DAEMON_VPND));
  const RoutingHeld held;
  const int32_t old_mode = network_crypto_mode();
  if (CQuorvan_DAEMOND* d = Daemon(DAEMON_BROADCASTD)) d->close();
  if (CQuorvan_DAEMOND* d = Daemon(DAEMON_VPND)) d->close();
  g_settings.Read_Network();
  Clients().network_settings_changed();
  start_daemon(DAEMON_BROADCASTD);
  start_daemon(DAEMON_VPND);
  const int32_t new_mode = network_crypto_mode();
  if (new_mode != old_mode) {
    Clients().set_crypto_mode(new_mode);
    start_daemon(DAEMON_BROADCASTD);
    start_daemon(DAEMON_VPND);
  }
}

// One changed file of the table; true when it counts as a change.
bool reload(const ModuleFile& f, bool& reinit) {
  switch (f.reload) {
    case ModuleReload::None:
      return false;
    case ModuleReload::LogOnly:
      return false;
    case ModuleReload::Read:
      read_file(f);
      return true;
    case ModuleReload::Restart:
      restart_module(f);
      return true;
    case ModuleReload::Reinit:
      reinit = true;
      return true;
    case ModuleReload::Network:
      network_changed();
      return true;
    case ModuleReload::Timers:
      read_file(f);
      if (CTimeSwitches* switches = Server_Host().TimeSwitches()) switches->LoadTimers();
      Read_Controls();
      return true;
    case ModuleReload::Logic:
      g_settings.Save_Debit_Values();
      restart_daemon(DAEMON_LOGIC);
      Publish_Countdown = 2;
      return true;
    case ModuleReload::Script:
      restart_daemon(DAEMON_SCRIPT);
      Publish_Countdown = 2;
      return true;
  }
  return false;
}

void check_config_locked() {
  bool change = false;
  bool reinit = false;

  std::size_t count = 0;
  const ModuleFile* files = Module_Files(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Files that are only watched are never asked about.
    if (files[i].reload == ModuleReload::None) continue;
    if (changed(files[i].name) && reload(files[i], reinit)) change = true;
  }

  // The main file lies in the base directory and has a cell of its own.
  static FileTimeCell main_cell;
  const auto main_config = g_settings.m_main_config.Get();
  const std::string main_path = std::string(main_config->m_base_dir) + "quorvan.ini";
  if (file_changed(main_path.c_str(), main_cell) == 1) {
    log_printf("%s changed, reloading...\n", "quorvan.ini");
    g_settings.Read_Main();
  }

  // Panel pages: only a change of a page seen before counts.
  static FileTimeCell page_cells[128];
  for (int n = 0; n < 128; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "quorvan_dlg_%d.ini", n);
    const std::string path = g_settings.Config_Path(name);
    if (!file_exists(path.c_str())) break;
    if (file_changed(path.c_str(), page_cells[n]) == 1) {
      log_printf("%s changed, reloading...\n", name);
      change = true;
    }
  }

  if (change) {
    Controls_Countdown = 8;
    Fs_Sync_Countdown = 15;
  }
  if (reinit) Reinit_Countdown = 5;
}

}  // namespace

void Set_Reset_Ticks_Hook(Reset_Ticks_Hook hook) { g_reset_ticks.store(hook); }

void Set_Telegram_Path(CTelegramPath& path) { g_path.store(&path); }

void Route_Queued_Before_Close() { telegram_path().Route_Queued_And_Hold(); }

void Release_Routing_After_Pause() { telegram_path().Release(); }

void Shut_Doors_For_Stop() { telegram_path().Shut_Doors(); }

int Reload_Module_File(const char* name) {
  const ModuleFile* f = Find_Module_File(name);
  if (f == nullptr || f->reload != ModuleReload::Restart) return 0;
  std::unique_lock<std::mutex> lock(g_config_lock, std::try_to_lock);
  // A re-initialisation in progress reads every file and starts every module.
  if (!lock.owns_lock() || Shutdown_Flag.load()) return 1;
  // The change check must not take our reading for a change of its own.
  g_settings.File_Changed(name);
  log_printf("%s changed, reloading...\n", name);
  restart_module(*f);
  return 1;
}

void Check_Config_Changed() {
  if (Shutdown_Flag.load()) return;
  std::unique_lock<std::mutex> lock(g_config_lock, std::try_to_lock);
  // A re-initialisation in progress reads every file and records their times.
  if (!lock.owns_lock() || Shutdown_Flag.load()) return;
  check_config_locked();
}

void Run_Without_Reinit(void (*stop)()) {
  std::lock_guard<std::mutex> lock(g_config_lock);
  stop();
}

void Reinit() {
  std::lock_guard<std::mutex> lock(g_config_lock);
  // A stop that came while we waited for the lock closed the daemons.
  if (Shutdown_Flag.load()) return;

  // Every daemon knows before its worker is woken that a start follows.
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d) d->Tell_Close(CloseKind::kReinit);
  }
  // What producers queued reaches the daemons before they close: a line's
  // send stage keeps it for the next open. What is queued from now on
  // waits until the daemons run again and have the units' status.
  Route_Queued_Before_Close();
  Reinit_Pause = true;
  // The hardware watchdog stays open and fed: a device that cannot be
  // stopped would otherwise reset the board during a long re-initialisation.
  g_hw_watchdog.Feed_During_Reinit();

  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d) d->close();
    g_hw_watchdog.Feed_During_Reinit();
  }
  // What the units hold now becomes the initial values of the table read
  // below (the first time there is no table yet).
  g_settings.Save_Debit_Values_For_Reload();

  g_settings.Read_Main();
  if (g_command_line.port != 0) {
    g_settings.m_main_config.Edit([](MainConfig& m) { m.ServerPort = g_command_line.port; });
  }
  g_settings.Read_All();
  g_settings.File_Changed(nullptr);
  Clients().network_settings_changed();
  // The status pass below hands every unit to the logic, script and time
  // daemons at once: their queues must hold a whole table of any size.
  CQuorvan_DAEMOND::Set_Unit_Count(g_settings.m_eib_units.size());
  g_hw_watchdog.Feed_During_Reinit();

  Write_Sysinfo();
  if (CTimeSwitches* switches = Server_Host().TimeSwitches()) {
    switches->LoadTimerState();
    switches->LoadTimers();
  }
  Read_Controls();

  if (Reset_Ticks_Hook reset = g_reset_ticks.load()) reset();
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d == nullptr || d == Daemon(DAEMON_SCRIPT)) continue;
    d->start();
    g_hw_watchdog.Feed_During_Reinit();
  }

  Ini_Check_Countdown = 8;
  Reinit_Pause = false;
  // The start-up script starts once the pause is over, before routing is
  // released below: what it writes waits with the writes of the pause and
  // is routed behind the status.
  start_daemon(DAEMON_SCRIPT);

  Update_Status(1, 1, 0);
  Announce_Restart();
  // What waited is routed now, behind the status: the writes of the pause
  // are the newer values.
  Release_Routing_After_Pause();

  const auto wd_snapshot = g_settings.m_watchdog_config.Get();

  const WatchdogConfig& wd = *wd_snapshot;
  if (wd.m_use_it1 != 0 && wd.m_typ == 1)
    g_hw_watchdog.Open(wd.m_timeout);
  else
    g_hw_watchdog.Stop();
  Fs_Sync_Countdown = 15;
  // The old settings, units and blocks are freed by now; what they held
  // goes back to the system instead of staying resident until reused.
  qv::release_free_memory();
}

void Write_Sysinfo() {
  const auto main_config = g_settings.m_main_config.Get();
  CMyIniFileMem ini(main_config->m_base_dir, "", "sysinfo.ini");
  if constexpr (qv::kRelease5308) {
    ini.SetString("Global", "Version", "5.308");
    ini.SetString("Global", "Build", qv::kReleaseDate);
  } else {
    const char* fake = main_config->Fake_Version;
    if (fake[0] != '\0') {
      ini.SetString("Global", "Version_Real", "5.403");
      ini.SetString("Global", "Version", fake);
      ini.SetString("Global", "Build", "--.--.--");
    } else {
      ini.SetString("Global", "Version", "5.403");
      ini.SetString("Global", "Build", qv::kReleaseDate);
    }
    ini.SetString("Global", "Fake_Version", fake);
  }
  ini.Save();
}

void Update_Status(int intern, int extern_, int32_t client) {
  if (Reinit_Pause.load()) return;
  log_printf("Update status intern: %s, extern: %s ...\n", intern ? "Ja" : "Nein", extern_ ? "Ja" : "Nein");

  uint8_t own[3];
  Server_Host().SenderAddress(own);
  std::vector<TelegramRecord> status;
  status.reserve(g_settings.m_eib_units.size());
  g_settings.m_eib_units.For_Each([&](const EibUnit& u) {
    if (!EibUnit_Has_Address(u)) return;
    TelegramRecord t;
    EibUnit_To_Netvar(t, u, CMD_RESPONSE, own);
    t.from = FROM_UPDATE_INTERN;
    status.push_back(t);
  });

  CQuorvan_DAEMOND* intern_targets[] = {Daemon(DAEMON_LOGIC), Daemon(DAEMON_SCRIPT), Daemon(DAEMON_CLOCKD),
                                        Daemon(DAEMON_AW_SIM)};
  for (const TelegramRecord& t : status) {
    if (intern) {
      for (CQuorvan_DAEMOND* d : intern_targets) {
        if (d) d->OnNetvar(t);
      }
    }
    if (extern_) {
      uint8_t wire[kTelegramSize];
      telegram_to_wire(t, wire);
      Clients().send_msg(netmsg::NetVar, static_cast<int32_t>(kTelegramSize), wire, client);
    }
  }
  Clients().send_msg_id(netmsg::ReqEibUpdate_Ok, client);
}

void Announce_Restart() {
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  Server_Host().SenderAddress(t.src_addr);
  Netvar_Set_Address3(t, 255, 255, 255);
  t.eis_typ = 14;
  t.len = 0;
  t.data[0] = 10;
  t.from = 0;
  if (CQuorvan_DAEMOND* d = Daemon(DAEMON_CSYSD)) d->OnNetvar(t);
  if (CQuorvan_DAEMOND* d = Daemon(DAEMON_BROADCASTD)) d->OnNetvar(t);
}
