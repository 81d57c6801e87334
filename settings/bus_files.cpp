// Keys of the ten bus-driver files. Each file is one table of key
// descriptors read by the key engine; the writers set the same keys in the
// same order after clearing the file.
#include "settings/bus_files.h"

#include <string>

#include "foundation/release.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

// ------------------------------------------------ eibd

std::string scene_address_default(const ini::ReadContext&, int index) {
  // Per-element defaults of the three-byte Addr_Scene address, used only where that element's key
  // is missing: element 0 gives 100, element 1 gives 0, element 2 gives 200; index must stay
  // within 0..2.
  static const char* const kScene[3] = {"100", "0", "200"};
  return kScene[index];
}

// Keys of one KNXnet/IP interface: the null section means the list's own section, Serial, and %d
// takes the interface number, so interface 2 reads KnxNetIp_Remote_Ip_2 and KnxNetIp_Port_2.
constexpr ini::Key<KnxNetIpInterfaceConfig> kKnxNetIpKeys[] = {
    ini::Text<&KnxNetIpInterfaceConfig::host>(nullptr, "KnxNetIp_Remote_Ip_%d", ""),
    // 0: the interface is not used.
    ini::Port<&KnxNetIpInterfaceConfig::port>(nullptr, "KnxNetIp_Port_%d", 3671).ports(0, 65535),
};
// Keys of sections Global, Serial and EIBAddr; Addr_Sender_%d and Addr_Scene_%d fill the three
// bytes of each address one key per byte, Addr_Sender defaulting to 0 in every byte.
constexpr ini::Key<EibdConfig> kEibdKeys[] = {
    ini::Int<&EibdConfig::UseEibd>("Global", "UseEibd", 0),
    ini::Int<&EibdConfig::UartMode>("Global", "UartMode", 0),
    ini::Text<&EibdConfig::IPAddrLocal>("Global", "IPAddrLocal", "0.0.0.0"),
    ini::Int<&EibdConfig::IgnoreKnxNetIP_StateErrors>("Global", "IgnoreKnxNetIP_StateErrors", 1),
    ini::Int<&EibdConfig::IgnoreKnxNetIP_Routing>("Global", "IgnoreKnxNetIP_Routing", 0),
    ini::Int<&EibdConfig::TpUartSleeptime>("Global", "TpUartSleeptime", 10),
    ini::Int<&EibdConfig::TpUartReadTime>("Global", "TpUartReadTime", 0),
    ini::Int<&EibdConfig::TpUartRoutingType>("Global", "TpUartRoutingType", 0),
    ini::Int<&EibdConfig::UseLoopBackTest>("Global", "UseLoopBackTest", 0),
    // Release 5.308 had linked addresses on unless a file switched them off.
    ini::Int<&EibdConfig::TestLinkedAddress>("Global", "TestLinkedAddress", qv::kRelease5308 ? 1 : 0),
    ini::Text<&EibdConfig::CommPort>("Serial", "CommPort", "/dev/ttyO2"),
    ini::Int<&EibdConfig::Addr_Sender>("EIBAddr", "Addr_Sender_%d", 0),
    ini::Int<&EibdConfig::Addr_Scene>("EIBAddr", "Addr_Scene_%d", 0).default_from(scene_address_default),
};
// Interfaces are numbered from 1, as keys of section "Serial".
constexpr ini::List<EibdConfig> kEibdLists[] = {
    ini::ListOf<&EibdConfig::interfaces>(
        "Serial", 1, 255, ini::Int<&KnxNetIpInterfaceConfig::use_it>(nullptr, "KnxNetIp_Use_It_%d", -1), 0,
        kKnxNetIpKeys)
        .numbered_keys(),
};
// Joins the fixed keys and the interface list. With KnxNetIp_Use_It_1=1, KnxNetIp_Use_It_2=0 and
// no KnxNetIp_Use_It_3, two interfaces are read: a missing marker reads -1, below the lowest kept
// value 0, and ends the run even when KnxNetIp_Use_It_4 exists.
constexpr ini::Record<EibdConfig> kEibd{kEibdKeys, kEibdLists};

// ------------------------------------------------ csysd

std::string hg_default(const ini::ReadContext&, int index) { return index == 0 ? "145" : "0"; }
// Peer 0 is the broadcast destination of the network file, read before.
std::string hg_ip_default(const ini::ReadContext& ctx, int index) {
  // Peers other than 0 have no default address, and without settings in the context peer 0 gets
  // none either.
  if (index != 0 || ctx.settings == nullptr) return "";
  // Copies the broadcast address as the network record holds it at read time.
  return ctx.settings->m_network_config.Get()->BroadcastIpAdress;
}

