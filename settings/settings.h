// The settings object: all configuration of the server in one object (the
// program's is `g_settings`), with one sub-record per configuration file, the
// unit table and the two resident INI objects (time switches and main file).
// A module reads its own sub-record from the settings its daemon host gives
// it; the main record is published whole like the others. Each file is described
// once as a table of keys (settings/ini_keys.h) and read through
// Read_Config, which replaces the sub-record as a whole; readers never write
// a file.
//
// Paths: the main file lies in the base directory (`m_base_dir`, the working
// directory); every module file lies in the configuration directory,
// `m_base_dir` + `m_path_config` + file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/inifile.h"
#include "foundation/published.h"
#include "settings/bus_files.h"
#include "settings/core_config.h"
#include "settings/device_files.h"
#include "settings/eib_unit.h"
#include "settings/ini_keys.h"
#include "settings/main_config.h"
#include "settings/module_files.h"
#include "settings/network_files.h"
#include "settings/scene_timer_files.h"
#include "settings/service_files.h"
#include "settings/unit_table.h"
#include "settings/users_file.h"

// Last seen state of a watched file: modification time with nanoseconds and
// size, so that two writes within one second are both noticed.
struct FileTimeCell {
  bool seen = false;
  int64_t sec = 0;
  int64_t nsec = 0;
  int64_t size = 0;
};

// The change test for any path against a cell that the caller keeps: 1 when
// the file changed since the cell was last filled; a file seen for the first
// time, and a file that cannot be stat'ed, give 0 (the latter keeps the cell).
int file_changed(const char* path, FileTimeCell& cell);

// Mode of the files that hold passwords.
inline constexpr int kSecretFileMode = 0600;
// True for the name (last path component) of a file that holds passwords
// or keys: the network, users, web-app and mail files and the key file.
// Whoever writes such a file writes it with kSecretFileMode.
bool Is_Secret_File_Name(const std::string& name);

class CSettings {
 public:
  CSettings();
  ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  // --- Main file.
  // Base directory := working directory; loads "quorvan.ini" into
  // m_ini_main and m_main_config; applies the "-config" directory when one
  // was set. The first call of the process applies `Locale` to every
  // category except LC_NUMERIC, which stays "C".
  int Read_Main();
  // The same with a given base directory (ends in "/"); Read_Main uses it.
  int Read_Main_In(const std::string& base_dir);
  // Rewrites "quorvan.ini" from m_main_config: 1 when saved.
  int Write_Main();
  // "-config": a directory relative to the base directory, stored with "/"
  // appended; it replaces `PathConfig` at every Read_Main. Empty = none.
  // Returns 0 (and keeps the previous value) for a directory that does not
  // fit the path field.
  int Set_Config_Override(const char* dir);

  // Every module file in its fixed order (not the main file).
  void Read_All();

  // --- Files of the server core.
  void Read_Watchdog();
  int Write_Watchdog();
  void Read_Daemon();
  int Write_Daemon();
  void Read_System();
  int Write_System();

  // --- Network and app servers (settings/network_files.cpp).
  void Read_Network();
  int Write_Network();
  void Read_Api();
  int Write_Api();
  void Read_Webapp();

  // --- Bus drivers (settings/bus_files.cpp).
  void Read_Eibd();
  int Write_Eibd();
  void Read_Csysd();
  int Write_Csysd();
  void Read_Cand();
  int Write_Cand();
  void Read_Mbus();
  int Write_Mbus();
  void Read_Modbus();
  int Write_Modbus();
  void Read_Modbus_Slave();
  int Write_Modbus_Slave();
  void Read_Avr_Net_Io();
  int Write_Avr_Net_Io();
  void Read_Plc_Bus();
  int Write_Plc_Bus();
  void Read_Ads();
  int Write_Ads();
  void Read_Dmx();
  int Write_Dmx();

  // --- Services (settings/service_files.cpp). A logging file of the old
  // layout is imported and written back in the current one.
  void Read_Svr_Cmd();
  int Write_Svr_Cmd();
  void Read_Inter_Svr();
  int Write_Inter_Svr();
  void Read_Aw_Sim();
  int Write_Aw_Sim();
  void Read_Fias();
  int Write_Fias();
  void Read_Mail();
  int Write_Mail();
  void Read_Logging();
  int Write_Logging();
  void Import_Logging();

