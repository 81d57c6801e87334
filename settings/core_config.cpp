// Keys of the server core's files: "quorvan_watchdog.ini", "quorvan_daemon.ini"
// and "quorvan_system.ini". Tables are in record order, which is also the
// order the writers set them.
#include "settings/core_config.h"

#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

// Every watchdog key is in "Global". Only m_use_vpn carries .only(ini::Release::Only5403), so the
// release decides whether it takes part. The defaults are m_timeout 300 seconds and 1 for each
// m_activate_ switch except m_activate_net_svr_send, which is 0.
constexpr ini::Key<WatchdogConfig> kWatchdogKeys[] = {
    ini::Int<&WatchdogConfig::m_use_vpn>("Global", "m_use_vpn", 0).only(ini::Release::Only5403),
    ini::Int<&WatchdogConfig::m_use_it1>("Global", "m_use_it1", 0),
    ini::Int<&WatchdogConfig::m_typ>("Global", "m_typ", 0),
    ini::Int<&WatchdogConfig::m_timeout>("Global", "m_timeout", 300),
    ini::Int<&WatchdogConfig::m_activate_main>("Global", "m_activate_main", 1),
    ini::Int<&WatchdogConfig::m_activate_can>("Global", "m_activate_can", 1),
    ini::Int<&WatchdogConfig::m_activate_logic_gui>("Global", "m_activate_logic_gui", 1),
    ini::Int<&WatchdogConfig::m_activate_modbus_read>("Global", "m_activate_modbus_read", 1),
    ini::Int<&WatchdogConfig::m_activate_net_svr_send>("Global", "m_activate_net_svr_send", 0),
};
// The Read_, _Keys and Write_ watchdog methods below all pass this one record, so a key added to
// the table is read, listed and written alike.
constexpr ini::Record<WatchdogConfig> kWatchdog{kWatchdogKeys};

// The member name is also the key name through #name, always in "Logging" with default 0.
// QV_LOG_SWITCH(LogApi) gives Int<&DaemonLogConfig::LogApi>("Logging", "LogApi", 0), so renaming a
// member renames its key in the file.
#define QV_LOG_SWITCH(name) ini::Int<&DaemonLogConfig::name>("Logging", #name, 0)
// Thirty-one switches, one per member of DaemonLogConfig; a new member needs its own line here to
// get a key.
constexpr ini::Key<DaemonLogConfig> kDaemonKeys[] = {
    QV_LOG_SWITCH(LogNetworkIn),  QV_LOG_SWITCH(LogNetworkOut), QV_LOG_SWITCH(LogCanRead),
    QV_LOG_SWITCH(LogCanWrite),   QV_LOG_SWITCH(LogKNXNetIP),   QV_LOG_SWITCH(LogKNXIn),
    QV_LOG_SWITCH(LogKNXOut),     QV_LOG_SWITCH(LogKNXHex),     QV_LOG_SWITCH(LogRealtime),
    QV_LOG_SWITCH(LogModbus),     QV_LOG_SWITCH(LogHelio),      QV_LOG_SWITCH(LogHelioHex),
    QV_LOG_SWITCH(LogAds),        QV_LOG_SWITCH(LogMbus),       QV_LOG_SWITCH(LogWetter),
    QV_LOG_SWITCH(LogWetterHex),  QV_LOG_SWITCH(LogAbi),        QV_LOG_SWITCH(LogHerz),
    QV_LOG_SWITCH(LogCsysd),      QV_LOG_SWITCH(LogBroadcast),  QV_LOG_SWITCH(LogFronius),
    QV_LOG_SWITCH(LogVictronBMV), QV_LOG_SWITCH(LogInterSvr),   QV_LOG_SWITCH(LogApi),
    QV_LOG_SWITCH(PlcBus),        QV_LOG_SWITCH(REFUSOL),       QV_LOG_SWITCH(XANTREX_GT100),
    QV_LOG_SWITCH(XANTREX_GT30),  QV_LOG_SWITCH(WEBAPP),        QV_LOG_SWITCH(AVR_NET_IO),
    QV_LOG_SWITCH(SENTIOTEC),
};
#undef QV_LOG_SWITCH
constexpr ini::Record<DaemonLogConfig> kDaemon{kDaemonKeys};