// Each of the sixteen peers has an HG_%d filter, 145 for peer 0 and 0 for the rest, and an
// HG_IP_%d address. PortCodeSys is kept to 1..65534 so the port after it is at most 65535.
constexpr ini::Key<CsysdConfig> kCsysdKeys[] = {
    ini::Int<&CsysdConfig::m_fuse_it>("Global", "m_fuse_it", 0),
    ini::Int<&CsysdConfig::UseAck>("Global", "UseAck", 1),
    ini::Int<&CsysdConfig::HG>("Filter", "HG_%d", 0).default_from(hg_default),
    ini::Text<&CsysdConfig::HG_IP>("Filter", "HG_IP_%d", "").default_from(hg_ip_default),
    // Datagrams go out to the port after it.
    ini::Port<&CsysdConfig::PortCodeSys>("Global", "PortCodeSys", 17001).ports(1, 65534),
};
// No lists: the file has only its fixed keys.
constexpr ini::Record<CsysdConfig> kCsysd{kCsysdKeys};

// ------------------------------------------------ cand

constexpr ini::Key<CandConfig> kCandKeys[] = {
    ini::Int<&CandConfig::UseCand>("Global", "UseCand", 0),
    ini::Int<&CandConfig::BaseAddrHG>("Global", "BaseAddrHG", 170),
    ini::Int<&CandConfig::Sleeptime>("Global", "Sleeptime", 20),
    ini::Int<&CandConfig::ZyklSenden>("Global", "ZyklSenden", 10),
    ini::Int<&CandConfig::NodeId>("Global", "NodeId", 127),
    ini::Int<&CandConfig::m_reread_outputs>("Global", "m_reread_outputs", 0),
    ini::Int<&CandConfig::Send>("InterServer", "Send", 0),
    ini::Int<&CandConfig::Receive>("InterServer", "Receive", 0),
    ini::Int<&CandConfig::HG>("InterServer", "HG", 250),
    ini::ULong<&CandConfig::DownloadCode>("Global", "DownloadCode", kCanDownloadCodeDefault).secret(),
};
// Fixed keys of sections Global and InterServer only; DownloadCode is read as an unsigned long,
// defaulting to kCanDownloadCodeDefault.
constexpr ini::Record<CandConfig> kCand{kCandKeys};

// ------------------------------------------------ mbus

// A meter without its own interval takes the file's.
std::string meter_interval_default(const ini::ReadContext& ctx, int) {
  // ctx.parent is the MbusConfig being filled, so a meter takes whatever m_intervall holds there
  // when it is read: with m_intervall=900 a meter without Interval gets 900; with no parent it
  // gets 3600.
  const auto* m = static_cast<const MbusConfig*>(ctx.parent);
  return std::to_string(m != nullptr ? m->m_intervall : 3600);
}

// Keys of one meter, read from its own Unit_%d section (null section); the numbered Mbus_Num_Value
// and Mbus_Eib_Unit keys fill the meter's 16-entry arrays.
constexpr ini::Key<MbusMeterConfig> kMeterKeys[] = {
    ini::Int<&MbusMeterConfig::Interval>(nullptr, "Interval", 3600).default_from(meter_interval_default),
    ini::Text<&MbusMeterConfig::Name>(nullptr, "Name", ""),
    ini::Int<&MbusMeterConfig::RequestCode>(nullptr, "RequestCode", 123),
    ini::Int<&MbusMeterConfig::Mbus_Num_Value>(nullptr, "Mbus_Num_Value_%d", 0),
    ini::Unit<&MbusMeterConfig::Mbus_Eib_Unit>(nullptr, "Mbus_Eib_Unit_%d"),
};
// File-wide keys of section Global; m_intervall is both the file's poll time and the fallback of
// every meter's Interval.
constexpr ini::Key<MbusConfig> kMbusKeys[] = {
    ini::Text<&MbusConfig::m_comm_port>("Global", "m_comm_port", ""),
    ini::Int<&MbusConfig::m_fuse_it>("Global", "m_fuse_it", 0),
    ini::Long<&MbusConfig::m_intervall>("Global", "m_intervall", 3600),
    ini::Int<&MbusConfig::m_baudrate>("Global", "m_baudrate", 1),
    ini::Int<&MbusConfig::m_databit>("Global", "m_databit", 1),
    ini::Int<&MbusConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&MbusConfig::stopbit>("Global", "stopbit", 0),
};
// Release 5.308 ends the meters at the first "Id" of 0 or below.
constexpr ini::List<MbusConfig> kMbusLists[] = {
    ini::ListOf<&MbusConfig::meters>("Unit_%d", 0, 254, ini::Int<&MbusMeterConfig::Id>(nullptr, "Id", -1),
                                     qv::kRelease5308 ? 1 : 0, kMeterKeys),
};
// Meters run from Unit_0 while each section's Id reaches the list's lowest kept value, 0 here and
// 1 at release 5.308. A missing Id reads -1 and ends the list, so Unit_0..Unit_3 with Id 5, 0, 7
// and none give three meters outside release 5.308 and one at it.
constexpr ini::Record<MbusConfig> kMbus{kMbusKeys, kMbusLists};