  // --- Device drivers (settings/device_files.cpp).
  void Read_Abi();
  int Write_Abi();
  void Read_Herz();
  int Write_Herz();
  void Read_Vbus();
  int Write_Vbus();
  void Read_Serial();
  int Write_Serial();
  void Read_Hanazeder();
  int Write_Hanazeder();
  void Read_Helio();
  int Write_Helio();
  void Read_Sonos();
  int Write_Sonos();
  void Read_Ekey();
  int Write_Ekey();
  void Read_Sentiotec();
  int Write_Sentiotec();
  void Read_Wr_Kostal();
  int Write_Wr_Kostal();
  void Read_Wr_Fronius();
  int Write_Wr_Fronius();
  void Read_Wr_Refusol();
  int Write_Wr_Refusol();
  void Read_Victron_Bmv();
  int Write_Victron_Bmv();

  // --- Users (settings/users_file.cpp). Read_Users converts the old users
  // file when the current one was never written by the server.
  void Read_Users();
  int Write_Users();
  void Read_Users_Legacy();

  // --- Each module file's keys as held and as its defaults (ModuleKeys),
  // for the rows of the module file table that have a key table.
  ModuleKeys Watchdog_Keys() const;
  ModuleKeys Daemon_Keys() const;
  ModuleKeys System_Keys() const;
  ModuleKeys Network_Keys() const;
  ModuleKeys Api_Keys() const;
  ModuleKeys Webapp_Keys() const;
  ModuleKeys Eibd_Keys() const;
  ModuleKeys Csysd_Keys() const;
  ModuleKeys Cand_Keys() const;
  ModuleKeys Mbus_Keys() const;
  ModuleKeys Modbus_Keys() const;
  ModuleKeys Modbus_Slave_Keys() const;
  ModuleKeys Avr_Net_Io_Keys() const;
  ModuleKeys Plc_Bus_Keys() const;
  ModuleKeys Ads_Keys() const;
  ModuleKeys Dmx_Keys() const;
  ModuleKeys Svr_Cmd_Keys() const;
  ModuleKeys Inter_Svr_Keys() const;
  ModuleKeys Aw_Sim_Keys() const;
  ModuleKeys Fias_Keys() const;
  ModuleKeys Mail_Keys() const;
  ModuleKeys Logging_Keys() const;
  ModuleKeys Abi_Keys() const;
  ModuleKeys Herz_Keys() const;
  ModuleKeys Vbus_Keys() const;
  ModuleKeys Serial_Keys() const;
  ModuleKeys Hanazeder_Keys() const;
  ModuleKeys Helio_Keys() const;
  ModuleKeys Sonos_Keys() const;
  ModuleKeys Ekey_Keys() const;
  ModuleKeys Sentiotec_Keys() const;
  ModuleKeys Wr_Kostal_Keys() const;
  ModuleKeys Wr_Fronius_Keys() const;
  ModuleKeys Wr_Refusol_Keys() const;
  ModuleKeys Victron_Bmv_Keys() const;

