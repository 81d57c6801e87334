// Keys of the thirteen device-driver files. Each file is one table of key
// descriptors read by the key engine. The tables are in the order the
// writers set the keys; the abi, herz, vbus, serial and victron_bmv writers
// keep the rest of their file, the others clear it first.
#include "settings/device_files.h"

#include "foundation/release.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

// ------------------------------------------------ abi

constexpr ini::Key<AbiConfig> kAbiKeys[] = {
    ini::Int<&AbiConfig::m_fuse_it>("Global", "m_fuse_it", 0),
    ini::Int<&AbiConfig::m_baudrate>("Global", "m_baudrate", 2400),
    ini::Int<&AbiConfig::m_time_update>("Global", "m_time_update", 60),
    ini::Text<&AbiConfig::CommPort>("Global", "CommPort", ""),
    ini::Int<&AbiConfig::m_typ>("Global", "m_typ", 0),
    ini::Int<&AbiConfig::m_cmd>("Global", "m_cmd", 0),
};
// The table order, not the struct order, sets the key order in the file: CommPort is written
// fourth although it is AbiConfig's second field.
constexpr ini::Record<AbiConfig> kAbi{kAbiKeys};

// ------------------------------------------------ herz, vbus, serial

// herz and vbus write the port before the protocol, serial after it.
template <int N>
constexpr ini::Key<SerialUnitsConfig<N>> kPortFirstKeys[] = {
    ini::Int<&SerialUnitsConfig<N>::m_fuse_it>("Global", "m_fuse_it", 0),
    ini::Text<&SerialUnitsConfig<N>::m_comm_port>("Global", "m_comm_port", ""),
    ini::Int<&SerialUnitsConfig<N>::m_protokoll>("Global", "m_protokoll", 0),
    ini::Int<&SerialUnitsConfig<N>::m_baudrate>("Global", "m_baudrate", 1),
    ini::Int<&SerialUnitsConfig<N>::m_databit>("Global", "m_databit", 1),
    ini::Int<&SerialUnitsConfig<N>::m_parity>("Global", "m_parity", 0),
    ini::Int<&SerialUnitsConfig<N>::stopbit>("Global", "stopbit", 0),
    ini::Unit<&SerialUnitsConfig<N>::Units>("Global", "Unit_%d"),
};
// Differs from kPortFirstKeys only by swapping m_protokoll and m_comm_port; both bind the same
// members, so the choice changes key order in the file and nothing in memory.
template <int N>
constexpr ini::Key<SerialUnitsConfig<N>> kProtocolFirstKeys[] = {
    ini::Int<&SerialUnitsConfig<N>::m_fuse_it>("Global", "m_fuse_it", 0),
    ini::Int<&SerialUnitsConfig<N>::m_protokoll>("Global", "m_protokoll", 0),
    ini::Text<&SerialUnitsConfig<N>::m_comm_port>("Global", "m_comm_port", ""),
    ini::Int<&SerialUnitsConfig<N>::m_baudrate>("Global", "m_baudrate", 1),
    ini::Int<&SerialUnitsConfig<N>::m_databit>("Global", "m_databit", 1),
    ini::Int<&SerialUnitsConfig<N>::m_parity>("Global", "m_parity", 0),
    ini::Int<&SerialUnitsConfig<N>::stopbit>("Global", "stopbit", 0),
    ini::Unit<&SerialUnitsConfig<N>::Units>("Global", "Unit_%d"),
};
// Each alias gets its own instantiation because the member pointers belong to a different
// SerialUnitsConfig<N>. N comes from kUnits, so changing an alias in device_files.h resizes Units
// and its Unit_ keys together.
constexpr ini::Record<HerzConfig> kHerz{kPortFirstKeys<HerzConfig::kUnits>};
constexpr ini::Record<VbusConfig> kVbus{kPortFirstKeys<VbusConfig::kUnits>};
// serial, with 20 units, is the only one of the three built on the protocol-first table.
constexpr ini::Record<SerialConfig> kSerial{kProtocolFirstKeys<SerialConfig::kUnits>};