// ------------------------------------------------ modbus master

constexpr ini::Key<ModbusMasterUnit> kModbusUnitKeys[] = {
    ini::Text<&ModbusMasterUnit::name>(nullptr, "name", ""),
    ini::Int<&ModbusMasterUnit::function_code>(nullptr, "function_code", 0),
    ini::Int<&ModbusMasterUnit::register_addr>(nullptr, "register_addr", 0),
    // The driver's buffers hold 32 registers per variable.
    ini::Int<&ModbusMasterUnit::register_anzahl>(nullptr, "register_anzahl", 0).below(1, 1).above(31, 32),
    ini::Int<&ModbusMasterUnit::anzahl_knx_variablen>(nullptr, "anzahl_knx_variablen", 1).below(1, 1),
    ini::Int<&ModbusMasterUnit::interval>(nullptr, "interval", 0),
    ini::Port<&ModbusMasterUnit::tcp_port>(nullptr, "tcp_port", 502).ports(0, 65535),  // 0 connects to 502
    ini::Text<&ModbusMasterUnit::tcp_addr>(nullptr, "tcp_addr", ""),
    ini::Int<&ModbusMasterUnit::swap_mode>(nullptr, "swap_mode", 1).only(ini::Release::Only5403),
    ini::Unit<&ModbusMasterUnit::eib_unit>(nullptr, "eib_unit"),
};
// Keys marked only(...) belong to one release: m_timeout (key m_timeout_) and m_clear_buff to
// 5.403, m_protokoll to 5.308; the unit's swap_mode is 5.403 only too.
constexpr ini::Key<ModbusMasterConfig> kModbusKeys[] = {
    ini::Int<&ModbusMasterConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Int<&ModbusMasterConfig::m_timeout>("Global", "m_timeout_", 1000).only(ini::Release::Only5403),
    ini::Int<&ModbusMasterConfig::m_protokoll>("Global", "m_protokoll", 0).only(ini::Release::Only5308),
    ini::Text<&ModbusMasterConfig::m_comm_port>("Global", "m_comm_port", "/dev/ttyUSB-QVN"),
    ini::Int<&ModbusMasterConfig::m_baudrate>("Global", "m_baudrate", 4),
    ini::Int<&ModbusMasterConfig::m_databit>("Global", "m_databit", 1),
    ini::Int<&ModbusMasterConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&ModbusMasterConfig::m_stopbit>("Global", "m_stopbit", 0),
    ini::Int<&ModbusMasterConfig::m_sleeptime>("Global", "m_sleeptime", 100),
    ini::Int<&ModbusMasterConfig::m_zyklisch_senden>("Global", "m_zyklisch_senden", 0),
    ini::Int<&ModbusMasterConfig::m_clear_buff>("Global", "m_clear_buff", 0).only(ini::Release::Only5403),
};
// Units run from unit_0 while modbus_addr is 0 or more; a missing one reads -1 and ends the list.
// Each unit's register_anzahl is held to 1..32 by below(1, 1) and above(31, 32), and
// anzahl_knx_variablen to at least 1.
constexpr ini::List<ModbusMasterConfig> kModbusLists[] = {
    ini::ListOf<&ModbusMasterConfig::units>(
        "unit_%d", 0, 1023, ini::Int<&ModbusMasterUnit::modbus_addr>(nullptr, "modbus_addr", -1), 0,
        kModbusUnitKeys),
};
// Record of the master file, read into m_modbus_config_master.
constexpr ini::Record<ModbusMasterConfig> kModbus{kModbusKeys, kModbusLists};

// ------------------------------------------------ modbus slave