  // --- Units ("quorvan_eib_units.ini", "quorvan_debit_values.ini").
  // Rebuilds the unit table with the saved values as initial values.
  void Read_Eib_Units();
  // Fills one unit from its section; 0 for a null or empty name. path: the
  // unit file, named in the log lines about values that do not read.
  static int Read_Eib_Unit(CMyIniFileMem::Section& section, const char* name, EibUnit& unit,
                           const char* path = nullptr);
  // Writes one unit into the section named after it; nothing for an empty name.
  static void Write_Eib_Unit(const EibUnit& unit, CMyIniFileMem& ini);
  // See EibUnitTable::Get_Eib_Unit.
  int Get_Eib_Unit(const char* name, EibUnit& dest) const { return m_eib_units.Get_Eib_Unit(name, dest); }
  static void Parse_Eib_Addr(const char* text, uint8_t (&dest)[3]) { ::Parse_Eib_Addr(text, dest); }
  // Writes every addressed, typed, named unit's value to
  // "quorvan_debit_values.ini" of the configuration directory the table was
  // read from, and asks for a file-system sync in 10 s; 1 when saved.
  //
  // Every save leaves alone a values file that was replaced or deleted on
  // disk since the table was read or last saved (a configuration tool
  // uploaded or deleted it): the next reading takes it as it is, and the
  // save says so and returns 1. Between the save before a re-initialisation
  // and the reading that follows it, the other saves write nothing. A failed
  // save logs "CMyIniFileMem::error save file: <path>: <reason>".
  //
  // While the last reading of the unit file failed (the file is missing,
  // an upload caught halfway or a file moved aside while it is edited, or
  // it is there but could not be read whole: too large, a directory, a read
  // error), no save writes the values file: the table is empty, and the file
  // keeps the values of the last good reading for the next one. The first
  // such save after the reading says so in a line, and so does every stop
  // and re-initialisation; the save returns 1 (nothing lost) unless the
  // values a failed save before that reading could not write wait in
  // memory, which the next good reading takes. A unit file that holds no
  // unit is a good reading: its empty table is saved as any other.
  int Save_Debit_Values();
  // The same at a stop and before a re-initialisation reads the files, so
  // that the values the units hold become the initial values. A unit that
  // the unit file on disk (which the next reading takes) no longer has, or
  // has with another type, keeps no value: it starts from 0 as a new unit
  // would. 1 when the values are on disk, the file on disk is kept, or
  // nothing was to be saved (no table read yet); 0 when the save failed: the
  // next reading of that file then takes the values this save would have
  // written instead of the older file, so a re-initialisation on a full disk
  // loses none.
  int Save_Debit_Values_For_Reload();
  // The minute's save: writes the values (as Save_Debit_Values, without its
  // log line and sync) when a unit's value changed since the last save, or
  // the last save failed; nothing otherwise. A failure is logged once until
  // a save succeeds again, which is logged too. 1 when nothing was to be
  // written or it was written.
  int Save_Changed_Debit_Values();

  // --- Change detection over the watched files of the configuration
  // directory: 1 when the named file changed since last seen. A null name
  // records the current state of every watched file and returns 0; a unit
  // file missing then is a change once it appears.
  int File_Changed(const char* name);

  // --- Scenes and time switches (settings/scene_timer_files.cpp).
  // Reloads m_ini_timers from "quorvan_timers.ini"; a missing file gives
  // an empty copy.
  void Read_Timers_File();
  // Program n from / into m_ini_timers, under the timer file's lock.
  void Read_Timer(int n, TimerProgram& prog);
  void Write_Timer(int n, const TimerProgram& prog);
  // Saves m_ini_timers (atomically); 1 when saved. While the file exists
  // but could not be read, writes and saves are refused (logged).
  int Save_Timers_File();
  // Scenes first .. first + count - 1 of "quorvan_scene.ini".
  int Read_Scenes(int first, Scene* records, int count) const;
  int Write_Scenes(int first, const Scene* records, int count) const;

  // --- The reader and writer of every module file.
  std::string Config_Path(const char* file) const;
  // Reads a module file into a fresh record and replaces `out` with it.
  template <class R>
  void Read_Config(const char* file, R& out, const qv::ini::Record<R>& desc) const;
  // The same into a published record, which is replaced whole.
  template <class R>
  void Read_Config(const char* file, qv::Published<R>& out, const qv::ini::Record<R>& desc) const;
  // Sets every key of the record (after clearing the loaded file when
  // clear_first, for files with lists) and saves with the given mode
  // (kSecretFileMode for files with passwords); 1 when saved.
  template <class R>
  int Write_Config(const char* file, const R& in, const qv::ini::Record<R>& desc, bool clear_first,
                   int mode = qv::kKeepMode) const;
  template <class R>
  int Write_Config(const char* file, const qv::Published<R>& in, const qv::ini::Record<R>& desc, bool clear_first,
                   int mode = qv::kKeepMode) const;
  // A record written out through its key tables, and the same for a record
  // that the tables read from an empty file (see ModuleKeys).
  template <class R, class... More>
  ModuleKeys Keys_Of(const R& held, const qv::ini::Record<R>& desc, const More&... more) const;
  template <class R, class... Descs>
  ModuleKeys Keys_Of(const qv::Published<R>& held, const Descs&... descs) const {
    return Keys_Of(*held.Get(), descs...);
  }