// ------------------------------------------------ hanazeder

constexpr ini::Key<HanazederUnit> kHanazederUnitKeys[] = {
    ini::Int<&HanazederUnit::modul_nr>(nullptr, "modul_nr", 0),
    ini::Unit<&HanazederUnit::eib_unit_dig_io>(nullptr, "eib_unit_dig_io%d"),
    ini::Unit<&HanazederUnit::eib_unit_analog_io>(nullptr, "eib_unit_analog_io%d"),
};
// m_port is a Port key with default 4004; with the empty m_allowed_sender default, no sender is
// taken until one is set.
constexpr ini::Key<HanazederConfig> kHanazederKeys[] = {
    ini::Int<&HanazederConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Port<&HanazederConfig::m_port>("Global", "m_port", 4004),
    ini::Text<&HanazederConfig::m_allowed_sender>("Global", "m_allowed_sender", ""),
};
// Scans unit_0 .. unit_1023. The use_it marker, default -1, is a Marker bound to no HanazederUnit
// field, so its value is not kept. Per-unit keys pass nullptr as section, and state has no key at
// all.
constexpr ini::List<HanazederConfig> kHanazederLists[] = {
    ini::ListOf<&HanazederConfig::units>("unit_%d", 0, 1023, ini::Marker<HanazederUnit>("use_it", -1), 0,
                                         kHanazederUnitKeys),
};
// The list table as second argument makes the record cover both the "Global" keys and the unit_
// sections; records without lists take one argument.
constexpr ini::Record<HanazederConfig> kHanazeder{kHanazederKeys, kHanazederLists};

// ------------------------------------------------ helio

constexpr ini::Key<HelioUnit> kHelioUnitKeys[] = {
    ini::Int<&HelioUnit::typ_rw>(nullptr, "typ_rw", 0),
    ini::Text<&HelioUnit::cmd>(nullptr, "cmd", "MP"),
    ini::Text<&HelioUnit::name>(nullptr, "name", ""),
    ini::Unit<&HelioUnit::eib_unit>(nullptr, "eib_unit"),
};
// helio's serial defaults (1200, 8, 1, 1) are plain values, whereas herz, vbus, serial, sentiotec
// and fronius default m_baudrate and m_databit to 1. m_intervall 20 in 100 ms steps is 2 seconds.
constexpr ini::Key<HelioConfig> kHelioKeys[] = {
    ini::Int<&HelioConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Text<&HelioConfig::m_comm_port>("Global", "m_comm_port", ""),
    ini::Int<&HelioConfig::m_baudrate>("Global", "m_baudrate", 1200),
    ini::Int<&HelioConfig::m_databit>("Global", "m_databit", 8),
    ini::Int<&HelioConfig::m_parity>("Global", "m_parity", 1),
    ini::Int<&HelioConfig::m_stopbit>("Global", "m_stopbit", 1),
    ini::Int<&HelioConfig::m_intervall>("Global", "m_intervall", 20),
};
// Here the marker is an Int bound to HelioUnit::id, default -1, so each unit read carries the id
// from its section; a unit without a cmd key gets "MP".
constexpr ini::List<HelioConfig> kHelioLists[] = {
    ini::ListOf<&HelioConfig::units>("unit_%d", 0, 254, ini::Int<&HelioUnit::id>(nullptr, "id", -1), 0,
                                     kHelioUnitKeys),
};
constexpr ini::Record<HelioConfig> kHelio{kHelioKeys, kHelioLists};

// ------------------------------------------------ sonos