constexpr ini::Key<ModbusSlaveUnit> kSlaveUnitKeys[] = {
    ini::Int<&ModbusSlaveUnit::function_code>(nullptr, "function_code", 4),
    ini::Text<&ModbusSlaveUnit::name>(nullptr, "name", ""),
    ini::Unit<&ModbusSlaveUnit::eib_unit>(nullptr, "eib_unit"),
};
// The slave's own address comes from modbus_addr in Global, default 1; its port and line keys
// share the master's names and defaults but are read from a file of their own.
constexpr ini::Key<ModbusSlaveConfig> kSlaveKeys[] = {
    ini::Int<&ModbusSlaveConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Int<&ModbusSlaveConfig::modbus_addr>("Global", "modbus_addr", 1),
    ini::Int<&ModbusSlaveConfig::m_protokoll>("Global", "m_protokoll", 0),
    ini::Text<&ModbusSlaveConfig::m_comm_port>("Global", "m_comm_port", "/dev/ttyUSB-QVN"),
    ini::Int<&ModbusSlaveConfig::m_baudrate>("Global", "m_baudrate", 4),
    ini::Int<&ModbusSlaveConfig::m_databit>("Global", "m_databit", 1),
    ini::Int<&ModbusSlaveConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&ModbusSlaveConfig::m_stopbit>("Global", "m_stopbit", 0),
};
// Slave units run from unit_0 while register_addr is 0 or more, so register 0 is a valid unit and
// a missing register_addr ends the list; function_code defaults to 4 per unit.
constexpr ini::List<ModbusSlaveConfig> kSlaveLists[] = {
    ini::ListOf<&ModbusSlaveConfig::units>(
        "unit_%d", 0, 1023, ini::Int<&ModbusSlaveUnit::register_addr>(nullptr, "register_addr", -1), 0,
        kSlaveUnitKeys),
};
// Record of the slave file, read into m_modbus_config_slave.
constexpr ini::Record<ModbusSlaveConfig> kSlave{kSlaveKeys, kSlaveLists};

// ------------------------------------------------ avr_net_io

constexpr ini::Key<AvrNetIoUnit> kAvrUnitKeys[] = {
    ini::Text<&AvrNetIoUnit::tcp_addr_port>(nullptr, "tcp_addr_port", ""),
    ini::Int<&AvrNetIoUnit::read_interval>(nullptr, "read_interval", 0),
    ini::Unit<&AvrNetIoUnit::Eib_Unit_Digital_In>(nullptr, "Eib_Unit_Digital_In_0"),
    ini::Unit<&AvrNetIoUnit::Eib_Unit_Analog_In>(nullptr, "Eib_Unit_Analog_In_0"),
    ini::Unit<&AvrNetIoUnit::Eib_Unit_Digital_Out>(nullptr, "Eib_Unit_Digital_Out_0"),
};
// Only the switch is file-wide; everything else is per unit.
constexpr ini::Key<AvrNetIoConfig> kAvrKeys[] = {
    ini::Int<&AvrNetIoConfig::m_use_it>("Global", "m_use_it", 0),
};
// The use_it marker only decides where the run ends and is stored in no field; each unit reads
// fixed keys ending in _0, with no %d, so one unit for each of the three kinds.
constexpr ini::List<AvrNetIoConfig> kAvrLists[] = {
    ini::ListOf<&AvrNetIoConfig::units>("unit_%d", 0, 1023, ini::Marker<AvrNetIoUnit>("use_it", -1), 0,
                                        kAvrUnitKeys),
};
constexpr ini::Record<AvrNetIoConfig> kAvr{kAvrKeys, kAvrLists};

// ------------------------------------------------ plc_bus

