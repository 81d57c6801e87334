// The names of the configuration files the server reads or watches, each
// written once: the module file table (module_files.h), the readers and
// writers of the settings and the server use these. The users, scene,
// timer and logic files keep theirs in their own headers.
#pragma once

// Each name is an inline constexpr array, so every file that includes this header shares one
// object. The rows of kFiles in module_files.cpp and the readers and writers of the settings take
// their file names from here. Find_Module_File matches names with strcmp, so a caller's text must
// equal one of these character for character, case included.
inline constexpr char kEibUnitsFileName[] = "quorvan_eib_units.ini";
inline constexpr char kWatchdogFileName[] = "quorvan_watchdog.ini";
inline constexpr char kNetworkFileName[] = "quorvan_network.ini";
inline constexpr char kModbusFileName[] = "quorvan_modbus.ini";
inline constexpr char kModbusSlaveFileName[] = "quorvan_modbus_slave.ini";
inline constexpr char kAvrNetIoFileName[] = "quorvan_avr_net_io.ini";
inline constexpr char kHanazederFileName[] = "quorvan_hanazeder.ini";
inline constexpr char kApiFileName[] = "quorvan_api.ini";
inline constexpr char kPlcBusFileName[] = "quorvan_plc_bus.ini";
inline constexpr char kHelioFileName[] = "quorvan_helio.ini";
inline constexpr char kAdsFileName[] = "quorvan_ads.ini";
inline constexpr char kSvrCmdFileName[] = "quorvan_svr_cmd.ini";
inline constexpr char kSonosFileName[] = "quorvan_sonos.ini";
inline constexpr char kWebappFileName[] = "quorvan_webapp.ini";
inline constexpr char kEkeyFileName[] = "quorvan_ekey.ini";
inline constexpr char kInterSvrFileName[] = "quorvan_inter_svr.ini";
inline constexpr char kDaemonFileName[] = "quorvan_daemon.ini";
inline constexpr char kLoggingFileName[] = "quorvan_logging.ini";
inline constexpr char kMbusFileName[] = "quorvan_mbus.ini";
inline constexpr char kHerzFileName[] = "quorvan_herz.ini";
inline constexpr char kVbusFileName[] = "quorvan_vbus.ini";
inline constexpr char kSerialFileName[] = "quorvan_serial.ini";
inline constexpr char kDmxFileName[] = "quorvan_dmx.ini";
inline constexpr char kSentiotecFileName[] = "quorvan_sentiotec.ini";
inline constexpr char kAwSimFileName[] = "quorvan_aw_sim.ini";
inline constexpr char kFiasFileName[] = "quorvan_fias.ini";
inline constexpr char kWrKostalFileName[] = "quorvan_wr_kostal.ini";
inline constexpr char kWrFroniusFileName[] = "quorvan_wr_fronius.ini";
inline constexpr char kWrRefusolFileName[] = "quorvan_wr_refusol.ini";
inline constexpr char kVictronBmvFileName[] = "quorvan_victron_bmv.ini";
inline constexpr char kAbiFileName[] = "quorvan_abi.ini";
inline constexpr char kCsysdFileName[] = "quorvan_csysd.ini";
inline constexpr char kEibdFileName[] = "quorvan_eibd.ini";
inline constexpr char kCandFileName[] = "quorvan_cand.ini";
inline constexpr char kMailFileName[] = "quorvan_mail.ini";
// The only name here that does not end in ".ini". Its row has no reader and no key table; a change
// of it restarts the script daemon.
inline constexpr char kLuaScriptFileName[] = "quorvan_lua.lua";
// This file and the two after it have rows with no reader and ModuleReload::None, so they are only
// watched.
inline constexpr char kEibUnitsNameFileName[] = "quorvan_eib_units_name.ini";
inline constexpr char kDebitValuesFileName[] = "quorvan_debit_values.ini";
inline constexpr char kLogicGuiCounterFileName[] = "quorvan_logic_gui_counter.ini";
// Unlike its neighbours, this file has a reader and a key table and is read last in Read_All (load
// 38), but a change of it does nothing.
inline constexpr char kSystemFileName[] = "quorvan_system.ini";
// Both inverter files are only watched: no reader, no daemon, ModuleReload::None.
inline constexpr char kWrSchneiderGt100FileName[] = "quorvan_wr_schneider_gt100.ini";
inline constexpr char kWrSchneiderGt30eFileName[] = "quorvan_wr_schneider_gt30e.ini";
