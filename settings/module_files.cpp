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
    {kEibUnitsFileName, &S::Read_Eib_Units, kNoDaemon, R::Reinit, 2},
    {kWatchdogFileName, &S::Read_Watchdog, kNoDaemon, R::Reinit, 24},
    {kNetworkFileName, &S::Read_Network, kNoDaemon, R::Network, 4},
    {kModbusFileName, &S::Read_Modbus, DAEMON_MODBUS_MASTER, R::Restart, 14},
    {kModbusSlaveFileName, &S::Read_Modbus_Slave, DAEMON_MODBUS_SLAVE, R::Restart, 15},
    {kAvrNetIoFileName, &S::Read_Avr_Net_Io, DAEMON_AVR_NET_IO, R::Restart, 16},
    {kHanazederFileName, &S::Read_Hanazeder, DAEMON_HANAZEDER, R::Restart, 17},
    {kApiFileName, &S::Read_Api, DAEMON_API, R::Restart, 18},
    {kPlcBusFileName, &S::Read_Plc_Bus, DAEMON_PLC_BUS, R::Restart, 20},
    {kHelioFileName, &S::Read_Helio, DAEMON_HELIO, R::Restart, 21},
    {kAdsFileName, &S::Read_Ads, DAEMON_ADS, R::Restart, 22},
    {kSvrCmdFileName, &S::Read_Svr_Cmd, DAEMON_SVR_CMD, R::Restart, 23},
    {kSonosFileName, &S::Read_Sonos, DAEMON_SONOS, R::Restart, 25},
    {kWebappFileName, &S::Read_Webapp, DAEMON_WEBAPP, R::Restart, 19},
    {kEkeyFileName, &S::Read_Ekey, DAEMON_EKEY, R::Restart, 27},
    {kInterSvrFileName, &S::Read_Inter_Svr, DAEMON_INTER_SVR, R::Restart, 26},
    {kDaemonFileName, &S::Read_Daemon, kNoDaemon, R::Read, 5},
    {kLoggingFileName, &S::Read_Logging, DAEMON_LOGD, R::Restart, 37},
    {kTimersFileName, &S::Read_Timers_File, DAEMON_CLOCKD, R::Timers, 1},
    {kSceneFileName, nullptr, kNoDaemon, R::LogOnly, 0},
    {kLogicFileName, nullptr, DAEMON_LOGIC, R::Logic, 0},
    {kMbusFileName, &S::Read_Mbus, DAEMON_MBUSD, R::Restart, 10},
    {kHerzFileName, &S::Read_Herz, DAEMON_HERZD, R::Restart, 11},
    {kVbusFileName, &S::Read_Vbus, kNoDaemon, R::Read, 12},
    {kSerialFileName, &S::Read_Serial, DAEMON_ELSNERD, R::Restart, 13},
    {kDmxFileName, &S::Read_Dmx, DAEMON_DMX, R::Restart, 28},
    {kSentiotecFileName, &S::Read_Sentiotec, DAEMON_SENTIOTEC, R::Restart, 29},
    {kAwSimFileName, &S::Read_Aw_Sim, DAEMON_AW_SIM, R::Restart, 34},
    {kFiasFileName, &S::Read_Fias, kNoDaemon, R::Read, 35},
    {kWrKostalFileName, &S::Read_Wr_Kostal, DAEMON_WR_KOSTALD, R::Restart, 30},
    {kWrFroniusFileName, &S::Read_Wr_Fronius, DAEMON_WR_FRONIUSD, R::Restart, 31},
    {kWrRefusolFileName, &S::Read_Wr_Refusol, DAEMON_WR_REFUSOL, R::Restart, 32},
    {kVictronBmvFileName, &S::Read_Victron_Bmv, DAEMON_VICTRON_BMV, R::Restart, 33},
    {kAbiFileName, &S::Read_Abi, DAEMON_ABID, R::Restart, 9},
    {kCsysdFileName, &S::Read_Csysd, DAEMON_CSYSD, R::Restart, 8},
    {kEibdFileName, &S::Read_Eibd, DAEMON_EIBD, R::Restart, 6},
    {kCandFileName, &S::Read_Cand, DAEMON_CAND, R::Restart, 7},
    {kMailFileName, &S::Read_Mail, DAEMON_MAILD, R::Restart, 36},
    {kUsersFileName, &S::Read_Users, kNoDaemon, R::Read, 3},
    {kLuaScriptFileName, nullptr, DAEMON_SCRIPT, R::Script, 0},
    // Watched, never asked about.
    {kEibUnitsNameFileName, nullptr, kNoDaemon, R::None, 0},
    {kDebitValuesFileName, nullptr, kNoDaemon, R::None, 0},
    {kLogicGuiCounterFileName, nullptr, kNoDaemon, R::None, 0},
    {kSystemFileName, &S::Read_System, kNoDaemon, R::None, 38},
    {kWrSchneiderGt100FileName, nullptr, kNoDaemon, R::None, 0},
    {kWrSchneiderGt30eFileName, nullptr, kNoDaemon, R::None, 0},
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
