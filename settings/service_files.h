// Records of the service files of the configuration directory: server
// commands, inter-server links, presence simulation, FIAS, alarm mail and
// the telegram logger's channels and views. CSettings reads each into its
// sub-record (settings/service_files.cpp describes the keys). Text fields
// keep at most their width - 1 characters; unit fields are copies of the
// named unit of the unit table.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/eib_unit.h"
#include "settings/log_record.h"

// ------------------------------------------------ "quorvan_svr_cmd.ini"

// The command text: up to 1023 characters, 255 at release 5.308 (the width
// of its key), so that the record is the same at both levels.
inline constexpr std::size_t kSvrCmdTextSize = 1024;

struct SvrCmdEntry {
  int32_t m_use_it;  // 0 keeps the entry
  char m_str_name[64];
  int32_t m_flanke;
  int32_t m_als_befehl;
  int32_t m_befehl_aus_datei;
  int32_t m_udp;
  char m_str_ip[64];
  char m_str_cmd[kSvrCmdTextSize];
  EibUnit eib_unit;
};

struct SvrCmdConfig {
  int32_t m_use_it;
  std::vector<SvrCmdEntry> entries;  // sections cmd_0 .. cmd_254
};

// ------------------------------------------------ "quorvan_inter_svr.ini"

struct InterSvrEntry {
  int32_t m_use_it;
  char m_str_name[255];
  char m_str_addr[255];
  char m_str_sn[64];
  int32_t m_port;
  int32_t m_offs_addr_hg;
  int32_t m_filter_addr_hg_pass;
  // The peer's password, which the link logs in with; empty: the empty
  // password, which only a peer without PW_Server takes. A secret: the file
  // is private and the value never logged.
  char m_str_passwd[64];
};

struct InterSvrConfig {
  int32_t m_use_it;
  std::vector<InterSvrEntry> entries;  // sections svr_0 .. svr_254
};

// ------------------------------------------------ "quorvan_aw_sim.ini"

struct AwSimConfig {
  int32_t m_enable;
  int32_t m_record_days;  // release 5.308 only
  int32_t m_record_test;
  EibUnit EibUnitRecord;
  EibUnit EibUnitPlay;
  std::vector<EibUnit> units;  // [Global] Unit_<n> while [Unit_<n>] UseIt is not 0
};

// ------------------------------------------------ "quorvan_fias.ini"

inline constexpr int kFiasRooms = 64;

struct FiasRoom {
  char Name[64];
  char RoomNr[32];
  EibUnit EIB_Unit;
};

struct FiasConfig {
  int32_t m_enable;
  int32_t m_port;
  char m_str_ip_addr[64];
  int32_t m_protokol;
  std::vector<FiasRoom> rooms;  // always kFiasRooms: Room_0 .. Room_63
};

// ------------------------------------------------ "quorvan_mail.ini"

struct MailAlarm {
  int32_t m_reserved;  // not in the file
  int32_t Typ;
  int32_t Sleeptime;
  char AddrSender[128];
  char AddrTo[255];
  char Subject[128];
  char Body[255];
  char Filename[255];
  EibUnit EIBUnit;
  int32_t m_run[3];  // the mail daemon's own, zero after reading
};

struct MailConfig {
  int32_t UseIte;
  int32_t UseWestnet;  // non-zero: send through the maker's account below
  char MailSmtpSvr[128];
  int32_t MailserverPort;
  int32_t MailserverSecurity;  // non-zero: TLS before AUTH (STARTTLS, or TLS on port 465)
  char User[128];
  char Password[128];  // never logged
  // The CA certificates (PEM) that the mail server's certificate must chain
  // to: a file of the configuration directory; empty: the system's store.
  char MailserverCAFile[255];
  // The maker's mail account. Empty values mean there is none, and the
  // mail daemon then sends nothing through it.
  char Builtin_MailSmtpSvr[128];
  int32_t Builtin_MailserverPort;  // 587 (0 at release 5.308: the service's port)
  char Builtin_User[128];
  char Builtin_Password[128];  // never logged
  char Builtin_AddrSender[128];  // also the default sender of every entry
  std::vector<MailAlarm> alarms;  // sections Mail_0 .. Mail_254
};

// ------------------------------------------------ "quorvan_logging.ini"

inline constexpr int kLogViewLimit = 255;
inline constexpr int kLogViewChannels = 8;

struct LogChannelConfig {
  char m_str_name[128];
  EibUnit m_eib_unit;
  int32_t m_aktiv;
  int32_t m_changes_only;
  int32_t m_rect;
  int32_t m_invert;
  double m_factor;
  double m_offset;
  double m_min;
  double m_max;
  double m_max_diff;
  int32_t m_filter_timer;
  int32_t m_filter_timer_day;
  uint32_t m_color;
  // Run time of the logger, zero after reading.
  int32_t m_write_delay;
  int32_t m_cycle_countdown;
  uint8_t m_value_seen;
  uint8_t m_changed;
  LogRecord m_record;
  double m_last_value;
};

struct LogViewConfig {
  char m_str_name[128];
  int32_t m_decimals_y;  // above 8 reads as 1
  uint32_t m_color_raster_bg;
  uint32_t m_color_raster_fg;
  int32_t Channel[kLogViewChannels];  // index into the channel list, -1 = none
};

struct LoggingConfig {
  uint32_t MaxRecords;
  int32_t MaxInternalLog;
  int32_t MaxInternalLogSuffix;
  std::vector<LogChannelConfig> channels;
  std::vector<LogViewConfig> views;
};
