// Records of the ten bus-driver files of the configuration directory. Each
// file fills one sub-record of g_settings (settings/bus_files.cpp describes
// the keys); each driver reads its own sub-record. Text fields keep at most
// their width - 1 characters; unit fields are copies of the named unit of
// the unit table (a bare name when the table lacks it). Lists are the
// unbroken run of numbered sections from their first number.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/eib_unit.h"

// ------------------------------------------------ "quorvan_eibd.ini"

struct KnxNetIpInterfaceConfig {
  int32_t use_it;  // 0 and above keep the entry; the driver uses the value
  char host[128];
  int32_t port;    // 3671
};

struct EibdConfig {
  int32_t UseEibd;
  int32_t UartMode;  // 0, 1: TP-UART on CommPort; 2: KNXnet/IP tunnelling
  char IPAddrLocal[64];
  int32_t IgnoreKnxNetIP_StateErrors;
  int32_t IgnoreKnxNetIP_Routing;
  int32_t TpUartSleeptime;  // ms after each bus send
  int32_t TpUartReadTime;
  int32_t TpUartRoutingType;
  int32_t UseLoopBackTest;
  int32_t TestLinkedAddress;  // panel controls and linked addresses on
  char CommPort[255];
  uint8_t Addr_Sender[3];  // the server's own physical address
  uint8_t Addr_Scene[3];   // group address of the scene control
  std::vector<KnxNetIpInterfaceConfig> interfaces;  // numbered from 1
};

// ------------------------------------------------ "quorvan_csysd.ini"

inline constexpr int kCsysdPeers = 16;

struct CsysdConfig {
  int32_t m_fuse_it;
  int32_t UseAck;
  int32_t HG[kCsysdPeers];         // main-group filter of each peer
  char HG_IP[kCsysdPeers][32];     // peer address; peer 0 defaults to the broadcast address
  int32_t PortCodeSys;             // 17001
};

// ------------------------------------------------ "quorvan_cand.ini"

// The word the nodes expect before and after a segmented download (the
// unlock and lock writes). Nodes of another firmware need theirs in
// "DownloadCode"; it is never logged.
inline constexpr uint32_t kCanDownloadCodeDefault = 0x12345678u;

struct CandConfig {
  int32_t UseCand;
  int32_t BaseAddrHG;
  int32_t Sleeptime;
  int32_t ZyklSenden;
  int32_t NodeId;
  int32_t m_reread_outputs;
  int32_t Send;     // [InterServer]
  int32_t Receive;  // [InterServer]
  int32_t HG;       // [InterServer]
  uint32_t DownloadCode;
};

// ------------------------------------------------ "quorvan_mbus.ini"

inline constexpr int kMbusValues = 16;

struct MbusMeterConfig {
  int32_t Interval;  // seconds; defaults to the file's m_intervall
  char Name[32];
  int32_t Id;        // primary address
  int32_t RequestCode;
  int32_t Mbus_Num_Value[kMbusValues];  // record number in the reply
  EibUnit Mbus_Eib_Unit[kMbusValues];
  int32_t Seconds;   // run time of the driver
};

struct MbusConfig {
  char m_comm_port[256];
  int32_t m_fuse_it;
  int32_t m_intervall;
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t stopbit;
  std::vector<MbusMeterConfig> meters;  // sections Unit_0 .. Unit_254
};

// ------------------------------------------------ "quorvan_modbus.ini"

struct ModbusMasterUnit {
  int32_t modbus_addr;
  char name[64];
  uint8_t function_code;
  uint16_t register_addr;
  uint16_t register_anzahl;       // 1 .. 32
  uint16_t anzahl_knx_variablen;  // at least 1
  int32_t interval;
  uint16_t tcp_port;
  char tcp_addr[64];              // empty: RTU on the serial line
  uint16_t swap_mode;
  EibUnit eib_unit;
  // Run time of the driver, zero after reading.
  int32_t countdown;
  int32_t socket;
};

struct ModbusMasterConfig {
  int32_t m_use_it;
  int32_t m_timeout;    // key "m_timeout_"; not at release 5.308
  int32_t m_protokoll;  // release 5.308 only
  char m_comm_port[64];
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t m_stopbit;
  int32_t m_sleeptime;
  int32_t m_zyklisch_senden;
  int32_t m_clear_buff;  // not at release 5.308
  std::vector<ModbusMasterUnit> units;  // sections unit_0 .. unit_1023
};

// ------------------------------------------------ "quorvan_modbus_slave.ini"

struct ModbusSlaveUnit {
  char name[64];
  int32_t register_addr;
  uint16_t function_code;
  EibUnit eib_unit;
};

struct ModbusSlaveConfig {
  int32_t m_use_it;
  int32_t modbus_addr;
  int32_t m_protokoll;
  char m_comm_port[64];
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t m_stopbit;
  std::vector<ModbusSlaveUnit> units;  // sections unit_0 .. unit_1023
};

// ------------------------------------------------ "quorvan_avr_net_io.ini"

struct AvrNetIoUnit {
  char tcp_addr_port[64];
  int32_t read_interval;
  EibUnit Eib_Unit_Digital_In;
  EibUnit Eib_Unit_Analog_In;
  EibUnit Eib_Unit_Digital_Out;
};

struct AvrNetIoConfig {
  int32_t m_use_it;
  std::vector<AvrNetIoUnit> units;  // sections unit_0 .. unit_1023
};

// ------------------------------------------------ "quorvan_plc_bus.ini"

struct PlcBusUnit {
  EibUnit eib_unit;
  int32_t cmd;
  int32_t user_code;
  int32_t room_code;
  int32_t unit_code;
  int32_t typ_actor;
  int32_t value;
  int32_t state;  // run time of the driver
};

struct PlcBusConfig {
  int32_t m_use_it;
  int32_t m_typ;
  char m_comm_port[64];
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t m_stopbit;
  int32_t user_code_global;
  int32_t m_sleeptime;
  std::vector<PlcBusUnit> units;  // sections unit_0 .. unit_1023
};

// ------------------------------------------------ "quorvan_ads.ini"

struct AdsVariable {
  char name[64];
  char typ[32];
  uint32_t group;
  uint32_t offset;
  int32_t bytesize;  // at least 1
  int32_t count_knx_var;
  int32_t read;
  int32_t element_typ;
  int32_t element_size;
  EibUnit eib_unit;
};

struct AdsConfig {
  int32_t m_use_it;
  char m_str_filename_ads[255];
  char m_str_ams_lokal[32];
  char m_str_ams_sps[32];
  char m_str_ip_sps[32];
  int32_t m_port_sps;
  int32_t m_ads_typ;
  int32_t m_plc_typ;
  int32_t m_force_write;
  std::vector<AdsVariable> variables;  // sections ads_var_0 .. ads_var_4095
};

// ------------------------------------------------ "quorvan_dmx.ini"

struct DmxConfig {
  int32_t m_use_it;
  char m_comm_port[64];
  int32_t m_baudrate;
  int32_t m_databit;
  int32_t m_parity;
  int32_t m_stopbit;
  std::vector<EibUnit> channels;  // sections unit_0 .. unit_1023
};