// All keys are in "Global". Screen size defaults to 1024 by 768 and both auto-switch times default
// to 600; only those four keys add a .below() call, passing 480, 240, 60 and 60 twice each.
constexpr ini::Key<SystemConfig> kSystemKeys[] = {
    ini::Int<&SystemConfig::UseInputDialog>("Global", "UseInputDialog", 0),
    ini::Int<&SystemConfig::ScreenWidth>("Global", "ScreenWidth", 1024).below(480, 480),
    ini::Int<&SystemConfig::ScreenHeight>("Global", "ScreenHeight", 768).below(240, 240),
    ini::Int<&SystemConfig::Hide_Close>("Global", "Hide_Close", 0),
    ini::Int<&SystemConfig::Hide_Min>("Global", "Hide_Min", 0),
    ini::Int<&SystemConfig::Hide_Max>("Global", "Hide_Max", 0),
    ini::Int<&SystemConfig::Hide_Navi>("Global", "Hide_Navi", 0),
    ini::Int<&SystemConfig::ShowFullScreen>("Global", "ShowFullScreen", 0),
    ini::Int<&SystemConfig::LoadQVNOnChange>("Global", "LoadQVNOnChange", 1),
    ini::Int<&SystemConfig::ShowTooltipps>("Global", "ShowTooltipps", 1),
    ini::Int<&SystemConfig::ShowUserName>("Global", "ShowUserName", 0),
    ini::Int<&SystemConfig::ShowLoginScreen>("Global", "ShowLoginScreen", 0),
    ini::Int<&SystemConfig::AutoSwitchUser>("Global", "AutoSwitchUser", 0),
    ini::Int<&SystemConfig::AutoSwitchUserNum>("Global", "AutoSwitchUserNum", 0),
    ini::Int<&SystemConfig::AutoSwitchUserTime>("Global", "AutoSwitchUserTime", 600).below(60, 60),
    ini::Int<&SystemConfig::LoadQVNOnStartup_Config>("Global", "LoadQVNOnStartup_Config", 1),
    ini::Int<&SystemConfig::LoadQVNOnStartup_Images>("Global", "LoadQVNOnStartup_Images", 0),
    ini::Int<&SystemConfig::ScreensaverSeconds>("Global", "ScreensaverSeconds", 0),
    ini::Int<&SystemConfig::ChangePage>("Global", "ChangePage", 0),
    ini::Int<&SystemConfig::AutoSwitchPageTime>("Global", "AutoSwitchPageTime", 600).below(60, 60),
};
constexpr ini::Record<SystemConfig> kSystem{kSystemKeys};

}  // namespace

// Read_Config fills m_watchdog_config from the file, Keys_Of lists its current values under the
// same record, and Write_Config's int is returned unchanged; false is the flag the abi-style
// writers pass.
void CSettings::Read_Watchdog() { Read_Config(kWatchdogFileName, m_watchdog_config, kWatchdog); }
ModuleKeys CSettings::Watchdog_Keys() const { return Keys_Of(m_watchdog_config, kWatchdog); }
int CSettings::Write_Watchdog() { return Write_Config(kWatchdogFileName, m_watchdog_config, kWatchdog, false); }

// Same pattern for the trace switches, also written with false.
void CSettings::Read_Daemon() { Read_Config(kDaemonFileName, m_daemon_config, kDaemon); }
ModuleKeys CSettings::Daemon_Keys() const { return Keys_Of(m_daemon_config, kDaemon); }
int CSettings::Write_Daemon() { return Write_Config(kDaemonFileName, m_daemon_config, kDaemon, false); }

// Same pattern for the panel settings, also written with false.
void CSettings::Read_System() { Read_Config(kSystemFileName, m_system_config, kSystem); }
ModuleKeys CSettings::System_Keys() const { return Keys_Of(m_system_config, kSystem); }
int CSettings::Write_System() { return Write_Config(kSystemFileName, m_system_config, kSystem, false); }