constexpr ini::Key<PlcBusUnit> kPlcUnitKeys[] = {
    ini::Int<&PlcBusUnit::user_code>(nullptr, "user_code", 0),
    ini::Int<&PlcBusUnit::room_code>(nullptr, "room_code", 0),
    ini::Int<&PlcBusUnit::unit_code>(nullptr, "unit_code", 0),
    ini::Int<&PlcBusUnit::typ_actor>(nullptr, "typ_actor", 0),
    ini::Int<&PlcBusUnit::value>(nullptr, "value", 0),
    ini::Unit<&PlcBusUnit::eib_unit>(nullptr, "eib_unit"),
};
// Line defaults differ from the Modbus files: m_baudrate 6, m_databit 8, m_stopbit 1, and
// m_sleeptime 2000.
constexpr ini::Key<PlcBusConfig> kPlcKeys[] = {
    ini::Int<&PlcBusConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Int<&PlcBusConfig::m_typ>("Global", "m_typ", 0),
    ini::Text<&PlcBusConfig::m_comm_port>("Global", "m_comm_port", "/dev/ttyUSB-QVN"),
    ini::Int<&PlcBusConfig::m_baudrate>("Global", "m_baudrate", 6),
    ini::Int<&PlcBusConfig::m_databit>("Global", "m_databit", 8),
    ini::Int<&PlcBusConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&PlcBusConfig::m_stopbit>("Global", "m_stopbit", 1),
    ini::Int<&PlcBusConfig::user_code_global>("Global", "user_code_global", 177),
    ini::Int<&PlcBusConfig::m_sleeptime>("Global", "m_sleeptime", 2000),
};
// Units run from unit_0 while cmd is 0 or more; cmd is also kept as the unit's command, and state
// is not read from the file.
constexpr ini::List<PlcBusConfig> kPlcLists[] = {
    ini::ListOf<&PlcBusConfig::units>("unit_%d", 0, 1023, ini::Int<&PlcBusUnit::cmd>(nullptr, "cmd", -1), 0,
                                      kPlcUnitKeys),
};
constexpr ini::Record<PlcBusConfig> kPlc{kPlcKeys, kPlcLists};

// ------------------------------------------------ ads

constexpr ini::Key<AdsVariable> kAdsVarKeys[] = {
    ini::Text<&AdsVariable::name>(nullptr, "name", ""),
    ini::Text<&AdsVariable::typ>(nullptr, "typ", ""),
    ini::ULong<&AdsVariable::group>(nullptr, "group", 0),
    ini::ULong<&AdsVariable::offset>(nullptr, "offset", 0),
    ini::Int<&AdsVariable::count_knx_var>(nullptr, "count_knx_var", 0),
    ini::Int<&AdsVariable::read>(nullptr, "read", 0),
    ini::Int<&AdsVariable::element_typ>(nullptr, "element_typ", 1),
    ini::Int<&AdsVariable::element_size>(nullptr, "element_size", 1),
    ini::Unit<&AdsVariable::eib_unit>(nullptr, "eib_unit"),
};
// The controller's defaults: two neighbouring addresses of one private network.
constexpr ini::Key<AdsConfig> kAdsKeys[] = {
    ini::Int<&AdsConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Text<&AdsConfig::m_str_filename_ads>("Global", "m_str_filename_ads", ""),
    ini::Text<&AdsConfig::m_str_ams_lokal>("Global", "m_str_ams_lokal", "192.168.0.100.1.1"),
    ini::Text<&AdsConfig::m_str_ams_sps>("Global", "m_str_ams_sps", "192.168.0.101.1.1"),
    ini::Text<&AdsConfig::m_str_ip_sps>("Global", "m_str_ip_sps", "192.168.0.101"),
    ini::Port<&AdsConfig::m_port_sps>("Global", "m_port_sps", 800),
    ini::Int<&AdsConfig::m_ads_typ>("Global", "m_ads_typ", 0),
    ini::Int<&AdsConfig::m_plc_typ>("Global", "m_plc_typ", 0),
    ini::Int<&AdsConfig::m_force_write>("Global", "m_force_write", 0),
};
// A missing "bytesize" ends the list; a size of 0 is read as 1.
constexpr ini::List<AdsConfig> kAdsLists[] = {
    ini::ListOf<&AdsConfig::variables>(
        "ads_var_%d", 0, 4095, ini::Int<&AdsVariable::bytesize>(nullptr, "bytesize", -1).below(1, 1), 0,
        kAdsVarKeys),
};
// bytesize is the list's marker and the stored size at once, over sections
// ads_var_0..ads_var_4095.
constexpr ini::Record<AdsConfig> kAds{kAdsKeys, kAdsLists};

// ------------------------------------------------ dmx

constexpr ini::Key<EibUnit> kDmxChannelKeys[] = {ini::UnitSelf(nullptr, "eib_unit")};
// DMX has no per-unit record: each channel is just an EibUnit.
constexpr ini::Key<DmxConfig> kDmxKeys[] = {
    ini::Int<&DmxConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Text<&DmxConfig::m_comm_port>("Global", "m_comm_port", "/dev/ttyUSB-QVN-DMX"),
    ini::Int<&DmxConfig::m_baudrate>("Global", "m_baudrate", 9),
    ini::Int<&DmxConfig::m_databit>("Global", "m_databit", 1),
    ini::Int<&DmxConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&DmxConfig::m_stopbit>("Global", "m_stopbit", 0),
};
// UnitSelf fills the list element itself from eib_unit; use_it only ends the run, a value of 0 or
// more keeping a channel.
constexpr ini::List<DmxConfig> kDmxLists[] = {
    ini::ListOf<&DmxConfig::channels>("unit_%d", 0, 1023, ini::Marker<EibUnit>("use_it", -1), 0, kDmxChannelKeys),
};
constexpr ini::Record<DmxConfig> kDmx{kDmxKeys, kDmxLists};

}  // namespace