constexpr ini::Key<SonosCmdEntry> kSonosEntryKeys[] = {
    ini::Int<&SonosCmdEntry::m_flanke>(nullptr, "m_flanke", 0),
    ini::Int<&SonosCmdEntry::m_cmd>(nullptr, "m_cmd", 0),
    ini::Text<&SonosCmdEntry::m_str_ip>(nullptr, "m_str_ip", ""),
    ini::Text<&SonosCmdEntry::m_str_option>(nullptr, "m_str_option", ""),
    ini::Unit<&SonosCmdEntry::eib_unit>(nullptr, "eib_unit"),
};
constexpr ini::Key<SonosConfig> kSonosKeys[] = {
    ini::Int<&SonosConfig::m_use_it>("Global", "m_use_it", 0),
};
// Scans cmd_0 .. cmd_254 with m_use_it, default -1, bound to SonosCmdEntry::m_use_it. The
// following 0 is the value hanazeder, helio and refusol also pass, while both inverter lists pass
// 1.
constexpr ini::List<SonosConfig> kSonosLists[] = {
    ini::ListOf<&SonosConfig::entries>("cmd_%d", 0, 254, ini::Int<&SonosCmdEntry::m_use_it>(nullptr, "m_use_it", -1),
                                       0, kSonosEntryKeys),
};
constexpr ini::Record<SonosConfig> kSonos{kSonosKeys, kSonosLists};

// ------------------------------------------------ ekey

constexpr ini::Key<EkeyConfig> kEkeyKeys[] = {
    ini::Int<&EkeyConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Port<&EkeyConfig::m_port>("Global", "m_port", 51000),
    ini::Int<&EkeyConfig::m_protokoll>("Global", "m_protokoll", 0),
    ini::Unit<&EkeyConfig::m_eib_unit_tgm_in_puls>("Global", "m_eib_unit_tgm_in_puls"),
    ini::Unit<&EkeyConfig::m_eib_unit_version>("Global", "m_eib_unit_version"),
    ini::Unit<&EkeyConfig::m_eib_unit_cmd>("Global", "m_eib_unit_cmd"),
    ini::Unit<&EkeyConfig::m_eib_unit_terminal_id>("Global", "m_eib_unit_terminal_id"),
    ini::Unit<&EkeyConfig::m_eib_unit_relay_id>("Global", "m_eib_unit_relay_id"),
    ini::Unit<&EkeyConfig::m_eib_unit_user_id>("Global", "m_eib_unit_user_id"),
    ini::Unit<&EkeyConfig::m_eib_unit_finger>("Global", "m_eib_unit_finger"),
    ini::Unit<&EkeyConfig::m_eib_unit_name>("Global", "m_eib_unit_name"),
    ini::Unit<&EkeyConfig::m_eib_unit_personal_id>("Global", "m_eib_unit_personal_id"),
    ini::Text<&EkeyConfig::m_allowed_sender>("Global", "m_allowed_sender", ""),
};
// ekey has no list: its nine Unit keys are in "Global" with no %d pattern, so each fills one
// EibUnit field rather than an array.
constexpr ini::Record<EkeyConfig> kEkey{kEkeyKeys};

// ------------------------------------------------ sentiotec

constexpr ini::Key<SentiotecSauna> kSaunaKeys[] = {
    ini::Text<&SentiotecSauna::m_str_comm_port>(nullptr, "m_str_comm_port", "/dev/ttyUSB-485"),
    ini::Unit<&SentiotecSauna::Units>(nullptr, "Unit_%d"),
};
// The serial settings are shared by the whole driver, but the global table has no port key; each
// sauna has its own m_str_comm_port in its SAUNA_ section.
constexpr ini::Key<SentiotecConfig> kSentiotecKeys[] = {
    ini::Int<&SentiotecConfig::UseIt>("Global", "UseIt", 0),
    ini::Int<&SentiotecConfig::ZyklischSenden>("Global", "ZyklischSenden", 0),
    ini::Int<&SentiotecConfig::m_baudrate>("Global", "m_baudrate", 1),
    ini::Int<&SentiotecConfig::m_databit>("Global", "m_databit", 1),
    ini::Int<&SentiotecConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&SentiotecConfig::stopbit>("Global", "stopbit", 0),
};
// Always the four saunas, whether their sections exist or not.
constexpr ini::List<SentiotecConfig> kSentiotecLists[] = {
    ini::FixedListOf<&SentiotecConfig::saunas>("SAUNA_%d", 0, kSentiotecSaunas - 1, kSaunaKeys),
};
// Unlike ListOf, FixedListOf takes no marker. Its range 0 .. kSentiotecSaunas - 1 is 0 .. 3, and
// each sauna reads Unit_0 .. Unit_47 from kSentiotecUnits = 48.
constexpr ini::Record<SentiotecConfig> kSentiotec{kSentiotecKeys, kSentiotecLists};

