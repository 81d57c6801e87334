// Records of the server core's own configuration files:
// "quorvan_watchdog.ini" (thread and hardware watchdog, VPN announcement),
// "quorvan_daemon.ini" (one trace switch per module, section "Logging") and
// "quorvan_system.ini" (panel display settings the server only keeps).
#pragma once

#include <atomic>
#include <cstdint>

struct WatchdogConfig {
  int32_t m_use_vpn;               // VPN announcement on (not at release 5.308)
  int32_t m_use_it1;               // thread watchdog on
  int32_t m_typ;                   // 0 = end the process, 1 = /dev/watchdog as well
  int32_t m_timeout;               // hardware time-out, seconds
  int32_t m_activate_main;
  int32_t m_activate_can;
  int32_t m_activate_logic_gui;
  int32_t m_activate_modbus_read;
  int32_t m_activate_net_svr_send;
};

// Modules test these switches on their own threads while a changed
// "quorvan_daemon.ini" is re-read, so each switch is atomic.
struct DaemonLogConfig {
  std::atomic<int32_t> LogNetworkIn{0};
  std::atomic<int32_t> LogNetworkOut{0};
  std::atomic<int32_t> LogCanRead{0};
  std::atomic<int32_t> LogCanWrite{0};
  std::atomic<int32_t> LogKNXNetIP{0};
  std::atomic<int32_t> LogKNXIn{0};
  std::atomic<int32_t> LogKNXOut{0};
  std::atomic<int32_t> LogKNXHex{0};
  std::atomic<int32_t> LogRealtime{0};
  std::atomic<int32_t> LogModbus{0};
  std::atomic<int32_t> LogHelio{0};
  std::atomic<int32_t> LogHelioHex{0};
  std::atomic<int32_t> LogAds{0};
  std::atomic<int32_t> LogMbus{0};
  std::atomic<int32_t> LogWetter{0};
  std::atomic<int32_t> LogWetterHex{0};
  std::atomic<int32_t> LogAbi{0};
  std::atomic<int32_t> LogHerz{0};
  std::atomic<int32_t> LogCsysd{0};
  std::atomic<int32_t> LogBroadcast{0};
  std::atomic<int32_t> LogFronius{0};
  std::atomic<int32_t> LogVictronBMV{0};
  std::atomic<int32_t> LogInterSvr{0};
  std::atomic<int32_t> LogApi{0};
  std::atomic<int32_t> PlcBus{0};
  std::atomic<int32_t> REFUSOL{0};
  std::atomic<int32_t> XANTREX_GT100{0};
  std::atomic<int32_t> XANTREX_GT30{0};
  std::atomic<int32_t> WEBAPP{0};
  std::atomic<int32_t> AVR_NET_IO{0};
  std::atomic<int32_t> SENTIOTEC{0};
};

struct SystemConfig {
  int32_t UseInputDialog;
  int32_t ScreenWidth;
  int32_t ScreenHeight;
  int32_t Hide_Close;
  int32_t Hide_Min;
  int32_t Hide_Max;
  int32_t Hide_Navi;
  int32_t ShowFullScreen;
  int32_t LoadQVNOnChange;
  int32_t ShowTooltipps;
  int32_t ShowUserName;
  int32_t ShowLoginScreen;
  int32_t AutoSwitchUser;
  int32_t AutoSwitchUserNum;
  int32_t AutoSwitchUserTime;
  int32_t LoadQVNOnStartup_Config;
  int32_t LoadQVNOnStartup_Images;
  int32_t ScreensaverSeconds;
  int32_t ChangePage;
  int32_t AutoSwitchPageTime;
};
