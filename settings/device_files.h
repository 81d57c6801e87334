// Records of the thirteen device-driver files of the configuration
// directory. CSettings reads each into its sub-record (settings/
// device_files.cpp describes the keys); each driver reads its own. Serial
// numbers are stored as the file holds them: some drivers take them as
// indexes, others as plain rates. Text fields keep at most their width - 1
// characters; unit fields are copies of the named unit of the unit table,
// or cleared when the key is empty.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/eib_unit.h"

// ------------------------------------------------ "quorvan_abi.ini"

struct AbiConfig {
  int32_t m_fuse_it;
  char CommPort[256];
  int32_t m_baudrate;  // 2400
  int32_t m_typ;
  int32_t m_time_update;
  int32_t m_cmd;
};

// ------------------------- "quorvan_herz.ini", "quorvan_vbus.ini", "quorvan_serial.ini"

template <int N>
struct SerialUnitsConfig {
  static constexpr int kUnits = N;
  int32_t m_fuse_it;
  int32_t m_protokoll;
  char m_comm_port[260];
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t stopbit;
  EibUnit Units[N];  // keys Unit_0 .. Unit_<N-1>
};

using HerzConfig = SerialUnitsConfig<64>;
using VbusConfig = SerialUnitsConfig<24>;
using SerialConfig = SerialUnitsConfig<20>;

// ------------------------------------------------ "quorvan_hanazeder.ini"

inline constexpr int kHanazederIo = 10;

struct HanazederUnit {
  int32_t modul_nr;
  EibUnit eib_unit_dig_io[kHanazederIo];
  EibUnit eib_unit_analog_io[kHanazederIo];
  int32_t state;  // run time of the driver
};

struct HanazederConfig {
  int32_t m_use_it;
  int32_t m_port;  // 4004
  std::vector<HanazederUnit> units;  // sections unit_0 .. unit_1023
  char m_allowed_sender[64];         // the one sender taken; empty: nobody
};

// ------------------------------------------------ "quorvan_helio.ini"

struct HelioUnit {
  int32_t id;
  char name[64];
  char cmd[16];  // "MP"
  int32_t typ_rw;
  EibUnit eib_unit;
};

struct HelioConfig {
  int32_t m_use_it;
  char m_comm_port[64];
  int32_t m_baudrate;  // 1200, a rate
  int32_t m_databit;
  int32_t m_parity;
  int32_t m_stopbit;
  int32_t m_intervall;  // 100 ms steps
  std::vector<HelioUnit> units;  // sections unit_0 .. unit_254
};

// ------------------------------------------------ "quorvan_sonos.ini"

struct SonosCmdEntry {
  int32_t m_use_it;  // 0 keeps the entry
  int32_t m_flanke;
  int32_t m_cmd;
  char m_str_ip[64];
  char m_str_option[2048];
  EibUnit eib_unit;
};

struct SonosConfig {
  int32_t m_use_it;
  std::vector<SonosCmdEntry> entries;  // sections cmd_0 .. cmd_254
};

// ------------------------------------------------ "quorvan_ekey.ini"

struct EkeyConfig {
  int32_t m_use_it;
  int32_t m_port;  // 51000
  int32_t m_protokoll;
  EibUnit m_eib_unit_tgm_in_puls;
  EibUnit m_eib_unit_version;
  EibUnit m_eib_unit_cmd;
  EibUnit m_eib_unit_terminal_id;
  EibUnit m_eib_unit_relay_id;
  EibUnit m_eib_unit_user_id;
  EibUnit m_eib_unit_finger;
  EibUnit m_eib_unit_name;
  EibUnit m_eib_unit_personal_id;
  char m_allowed_sender[64];  // the one sender taken; empty: nobody
};

// ------------------------------------------------ "quorvan_sentiotec.ini"

inline constexpr int kSentiotecSaunas = 4;
inline constexpr int kSentiotecUnits = 48;

struct SentiotecSauna {
  char m_str_comm_port[64];  // "/dev/ttyUSB-485"
  EibUnit Units[kSentiotecUnits];
};

struct SentiotecConfig {
  int32_t UseIt;
  int32_t ZyklischSenden;
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t stopbit;
  std::vector<SentiotecSauna> saunas;  // always kSentiotecSaunas: SAUNA_0 .. SAUNA_3
};

// ------------------------------------------------ "quorvan_wr_kostal.ini"

inline constexpr int kKostalUnits = 26;

struct WrKostalEntry {
  int32_t UseIt;
  char m_ip_addr[64];
  int32_t m_port;  // 81
  int32_t m_id;    // 255
  int32_t m_intervall;
  EibUnit Units[kKostalUnits];
  // Run time of the driver, zero after reading.
  int32_t connected;
  int32_t state;
};

struct WrKostalConfig {
  int32_t UseIt;
  std::vector<WrKostalEntry> inverters;  // sections WR_0 .. WR_254
};

// ------------------------------------------------ "quorvan_wr_fronius.ini"

inline constexpr int kFroniusUnits = 34;

struct WrFroniusEntry {
  int32_t UseIt;
  int32_t m_addr;
  int32_t m_intervall;
  EibUnit Units[kFroniusUnits];
  int32_t state;  // run time of the driver
};

struct WrFroniusConfig {
  int32_t UseIt;
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t stopbit;
  char m_str_comm_port[128];
  int32_t zyklisch_senden;
  std::vector<WrFroniusEntry> inverters;  // sections WR_0 .. WR_254
};

// ------------------------------------------------ "quorvan_wr_refusol.ini"

struct WrRefusolUnit {
  int32_t wr_id;
  uint16_t param_id;
  uint16_t param_index;
  int32_t interval;
  EibUnit eib_unit;
};

struct WrRefusolConfig {
  int32_t m_use_it;
  char m_comm_port[64];
  int32_t m_baudrate;  // 1200, a rate
  int32_t m_databit;
  int32_t m_parity;
  int32_t m_stopbit;
  int32_t m_sleeptime;
  int32_t m_zyklisch_senden;
  std::vector<WrRefusolUnit> units;  // sections unit_0 .. unit_1023
};

// ------------------------------------------------ "quorvan_victron_bmv.ini"

inline constexpr int kVictronUnits = 24;

struct VictronBmvConfig {
  int32_t UseIt;
  char m_str_comm_port[128];
  EibUnit Units[kVictronUnits];
};