// ------------------------------------------------ wr_kostal

constexpr ini::Key<WrKostalEntry> kKostalEntryKeys[] = {
    ini::Text<&WrKostalEntry::m_ip_addr>(nullptr, "m_ip_addr", ""),
    ini::Port<&WrKostalEntry::m_port>(nullptr, "m_port", 81).ports(0, 65535),  // 0: not polled
    ini::Int<&WrKostalEntry::m_intervall>(nullptr, "m_intervall", 10),
    ini::Int<&WrKostalEntry::m_id>(nullptr, "m_id", 255),
    ini::Unit<&WrKostalEntry::Units>(nullptr, "Unit_%d"),
};
// The driver's UseIt is the only global key; each inverter has a second UseIt inside its WR_
// section.
constexpr ini::Key<WrKostalConfig> kKostalKeys[] = {
    ini::Int<&WrKostalConfig::UseIt>("Global", "UseIt", 0),
};
// WR_0 .. WR_254, with UseIt (default 0) bound to WrKostalEntry::UseIt as marker. connected and
// state have no key, so only the driver sets them; m_port's range runs from 0 through .ports(0,
// 65535).
constexpr ini::List<WrKostalConfig> kKostalLists[] = {
    ini::ListOf<&WrKostalConfig::inverters>("WR_%d", 0, 254, ini::Int<&WrKostalEntry::UseIt>(nullptr, "UseIt", 0), 1,
                                            kKostalEntryKeys),
};
constexpr ini::Record<WrKostalConfig> kKostal{kKostalKeys, kKostalLists};

// ------------------------------------------------ wr_fronius

constexpr ini::Key<WrFroniusEntry> kFroniusEntryKeys[] = {
    ini::Int<&WrFroniusEntry::m_intervall>(nullptr, "m_intervall", 10),
    ini::Int<&WrFroniusEntry::m_addr>(nullptr, "m_addr", 1),
    ini::Unit<&WrFroniusEntry::Units>(nullptr, "Unit_%d"),
};
// The comm port is a global key shared by all inverters; each WR_ section holds only m_addr
// (default 1), m_intervall and the units.
constexpr ini::Key<WrFroniusConfig> kFroniusKeys[] = {
    ini::Int<&WrFroniusConfig::UseIt>("Global", "UseIt", 0),
    ini::Int<&WrFroniusConfig::m_baudrate>("Global", "m_baudrate", 1),
    ini::Int<&WrFroniusConfig::m_databit>("Global", "m_databit", 1),
    ini::Int<&WrFroniusConfig::m_parity>("Global", "m_parity", 0),
    ini::Int<&WrFroniusConfig::stopbit>("Global", "stopbit", 0),
    ini::Int<&WrFroniusConfig::zyklisch_senden>("Global", "zyklisch_senden", 0),
    ini::Text<&WrFroniusConfig::m_str_comm_port>("Global", "m_str_comm_port", "/dev/ttyUSB-QVN"),
};
// Same WR_ scheme and UseIt marker as kostal, but Write_Wr_Fronius writes the record as stored,
// with no UseIt forced.
constexpr ini::List<WrFroniusConfig> kFroniusLists[] = {
    ini::ListOf<&WrFroniusConfig::inverters>("WR_%d", 0, 254, ini::Int<&WrFroniusEntry::UseIt>(nullptr, "UseIt", 0),
                                             1, kFroniusEntryKeys),
};
constexpr ini::Record<WrFroniusConfig> kFronius{kFroniusKeys, kFroniusLists};

// ------------------------------------------------ wr_refusol

