// The table of configuration files; see module_files.h.
#include "settings/module_files.h"

#include <cstring>

#include "settings/logic_record.h"
#include "settings/module_file_names.h"
#include "settings/scene_timer_files.h"
#include "settings/settings.h"
#include "settings/users_file.h"

namespace {

using S = CSettings;
using R = ModuleReload;

// Change-check order; `load` gives the reading order of Read_All, in which
// the timers come first, then the unit table (before every reader that
// resolves unit names) and the network file (before csysd, whose first peer
// defaults to the broadcast address).
const ModuleFile kFiles[] = {
    {kEibUnitsFileName, &S::Read_Eib_Units, nullptr, kNoDaemon, R::Reinit, 2},
    {kWatchdogFileName, &S::Read_Watchdog, &S::Watchdog_Keys, kNoDaemon, R::Reinit, 24},
    {kNetworkFileName, &S::Read_Network, &S::Network_Keys, kNoDaemon, R::Network, 4},
    {kModbusFileName, &S::Read_Modbus, &S::Modbus_Keys, DAEMON_MODBUS_MASTER, R::Restart, 14},
    {kModbusSlaveFileName, &S::Read_Modbus_Slave, &S::Modbus_Slave_Keys, DAEMON_MODBUS_SLAVE, R::Restart, 15},
    {kAvrNetIoFileName, &S::Read_Avr_Net_Io, &S::Avr_Net_Io_Keys, DAEMON_AVR_NET_IO, R::Restart, 16},
    {kHanazederFileName, &S::Read_Hanazeder, &S::Hanazeder_Keys, DAEMON_HANAZEDER, R::Restart, 17},
    {kApiFileName, &S::Read_Api, &S::Api_Keys, DAEMON_API, R::Restart, 18},
    {kPlcBusFileName, &S::Read_Plc_Bus, &S::Plc_Bus_Keys, DAEMON_PLC_BUS, R::Restart, 20},
    {kHelioFileName, &S::Read_Helio, &S::Helio_Keys, DAEMON_HELIO, R::Restart, 21},
    {kAdsFileName, &S::Read_Ads, &S::Ads_Keys, DAEMON_ADS, R::Restart, 22},
    {kSvrCmdFileName, &S::Read_Svr_Cmd, &S::Svr_Cmd_Keys, DAEMON_SVR_CMD, R::Restart, 23},
    {kSonosFileName, &S::Read_Sonos, &S::Sonos_Keys, DAEMON_SONOS, R::Restart, 25},
    {kWebappFileName, &S::Read_Webapp, &S::Webapp_Keys, DAEMON_WEBAPP, R::Restart, 19},
    {kEkeyFileName, &S::Read_Ekey, &S::Ekey_Keys, DAEMON_EKEY, R::Restart, 27},
    {kInterSvrFileName, &S::Read_Inter_Svr, &S::Inter_Svr_Keys, DAEMON_INTER_SVR, R::Restart, 26},
    {kDaemonFileName, &S::Read_Daemon, &S::Daemon_Keys, kNoDaemon, R::Read, 5},
    {kLoggingFileName, &S::Read_Logging, &S::Logging_Keys, DAEMON_LOGD, R::Restart, 37},
    {kTimersFileName, &S::Read_Timers_File, nullptr, DAEMON_CLOCKD, R::Timers, 1},
    {kSceneFileName, nullptr, nullptr, kNoDaemon, R::LogOnly, 0},
    {kLogicFileName, nullptr, nullptr, DAEMON_LOGIC, R::Logic, 0},
    {kMbusFileName, &S::Read_Mbus, &S::Mbus_Keys, DAEMON_MBUSD, R::Restart, 10},
    {kHerzFileName, &S::Read_Herz, &S::Herz_Keys, DAEMON_HERZD, R::Restart, 11},
    {kVbusFileName, &S::Read_Vbus, &S::Vbus_Keys, kNoDaemon, R::Read, 12},
    {kSerialFileName, &S::Read_Serial, &S::Serial_Keys, DAEMON_ELSNERD, R::Restart, 13},
    {kDmxFileName, &S::Read_Dmx, &S::Dmx_Keys, DAEMON_DMX, R::Restart, 28},
    {kSentiotecFileName, &S::Read_Sentiotec, &S::Sentiotec_Keys, DAEMON_SENTIOTEC, R::Restart, 29},
    {kAwSimFileName, &S::Read_Aw_Sim, &S::Aw_Sim_Keys, DAEMON_AW_SIM, R::Restart, 34},
    {kFiasFileName, &S::Read_Fias, &S::Fias_Keys, kNoDaemon, R::Read, 35},
    {kWrKostalFileName, &S::Read_Wr_Kostal, &S::Wr_Kostal_Keys, DAEMON_WR_KOSTALD, R::Restart, 30},
    {kWrFroniusFileName, &S::Read_Wr_Fronius, &S::Wr_Fronius_Keys, DAEMON_WR_FRONIUSD, R::Restart, 31},
    {kWrRefusolFileName, &S::Read_Wr_Refusol, &S::Wr_Refusol_Keys, DAEMON_WR_REFUSOL, R::Restart, 32},
    {kVictronBmvFileName, &S::Read_Victron_Bmv, &S::Victron_Bmv_Keys, DAEMON_VICTRON_BMV, R::Restart, 33},
    {kAbiFileName, &S::Read_Abi, &S::Abi_Keys, DAEMON_ABID, R::Restart, 9},
    {kCsysdFileName, &S::Read_Csysd, &S::Csysd_Keys, DAEMON_CSYSD, R::Restart, 8},
    {kEibdFileName, &S::Read_Eibd, &S::Eibd_Keys, DAEMON_EIBD, R::Restart, 6},
    {kCandFileName, &S::Read_Cand, &S::Cand_Keys, DAEMON_CAND, R::Restart, 7},
    {kMailFileName, &S::Read_Mail, &S::Mail_Keys, DAEMON_MAILD, R::Restart, 36},
    {kUsersFileName, &S::Read_Users, nullptr, kNoDaemon, R::Read, 3},
    {kLuaScriptFileName, nullptr, nullptr, DAEMON_SCRIPT, R::Script, 0},
    // Watched, never asked about.
    {kEibUnitsNameFileName, nullptr, nullptr, kNoDaemon, R::None, 0},
    {kDebitValuesFileName, nullptr, nullptr, kNoDaemon, R::None, 0},
    {kLogicGuiCounterFileName, nullptr, nullptr, kNoDaemon, R::None, 0},
    {kSystemFileName, &S::Read_System, &S::System_Keys, kNoDaemon, R::None, 38},
    {kWrSchneiderGt100FileName, nullptr, nullptr, kNoDaemon, R::None, 0},
    {kWrSchneiderGt30eFileName, nullptr, nullptr, kNoDaemon, R::None, 0},
};

}  // namespace

// The count comes from the array's size at compile time, so adding a row needs no other change;
// with the 46 rows above it is 46. The pointer is to static storage and stays valid for the whole
// run. Rows come in change-check order. A caller that wants the reading order of Read_All must
// sort by `load`: the timer row is the nineteenth here but has load 1.
const ModuleFile* Module_Files(std::size_t& count) {
  count = sizeof kFiles / sizeof kFiles[0];
  return kFiles;
}

// A linear scan over every row that returns the first row whose name matches exactly.
const ModuleFile* Find_Module_File(const char* name) {
  // strcmp on a null pointer is undefined, so a null name gets the not-found answer before the
  // scan.
  if (name == nullptr) return nullptr;
  for (const ModuleFile& f : kFiles)
    if (std::strcmp(f.name, name) == 0) return &f;
  // A name not in the table, including one that differs only in case, gives nullptr.
  return nullptr;
}