  // Adding a module file: its record and key table in its own header and
  // .cpp (see settings/ini_keys.h), one member here, a Read_<Module> (and
  // Write_<Module>) declared above that calls Read_Config / Write_Config,
  // a <Module>_Keys that calls Keys_Of, and its row in the module file table
  // (settings/module_files.cpp), which gives its place in Read_All and the
  // watch list.
  CMyIniFileMem m_ini_timers;
  CMyIniFileMem m_ini_main;
  qv::Published<MainConfig> m_main_config;
  qv::Published<WatchdogConfig> m_watchdog_config;
  qv::Published<SystemConfig> m_system_config;
  DaemonLogConfig m_daemon_config;
  // Units are reached only through the table's operations (lock inside):
  // m_eib_units.Find_By_Name / Get_Eib_Unit for a copy, For_Each_By_Address
  // and Update_By_Address for routing, For_Each / Update_All for sweeps.
  EibUnitTable m_eib_units;
  qv::Published<UserLogonConfig> m_user_logon_config;
  qv::Published<NetworkConfig> m_network_config;
  qv::Published<ApiConfig> m_api_config;
  qv::Published<WebappConfig> m_webapp_config;
  qv::Published<EibdConfig> m_eibd_config;
  qv::Published<CsysdConfig> m_csysd_config;
  qv::Published<CandConfig> m_cand_config;
  qv::Published<MbusConfig> m_mbus_config;
  qv::Published<ModbusMasterConfig> m_modbus_config_master;
  qv::Published<ModbusSlaveConfig> m_modbus_config_slave;
  qv::Published<AvrNetIoConfig> m_avr_net_io_config;
  qv::Published<PlcBusConfig> m_plc_bus_config;
  qv::Published<AdsConfig> m_ads_config;
  qv::Published<DmxConfig> m_dmx_config;
  qv::Published<AbiConfig> m_abi_config;
  qv::Published<HerzConfig> m_herz_config;
  qv::Published<VbusConfig> m_vbus_config;
  qv::Published<SerialConfig> m_serial_config;
  qv::Published<HanazederConfig> m_hanazeder_config;
  qv::Published<HelioConfig> m_helio_config;
  qv::Published<SonosConfig> m_sonos_config;
  qv::Published<EkeyConfig> m_ekey_config;
  qv::Published<SentiotecConfig> m_sentiotec_config;
  qv::Published<WrKostalConfig> m_wr_kostal_config;
  qv::Published<WrFroniusConfig> m_wr_fronius_config;
  qv::Published<WrRefusolConfig> m_wr_refusol_config;
  qv::Published<VictronBmvConfig> m_victron_bmv_config;
  qv::Published<SvrCmdConfig> m_svr_cmd_config;
  qv::Published<InterSvrConfig> m_inter_svr_config;
  qv::Published<AwSimConfig> m_aw_sim_config;
  qv::Published<FiasConfig> m_fias_config;
  qv::Published<MailConfig> m_mail_config;
  qv::Published<LoggingConfig> m_logging_config;

