// Re-initialisation, configuration reload and system information; see reinit.h.
#include "server/reinit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/countdowns.h"
#include "foundation/daemon.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "foundation/release.h"
#include "logic/engine/logic_daemon.h"
#include "server/clients.h"
#include "server/command_line.h"
#include "server/controls.h"
#include "server/daemon_list.h"
#include "server/housekeeping.h"
#include "server/routing.h"
#include "services/clockd/clockd.h"
#include "settings/settings.h"

namespace {

// Reinit waits for it; a change check that finds a re-initialisation
// running leaves the files to it.
std::mutex g_config_lock;
std::atomic<Reset_Ticks_Hook> g_reset_ticks{nullptr};

// Files of the change check that restart one module with its reader.
struct ModuleFile {
  const char* file;
  void (*read)();
  DaemonId daemon;
};

const ModuleFile kModuleFilesA[] = {
    {"quorvan_modbus.ini", [] { g_settings.Read_Modbus(); }, DAEMON_MODBUS_MASTER},
    {"quorvan_modbus_slave.ini", [] { g_settings.Read_Modbus_Slave(); }, DAEMON_MODBUS_SLAVE},
    {"quorvan_avr_net_io.ini", [] { g_settings.Read_Avr_Net_Io(); }, DAEMON_AVR_NET_IO},
    {"quorvan_hanazeder.ini", [] { g_settings.Read_Hanazeder(); }, DAEMON_HANAZEDER},
    {"quorvan_api.ini", [] { g_settings.Read_Api(); }, DAEMON_API},
    {"quorvan_plc_bus.ini", [] { g_settings.Read_Plc_Bus(); }, DAEMON_PLC_BUS},
    {"quorvan_helio.ini", [] { g_settings.Read_Helio(); }, DAEMON_HELIO},
    {"quorvan_ads.ini", [] { g_settings.Read_Ads(); }, DAEMON_ADS},
    {"quorvan_svr_cmd.ini", [] { g_settings.Read_Svr_Cmd(); }, DAEMON_SVR_CMD},
    {"quorvan_sonos.ini", [] { g_settings.Read_Sonos(); }, DAEMON_SONOS},
    {"quorvan_webapp.ini", [] { g_settings.Read_Webapp(); }, DAEMON_WEBAPP},
    {"quorvan_ekey.ini", [] { g_settings.Read_Ekey(); }, DAEMON_EKEY},
    {"quorvan_inter_svr.ini", [] { g_settings.Read_Inter_Svr(); }, DAEMON_INTER_SVR},
};

const ModuleFile kModuleFilesB[] = {
    {"quorvan_mbus.ini", [] { g_settings.Read_Mbus(); }, DAEMON_MBUSD},
    {"quorvan_herz.ini", [] { g_settings.Read_Herz(); }, DAEMON_HERZD},
};

const ModuleFile kModuleFilesC[] = {
    {"quorvan_serial.ini", [] { g_settings.Read_Serial(); }, DAEMON_ELSNERD},
    {"quorvan_dmx.ini", [] { g_settings.Read_Dmx(); }, DAEMON_DMX},
    {"quorvan_sentiotec.ini", [] { g_settings.Read_Sentiotec(); }, DAEMON_SENTIOTEC},
    {"quorvan_aw_sim.ini", [] { g_settings.Read_Aw_Sim(); }, DAEMON_AW_SIM},
};

const ModuleFile kModuleFilesD[] = {
    {"quorvan_wr_kostal.ini", [] { g_settings.Read_Wr_Kostal(); }, DAEMON_WR_KOSTALD},
    {"quorvan_wr_fronius.ini", [] { g_settings.Read_Wr_Fronius(); }, DAEMON_WR_FRONIUSD},
    {"quorvan_wr_refusol.ini", [] { g_settings.Read_Wr_Refusol(); }, DAEMON_WR_REFUSOL},
    {"quorvan_victron_bmv.ini", [] { g_settings.Read_Victron_Bmv(); }, DAEMON_VICTRON_BMV},
    {"quorvan_abi.ini", [] { g_settings.Read_Abi(); }, DAEMON_ABID},
    {"quorvan_csysd.ini", [] { g_settings.Read_Csysd(); }, DAEMON_CSYSD},
    {"quorvan_eibd.ini", [] { g_settings.Read_Eibd(); }, DAEMON_EIBD},
    {"quorvan_cand.ini", [] { g_settings.Read_Cand(); }, DAEMON_CAND},
    {"quorvan_mail.ini", [] { g_settings.Read_Mail(); }, DAEMON_MAILD},
};

int32_t network_crypto_mode() { return g_settings.m_network_config.CryptoMode; }

void start_daemon(DaemonId id) {
  if (CQuorvan_DAEMOND* d = Daemon(id)) d->start();
}

bool changed(const char* file) {
  if (g_settings.File_Changed(file) != 1) return false;
  log_printf("%s changed, reloading...\n", file);
  return true;
}

// Close, read, start: the module's worker never reads its settings while
// they are replaced.
void reload_module(const ModuleFile& m) {
  CQuorvan_DAEMOND* d = Daemon(m.daemon);
  if (d) d->close();
  m.read();
  if (d) d->start();
}

bool check_modules(const ModuleFile* begin, const ModuleFile* end) {
  bool any = false;
  for (const ModuleFile* m = begin; m != end; ++m) {
    if (!changed(m->file)) continue;
    reload_module(*m);
    any = true;
  }
  return any;
}

template <std::size_t N>
bool check_modules(const ModuleFile (&table)[N]) {
  return check_modules(table, table + N);
}

void network_changed() {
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

void check_config_locked() {
  bool change = false;
  bool reinit = false;

  if (changed("quorvan_eib_units.ini")) reinit = change = true;
  if (changed("quorvan_watchdog.ini")) reinit = change = true;
  if (changed("quorvan_network.ini")) {
    network_changed();
    change = true;
  }
  change |= check_modules(kModuleFilesA);
  if (changed("quorvan_daemon.ini")) {
    g_settings.Read_Daemon();
    change = true;
  }
  if (changed("quorvan_logging.ini")) {
    if (CQuorvan_DAEMOND* d = Daemon(DAEMON_LOGD)) d->close();
    g_settings.Read_Logging();
    start_daemon(DAEMON_LOGD);
    change = true;
  }
  if (changed("quorvan_timers.ini")) {
    g_settings.Read_Timers_File();
    if (g_clockd) g_clockd->LoadTimers();
    Read_Controls();
    change = true;
  }
  changed("quorvan_scene.ini");  // only logged
  if (changed("quorvan_logic_gui.ini")) {
    g_settings.Save_Debit_Values();
    start_daemon(DAEMON_LOGIC);
    Publish_Countdown = 2;
    change = true;
  }
  change |= check_modules(kModuleFilesB);
  if (changed("quorvan_vbus.ini")) {
    g_settings.Read_Vbus();
    change = true;
  }
  change |= check_modules(kModuleFilesC);
  if (changed("quorvan_fias.ini")) {
    g_settings.Read_Fias();
    change = true;
  }
  change |= check_modules(kModuleFilesD);
  if (changed("quorvan_user_logon.ini")) {
    g_settings.Read_Users();
    change = true;
  }
  if (changed("quorvan_lua.lua")) {
    start_daemon(DAEMON_SCRIPT);
    Publish_Countdown = 2;
    change = true;
  }

  // The main file lies in the base directory and has a cell of its own.
  static FileTimeCell main_cell;
  const std::string main_path = std::string(g_settings.m_main_config.m_base_dir) + "quorvan.ini";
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

void Check_Config_Changed() {
  if (Shutdown_Flag.load()) return;
  std::unique_lock<std::mutex> lock(g_config_lock, std::try_to_lock);
  // A re-initialisation in progress reads every file and records their times.
  if (!lock.owns_lock()) return;
  check_config_locked();
}

void Reinit() {
  std::lock_guard<std::mutex> lock(g_config_lock);

  Reinit_Pause = true;
  // The hardware watchdog stays open and fed: a device that cannot be
  // stopped would otherwise reset the board during a long re-initialisation.
  g_hw_watchdog.Feed_During_Reinit();

  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d) d->close();
    g_hw_watchdog.Feed_During_Reinit();
  }

  g_settings.Read_Main();
  if (g_command_line.port != 0) g_settings.m_main_config.ServerPort = g_command_line.port;
  g_settings.Read_All();
  g_settings.File_Changed(nullptr);
  Clients().network_settings_changed();
  // The status pass below hands every unit to the logic, script and time
  // daemons at once: their queues must hold a whole table of any size.
  CQuorvan_DAEMOND::Set_Unit_Count(g_settings.m_eib_units.size());
  g_hw_watchdog.Feed_During_Reinit();

  Write_Sysinfo();
  if (g_clockd) {
    g_clockd->LoadTimerState();
    g_clockd->LoadTimers();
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
  // The start-up script runs with routing active.
  start_daemon(DAEMON_SCRIPT);

  Update_Status(1, 1, 0);
  Announce_Restart();

  const WatchdogConfig& wd = g_settings.m_watchdog_config;
  if (wd.m_use_it1 != 0 && wd.m_typ == 1)
    g_hw_watchdog.Open(wd.m_timeout);
  else
    g_hw_watchdog.Stop();
  Fs_Sync_Countdown = 15;
}

void Write_Sysinfo() {
  CMyIniFileMem ini(g_settings.m_main_config.m_base_dir, "", "sysinfo.ini");
  if constexpr (qv::kRelease5308) {
    ini.SetString("Global", "Version", "5.308");
    ini.SetString("Global", "Build", "07.03.2015");
  } else {
    const char* fake = g_settings.m_main_config.Fake_Version;
    if (fake[0] != '\0') {
      ini.SetString("Global", "Version_Real", "5.403");
      ini.SetString("Global", "Version", fake);
      ini.SetString("Global", "Build", "--.--.--");
    } else {
      ini.SetString("Global", "Version", "5.403");
      ini.SetString("Global", "Build", "10.03.2018");
    }
    ini.SetString("Global", "Fake_Version", fake);
  }
  ini.Save();
}

void Update_Status(int intern, int extern_, int32_t client) {
  if (Reinit_Pause.load()) return;
  log_printf("Update status intern: %s, extern: %s ...\n", intern ? "Ja" : "Nein", extern_ ? "Ja" : "Nein");

  uint8_t own[3];
  Get_Sender_Address(own);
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
      Clients().send_msg(MSG_NetVar, static_cast<int32_t>(kTelegramSize), wire, client);
    }
  }
  Clients().send_msg_id(MSG_ReqEibUpdate_Ok, client);
}

void Announce_Restart() {
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  Get_Sender_Address(t.src_addr);
  Netvar_Set_Address3(t, 255, 255, 255);
  t.eis_typ = 14;
  t.len = 0;
  t.data[0] = 10;
  t.from = 0;
  if (CQuorvan_DAEMOND* d = Daemon(DAEMON_CSYSD)) d->OnNetvar(t);
  if (CQuorvan_DAEMOND* d = Daemon(DAEMON_BROADCASTD)) d->OnNetvar(t);
}