constexpr ini::Key<WrRefusolUnit> kRefusolUnitKeys[] = {
    ini::Int<&WrRefusolUnit::param_id>(nullptr, "param_id", 0),
    ini::Int<&WrRefusolUnit::param_index>(nullptr, "param_index", 0),
    ini::Int<&WrRefusolUnit::interval>(nullptr, "interval", 0),
    ini::Unit<&WrRefusolUnit::eib_unit>(nullptr, "eib_unit"),
};
// refusol has plain serial defaults like helio, plus m_sleeptime 100 and m_zyklisch_senden 0.
constexpr ini::Key<WrRefusolConfig> kRefusolKeys[] = {
    ini::Int<&WrRefusolConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Text<&WrRefusolConfig::m_comm_port>("Global", "m_comm_port", ""),
    ini::Int<&WrRefusolConfig::m_baudrate>("Global", "m_baudrate", 1200),
    ini::Int<&WrRefusolConfig::m_databit>("Global", "m_databit", 8),
    ini::Int<&WrRefusolConfig::m_parity>("Global", "m_parity", 1),
    ini::Int<&WrRefusolConfig::m_stopbit>("Global", "m_stopbit", 1),
    ini::Int<&WrRefusolConfig::m_sleeptime>("Global", "m_sleeptime", 100),
    ini::Int<&WrRefusolConfig::m_zyklisch_senden>("Global", "m_zyklisch_senden", 0),
};
// unit_0 .. unit_1023 with wr_id as marker, default -1; param_id and param_index are Int keys
// bound to uint16_t fields.
constexpr ini::List<WrRefusolConfig> kRefusolLists[] = {
    ini::ListOf<&WrRefusolConfig::units>("unit_%d", 0, 1023, ini::Int<&WrRefusolUnit::wr_id>(nullptr, "wr_id", -1),
                                         0, kRefusolUnitKeys),
};
constexpr ini::Record<WrRefusolConfig> kRefusol{kRefusolKeys, kRefusolLists};

// ------------------------------------------------ victron_bmv

constexpr ini::Key<VictronBmvConfig> kVictronKeys[] = {
    ini::Int<&VictronBmvConfig::UseIt>("Global", "UseIt", 0),
    ini::Text<&VictronBmvConfig::m_str_comm_port>("Global", "m_str_comm_port", "/dev/ttyUSB-QVN"),
    ini::Unit<&VictronBmvConfig::Units>("Global", "Unit_%d"),
};
// No list: the 24 units are Unit_0 .. Unit_23 in "Global".
constexpr ini::Record<VictronBmvConfig> kVictron{kVictronKeys};

}  // namespace

// Each driver has the same three members. The last Write_Config argument is false for abi, herz,
// vbus, serial and victron_bmv and true for the rest.
void CSettings::Read_Abi() { Read_Config(kAbiFileName, m_abi_config, kAbi); }
ModuleKeys CSettings::Abi_Keys() const { return Keys_Of(m_abi_config, kAbi); }
int CSettings::Write_Abi() { return Write_Config(kAbiFileName, m_abi_config, kAbi, false); }

void CSettings::Read_Herz() { Read_Config(kHerzFileName, m_herz_config, kHerz); }
ModuleKeys CSettings::Herz_Keys() const { return Keys_Of(m_herz_config, kHerz); }
int CSettings::Write_Herz() { return Write_Config(kHerzFileName, m_herz_config, kHerz, false); }

void CSettings::Read_Vbus() { Read_Config(kVbusFileName, m_vbus_config, kVbus); }
ModuleKeys CSettings::Vbus_Keys() const { return Keys_Of(m_vbus_config, kVbus); }
int CSettings::Write_Vbus() { return Write_Config(kVbusFileName, m_vbus_config, kVbus, false); }

void CSettings::Read_Serial() { Read_Config(kSerialFileName, m_serial_config, kSerial); }
ModuleKeys CSettings::Serial_Keys() const { return Keys_Of(m_serial_config, kSerial); }
int CSettings::Write_Serial() { return Write_Config(kSerialFileName, m_serial_config, kSerial, false); }

