// The table of configuration files; see module_files.h.
#include "settings/module_files.h"

#include <cstring>

#include "settings/settings.h"

namespace {

using S = CSettings;
using R = ModuleReload;

// Change-check order; `load` gives the reading order of Read_All, in which
// the timers come first, then the unit table (before every reader that
// resolves unit names) and the network file (before csysd, whose first peer
// defaults to the broadcast address).
const ModuleFile kFiles[] = {
    {"quorvan_eib_units.ini", &S::Read_Eib_Units, kNoDaemon, R::Reinit, 2},
    {"quorvan_watchdog.ini", &S::Read_Watchdog, kNoDaemon, R::Reinit, 24},
    {"quorvan_network.ini", &S::Read_Network, kNoDaemon, R::Network, 4},
    {"quorvan_modbus.ini", &S::Read_Modbus, DAEMON_MODBUS_MASTER, R::Restart, 14},
    {"quorvan_modbus_slave.ini", &S::Read_Modbus_Slave, DAEMON_MODBUS_SLAVE, R::Restart, 15},
    {"quorvan_avr_net_io.ini", &S::Read_Avr_Net_Io, DAEMON_AVR_NET_IO, R::Restart, 16},
    {"quorvan_hanazeder.ini", &S::Read_Hanazeder, DAEMON_HANAZEDER, R::Restart, 17},
    {"quorvan_api.ini", &S::Read_Api, DAEMON_API, R::Restart, 18},
    {"quorvan_plc_bus.ini", &S::Read_Plc_Bus, DAEMON_PLC_BUS, R::Restart, 20},
    {"quorvan_helio.ini", &S::Read_Helio, DAEMON_HELIO, R::Restart, 21},
    {"quorvan_ads.ini", &S::Read_Ads, DAEMON_ADS, R::Restart, 22},
    {"quorvan_svr_cmd.ini", &S::Read_Svr_Cmd, DAEMON_SVR_CMD, R::Restart, 23},
    {"quorvan_sonos.ini", &S::Read_Sonos, DAEMON_SONOS, R::Restart, 25},
    {"quorvan_webapp.ini", &S::Read_Webapp, DAEMON_WEBAPP, R::Restart, 19},
    {"quorvan_ekey.ini", &S::Read_Ekey, DAEMON_EKEY, R::Restart, 27},
    {"quorvan_inter_svr.ini", &S::Read_Inter_Svr, DAEMON_INTER_SVR, R::Restart, 26},
    {"quorvan_daemon.ini", &S::Read_Daemon, kNoDaemon, R::Read, 5},
    {"quorvan_logging.ini", &S::Read_Logging, DAEMON_LOGD, R::Restart, 37},
    {"quorvan_timers.ini", &S::Read_Timers_File, DAEMON_CLOCKD, R::Timers, 1},
    {"quorvan_scene.ini", nullptr, kNoDaemon, R::LogOnly, 0},
    {"quorvan_logic_gui.ini", nullptr, DAEMON_LOGIC, R::Logic, 0},
    {"quorvan_mbus.ini", &S::Read_Mbus, DAEMON_MBUSD, R::Restart, 10},
    {"quorvan_herz.ini", &S::Read_Herz, DAEMON_HERZD, R::Restart, 11},
    {"quorvan_vbus.ini", &S::Read_Vbus, kNoDaemon, R::Read, 12},
    {"quorvan_serial.ini", &S::Read_Serial, DAEMON_ELSNERD, R::Restart, 13},
    {"quorvan_dmx.ini", &S::Read_Dmx, DAEMON_DMX, R::Restart, 28},
    {"quorvan_sentiotec.ini", &S::Read_Sentiotec, DAEMON_SENTIOTEC, R::Restart, 29},
    {"quorvan_aw_sim.ini", &S::Read_Aw_Sim, DAEMON_AW_SIM, R::Restart, 34},
    {"quorvan_fias.ini", &S::Read_Fias, kNoDaemon, R::Read, 35},
    {"quorvan_wr_kostal.ini", &S::Read_Wr_Kostal, DAEMON_WR_KOSTALD, R::Restart, 30},
    {"quorvan_wr_fronius.ini", &S::Read_Wr_Fronius, DAEMON_WR_FRONIUSD, R::Restart, 31},
    {"quorvan_wr_refusol.ini", &S::Read_Wr_Refusol, DAEMON_WR_REFUSOL, R::Restart, 32},
    {"quorvan_victron_bmv.ini", &S::Read_Victron_Bmv, DAEMON_VICTRON_BMV, R::Restart, 33},
    {"quorvan_abi.ini", &S::Read_Abi, DAEMON_ABID, R::Restart, 9},
    {"quorvan_csysd.ini", &S::Read_Csysd, DAEMON_CSYSD, R::Restart, 8},
    {"quorvan_eibd.ini", &S::Read_Eibd, DAEMON_EIBD, R::Restart, 6},
    {"quorvan_cand.ini", &S::Read_Cand, DAEMON_CAND, R::Restart, 7},
    {"quorvan_mail.ini", &S::Read_Mail, DAEMON_MAILD, R::Restart, 36},
    {"quorvan_user_logon.ini", &S::Read_Users, kNoDaemon, R::Read, 3},
    {"quorvan_lua.lua", nullptr, DAEMON_SCRIPT, R::Script, 0},
    // Watched, never asked about.
    {"quorvan_eib_units_name.ini", nullptr, kNoDaemon, R::None, 0},
    {"quorvan_debit_values.ini", nullptr, kNoDaemon, R::None, 0},
    {"quorvan_logic_gui_counter.ini", nullptr, kNoDaemon, R::None, 0},
    {"quorvan_system.ini", &S::Read_System, kNoDaemon, R::None, 38},
    {"quorvan_wr_schneider_gt100.ini", nullptr, kNoDaemon, R::None, 0},
    {"quorvan_wr_schneider_gt30e.ini", nullptr, kNoDaemon, R::None, 0},
};

}  // namespace

const ModuleFile* Module_Files(std::size_t& count) {
  count = sizeof kFiles / sizeof kFiles[0];
  return kFiles;
}

const ModuleFile* Find_Module_File(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ModuleFile& f : kFiles)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}