 private:
  struct WatchEntry {
    const char* name;
    FileTimeCell cell;
    // The unit file: one that a reading found missing is a change when it
    // appears, as the table was built without it.
    bool appearing_changes = false;
  };
  std::vector<WatchEntry> m_watch;  // one per row of the module file table
  std::mutex m_watch_lock;
  std::mutex m_main_lock;  // m_ini_main, the main file's reads and writes, the override
  // The state of the main file when its findings were last logged.
  std::optional<FileTimeCell> m_main_said;
  char m_config_override[255];
  // The values file as the table last read or saved it: its directory (the
  // configuration directory the table came from; empty before the first
  // reading) and what it looked like on disk then.
  struct DebitFileState {
    bool existed = false;
    int64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const DebitFileState& o) const {
      return existed == o.existed && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
  };
  static DebitFileState Debit_File_State(const std::string& path);
  enum class DebitSave { Asked, Changed, Reload };
  int Write_Debit_Values(DebitSave why);
  int Refuse_Debit_Values(DebitSave why);
  std::mutex m_debit_lock;
  std::string m_debit_dir;
  DebitFileState m_debit_state;
  // A replaced or deleted values file already said by the saves that keep it.
  std::optional<DebitFileState> m_debit_kept_said;
  // The save before a reload ran; the next reading has not yet.
  bool m_debit_reload_saved = false;
  // The last save failed: the minute's save tries again.
  bool m_debit_failing = false;
  // What a failed save before a reload could not write, and where; the next
  // reading of that file takes it.
  std::string m_debit_unsaved_path;
  std::string m_debit_unsaved;
  // The last reading of the unit file (in m_debit_dir) failed: the file is
  // missing or could not be read whole, and this says why. The table is then
  // empty, and no save writes the values file, which keeps the last good
  // values for the next good reading.
  std::optional<std::string> m_units_unread;
  // A save has said that it writes nothing, since that reading.
  bool m_units_unread_said = false;
  // Read_Eib_Units runs: the saves write nothing until it ends.
  bool m_units_reading = false;
  // m_ini_timers: reloaded on the tick thread, read and written by the
  // time-switch daemon and the web app.
  std::mutex m_timers_lock;
  // The timer file exists but could not be read: saving the (empty) copy
  // would lose its programs, so saves are refused until a good load.
  bool m_timers_unreadable = false;
};

extern CSettings g_settings;

// Save_Debit_Values on the process-wide settings.
int Save_Debit_Values();

// ------------------------------------------------------------ templates

template <class R>
void CSettings::Read_Config(const char* file, R& out, const qv::ini::Record<R>& desc) const {
  const auto main_config = m_main_config.Get();
  CMyIniFileMem ini(main_config->m_base_dir, main_config->m_path_config, file);
  qv::ini::KeySource src(ini);
  const qv::ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  if constexpr (std::is_move_assignable_v<R>) {
    R fresh{};
    qv::ini::Read(src, fresh, desc, ctx);
    out = std::move(fresh);
  } else {
    // Records of atomics are read in place; every field of theirs has a key.
    qv::ini::Read(src, out, desc, ctx);
  }
  qv::ini::Report_Unread_Keys(ini, desc);
}

template <class R>
void CSettings::Read_Config(const char* file, qv::Published<R>& out, const qv::ini::Record<R>& desc) const {
  const auto main_config = m_main_config.Get();
  CMyIniFileMem ini(main_config->m_base_dir, main_config->m_path_config, file);
  qv::ini::KeySource src(ini);
  const qv::ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  R fresh{};
  qv::ini::Read(src, fresh, desc, ctx);
  qv::ini::Report_Unread_Keys(ini, desc);
  out.Set(std::move(fresh));
}

template <class R>
int CSettings::Write_Config(const char* file, const qv::Published<R>& in, const qv::ini::Record<R>& desc,
                            bool clear_first, int mode) const {
  return Write_Config(file, *in.Get(), desc, clear_first, mode);
}

template <class R>
int CSettings::Write_Config(const char* file, const R& in, const qv::ini::Record<R>& desc, bool clear_first,
                            int mode) const {
  const auto main_config = m_main_config.Get();
  CMyIniFileMem ini(main_config->m_base_dir, main_config->m_path_config, file);
  ini.SetFileMode(mode);
  if (clear_first) ini.Clear();
  qv::ini::Write(ini, in, desc);
  return ini.Save();
}

template <class R, class... More>
ModuleKeys CSettings::Keys_Of(const R& held, const qv::ini::Record<R>& desc, const More&... more) const {
  CMyIniFileMem empty;
  qv::ini::KeySource src(empty, qv::ini::KeySource::ReadOnly{});
  const qv::ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  R fresh{};
  qv::ini::Read(src, fresh, desc, ctx);
  (qv::ini::Read(src, fresh, more, ctx), ...);
  CMyIniFileMem now;
  CMyIniFileMem defaults;
  qv::ini::Write(now, held, desc);
  (qv::ini::Write(now, held, more), ...);
  qv::ini::Write(defaults, fresh, desc);
  (qv::ini::Write(defaults, fresh, more), ...);
  return ModuleKeys{now.Text(), defaults.Text()};
}