void CSettings::Read_Hanazeder() { Read_Config(kHanazederFileName, m_hanazeder_config, kHanazeder); }
ModuleKeys CSettings::Hanazeder_Keys() const { return Keys_Of(m_hanazeder_config, kHanazeder); }
int CSettings::Write_Hanazeder() { return Write_Config(kHanazederFileName, m_hanazeder_config, kHanazeder, true); }

void CSettings::Read_Helio() { Read_Config(kHelioFileName, m_helio_config, kHelio); }
ModuleKeys CSettings::Helio_Keys() const { return Keys_Of(m_helio_config, kHelio); }
int CSettings::Write_Helio() { return Write_Config(kHelioFileName, m_helio_config, kHelio, true); }

void CSettings::Read_Sonos() { Read_Config(kSonosFileName, m_sonos_config, kSonos); }
ModuleKeys CSettings::Sonos_Keys() const { return Keys_Of(m_sonos_config, kSonos); }
int CSettings::Write_Sonos() { return Write_Config(kSonosFileName, m_sonos_config, kSonos, true); }

void CSettings::Read_Ekey() { Read_Config(kEkeyFileName, m_ekey_config, kEkey); }
ModuleKeys CSettings::Ekey_Keys() const { return Keys_Of(m_ekey_config, kEkey); }
int CSettings::Write_Ekey() { return Write_Config(kEkeyFileName, m_ekey_config, kEkey, true); }

void CSettings::Read_Sentiotec() { Read_Config(kSentiotecFileName, m_sentiotec_config, kSentiotec); }
ModuleKeys CSettings::Sentiotec_Keys() const { return Keys_Of(m_sentiotec_config, kSentiotec); }
int CSettings::Write_Sentiotec() { return Write_Config(kSentiotecFileName, m_sentiotec_config, kSentiotec, true); }

void CSettings::Read_Wr_Kostal() { Read_Config(kWrKostalFileName, m_wr_kostal_config, kKostal); }
ModuleKeys CSettings::Wr_Kostal_Keys() const { return Keys_Of(m_wr_kostal_config, kKostal); }
int CSettings::Write_Wr_Kostal() {
  // qv::kRelease5308 picks the branch at compile time; if constexpr discards the other.
  if constexpr (qv::kRelease5308) {
    // On this release an entry holding UseIt 0 is written with 0.
    return Write_Config(kWrKostalFileName, m_wr_kostal_config, kKostal, true);
  } else {
    // Every inverter written is one that the next reading keeps.
    WrKostalConfig out = *m_wr_kostal_config.Get();
    // Inverters held as UseIt {0, 1} are written as {1, 1}, while memory keeps {0, 1}.
    for (WrKostalEntry& e : out.inverters) e.UseIt = 1;
    return Write_Config(kWrKostalFileName, out, kKostal, true);
  }
}

void CSettings::Read_Wr_Fronius() { Read_Config(kWrFroniusFileName, m_wr_fronius_config, kFronius); }
ModuleKeys CSettings::Wr_Fronius_Keys() const { return Keys_Of(m_wr_fronius_config, kFronius); }
int CSettings::Write_Wr_Fronius() { return Write_Config(kWrFroniusFileName, m_wr_fronius_config, kFronius, true); }

void CSettings::Read_Wr_Refusol() { Read_Config(kWrRefusolFileName, m_wr_refusol_config, kRefusol); }
ModuleKeys CSettings::Wr_Refusol_Keys() const { return Keys_Of(m_wr_refusol_config, kRefusol); }
int CSettings::Write_Wr_Refusol() { return Write_Config(kWrRefusolFileName, m_wr_refusol_config, kRefusol, true); }

void CSettings::Read_Victron_Bmv() { Read_Config(kVictronBmvFileName, m_victron_bmv_config, kVictron); }
ModuleKeys CSettings::Victron_Bmv_Keys() const { return Keys_Of(m_victron_bmv_config, kVictron); }
int CSettings::Write_Victron_Bmv() { return Write_Config(kVictronBmvFileName, m_victron_bmv_config, kVictron, false); }