// Each driver has the same three members over its own file name, sub-record and record:
// Read_Config fills the sub-record from the file, Keys_Of gives its keys as ModuleKeys, and
// Write_Config stores it and returns its int result.
void CSettings::Read_Eibd() { Read_Config(kEibdFileName, m_eibd_config, kEibd); }
ModuleKeys CSettings::Eibd_Keys() const { return Keys_Of(m_eibd_config, kEibd); }
int CSettings::Write_Eibd() { return Write_Config(kEibdFileName, m_eibd_config, kEibd, true); }

void CSettings::Read_Csysd() { Read_Config(kCsysdFileName, m_csysd_config, kCsysd); }
ModuleKeys CSettings::Csysd_Keys() const { return Keys_Of(m_csysd_config, kCsysd); }
int CSettings::Write_Csysd() { return Write_Config(kCsysdFileName, m_csysd_config, kCsysd, true); }

void CSettings::Read_Cand() { Read_Config(kCandFileName, m_cand_config, kCand); }
ModuleKeys CSettings::Cand_Keys() const { return Keys_Of(m_cand_config, kCand); }
int CSettings::Write_Cand() { return Write_Config(kCandFileName, m_cand_config, kCand, true); }

void CSettings::Read_Mbus() { Read_Config(kMbusFileName, m_mbus_config, kMbus); }
ModuleKeys CSettings::Mbus_Keys() const { return Keys_Of(m_mbus_config, kMbus); }
int CSettings::Write_Mbus() { return Write_Config(kMbusFileName, m_mbus_config, kMbus, true); }

// The Modbus master file fills m_modbus_config_master through kModbus; the slave file below uses
// kSlave.
void CSettings::Read_Modbus() { Read_Config(kModbusFileName, m_modbus_config_master, kModbus); }
ModuleKeys CSettings::Modbus_Keys() const { return Keys_Of(m_modbus_config_master, kModbus); }
int CSettings::Write_Modbus() { return Write_Config(kModbusFileName, m_modbus_config_master, kModbus, true); }

void CSettings::Read_Modbus_Slave() { Read_Config(kModbusSlaveFileName, m_modbus_config_slave, kSlave); }
ModuleKeys CSettings::Modbus_Slave_Keys() const { return Keys_Of(m_modbus_config_slave, kSlave); }
int CSettings::Write_Modbus_Slave() { return Write_Config(kModbusSlaveFileName, m_modbus_config_slave, kSlave, true); }

void CSettings::Read_Avr_Net_Io() { Read_Config(kAvrNetIoFileName, m_avr_net_io_config, kAvr); }
ModuleKeys CSettings::Avr_Net_Io_Keys() const { return Keys_Of(m_avr_net_io_config, kAvr); }
int CSettings::Write_Avr_Net_Io() { return Write_Config(kAvrNetIoFileName, m_avr_net_io_config, kAvr, true); }

void CSettings::Read_Plc_Bus() { Read_Config(kPlcBusFileName, m_plc_bus_config, kPlc); }
ModuleKeys CSettings::Plc_Bus_Keys() const { return Keys_Of(m_plc_bus_config, kPlc); }
int CSettings::Write_Plc_Bus() { return Write_Config(kPlcBusFileName, m_plc_bus_config, kPlc, true); }

void CSettings::Read_Ads() { Read_Config(kAdsFileName, m_ads_config, kAds); }
ModuleKeys CSettings::Ads_Keys() const { return Keys_Of(m_ads_config, kAds); }
int CSettings::Write_Ads() { return Write_Config(kAdsFileName, m_ads_config, kAds, true); }

void CSettings::Read_Dmx() { Read_Config(kDmxFileName, m_dmx_config, kDmx); }
ModuleKeys CSettings::Dmx_Keys() const { return Keys_Of(m_dmx_config, kDmx); }
// As for every driver, reading and writing go through one record, so a key added to kDmx is both
// read and written.
int CSettings::Write_Dmx() { return Write_Config(kDmxFileName, m_dmx_config, kDmx, true); }
