// The alarm panel's points: names, decoding, publishing and commands; see
// abi_points.h.
#include "devices/abi/abi_points.h"

#include <cstdio>

#include "foundation/eis_codec.h"
#include "foundation/saturate.h"

namespace {

// ------------------------------------------------------------ names

const char* const kAreaNames[kAbiAreaKinds] = {
    "ABI_Status_SB_Scharf_SB%02d",
    "ABI_Status_SB_Intern_Extern_Scharf_SB%02d",
    "ABI_Status_SB_Intern_Bereit_SB%02d",
    "ABI_Status_SB_Extern_Bereit_SB%02d",
    "ABI_Status_SB_Unscharf_Bereit_SB%02d",
    "ABI_Status_SB_Stoerung_SB%02d",
    "ABI_Status_SB_Sabotage_SB%02d",
    "ABI_Status_SB_Alarm_SB%02d",
    "ABI_Status_SB_Unscharf_Sperre_SB%02d",
    "ABI_Status_SB_MG_Aus_Im_SB_SB%02d",
    "ABI_Status_SB_Gehtest_Ein_SB%02d",
    "ABI_Status_SB_Sabotage_Falschcode_SB%02d",
    "ABI_Status_SB_Bedrohungsalarm_SB%02d",
    "ABI_Status_SB_Extern_Scharf_SB%02d",  // bits 0 and 1
    "ABI_Status_SB_Intern_Scharf_SB%02d",  // bit 0 without bit 1
};
// Area kinds 0 to 12 are straight bits of an area's 16-bit word. Kinds 13 and 14 come from bits 0
// and 1 together.
constexpr int kAreaBits = 13;
constexpr int kAreaExternArmed = 13;
constexpr int kAreaInternArmed = 14;

// Zone names take the area first and then the zone, both counted from 1.
const char* const kZoneNames[kAbiZoneKinds] = {
    "ABI_Status_MB_Offen_SB%02d_MB%02d",     "ABI_Status_MB_Ausloesung_SB%02d_MB%02d",
    "ABI_Status_MB_Aus_SB%02d_MB%02d",       "ABI_Status_MB_Sabotage_SB%02d_MB%02d",
    "ABI_Status_MB_Offen_Alarm_SB%02d_MB%02d",
};
// Follows the order of kZoneNames. kZoneOpenAlarm is never read from a frame; it is derived from
// the other kinds.
enum { kZoneOpen, kZoneTriggered, kZoneOff, kZoneSabotage, kZoneOpenAlarm };

const char* const kGroupNames[kAbiGroupKinds] = {
    "ABI_Status_MG_Ruhe_Offen_MG%02d", "ABI_Status_MG_Ausloesung_MG%02d", "ABI_Status_MG_Aus_MG%02d",
    "ABI_Status_MG_Sabotage_MG%02d",   "ABI_Status_MG_Service_MG%02d",    "ABI_Status_MG_Offen_Alarm_MG%02d",
};
// Follows the order of kGroupNames. As with zones, kGroupOpenAlarm is derived rather than read.
enum { kGroupOpen, kGroupTriggered, kGroupOff, kGroupSabotage, kGroupService, kGroupOpenAlarm };

// The third kind (triggered) has no unit of its own.
const char* const kShortGroupNames[kAbiShortGroupKinds] = {
    "ABI_Status_MG_Ruhe_Offen_MG%02d", "ABI_Status_MG_Aus_MG%02d", nullptr, "ABI_Status_MG_Sabotage_MG%02d",
    "ABI_Status_MG_Offen_Alarm_MG%02d",
};
// For the first four kinds the enum value is also the data bit that decode_short_groups reads,
// e.g. kShortSabotage is bit 3.
enum { kShortOpen, kShortOff, kShortTriggered, kShortSabotage, kShortOpenAlarm };

const char* const kSummaryNames[kAbiSummaryKinds] = {
    "ABI_Status_SB_Unscharf_SB%02d",       "ABI_Status_SB_Intern_Scharf_SB%02d",
    "ABI_Status_SB_Extern_Scharf_SB%02d",  "ABI_Status_SB_Intern_Bereit_SB%02d",
    "ABI_Status_SB_Extern_Bereit_SB%02d",  "ABI_Status_SB_Stoerung_SB%02d",
    "ABI_Status_SB_Sabotage_SB%02d",       "ABI_Status_SB_Alarm_SB%02d",
};

// Name i belongs to faults[i]. The last name belongs to the collective point at index
// kFaultCollective.
const char* const kFaultNames[kAbiFaults] = {
    "ABI_Stoerung_Batterie",          "ABI_Stoerung_Netzspannung",     "ABI_Stoerung_12V_Systemspannung",
    "ABI_Stoerung_Parameterspeicher", "ABI_Stoerung_I_BUS",            "ABI_Stoerung_M_BUS",
    "ABI_Stoerung_Uebertragungsgeraet", "ABI_Stoerung_Protokolldrucker", "ABI_Stoerung_Kommunikation",
    "ABI_Stoerung_Externe_Geraete",   "ABI_Stoerung_Pufferbatterie",   "ABI_Stoerung_Sammel_Allgemein",
};
// Serves both as the count of single faults and as the index of the collective fault point.
constexpr int kFaultCollective = 11;
// (data byte, bit) of each single fault.
constexpr uint8_t kFaultBits[kFaultCollective][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 5}, {0, 6}, {0, 7},
                                                     {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}};

// ------------------------------------------------------------ commands

// What a command point does in variants 1 and 2.
enum class Variant12 : uint8_t {
  kAsVariant0,  // the variant-0 message
  kNothing,
  kPlain,            // f12, n
  kToggleIntern,     // 0x95 / 0x94 by the internal flag; sets every group flag
  kToggleExternal,   // 0x96 / 0x94 by the external flag
  kToggleWalkTest,   // 0x97 / 0x98 by the walk-test flag
  kToggleGroup,      // 0x9C / 0x9D by the flag of group v, for v up to 63
};

// a and b are the first two data bytes of the variant-0 0x88 message. f12 is used only by kPlain.
struct CommandRow {
  const char* name;
  uint8_t a, b;
  bool c_is_n;  // else the third byte is 0
  Variant12 v12;
  uint8_t f12;
};

// A row's index here is the point number that act reports. Switching points are numbered after the
// last row.
const CommandRow kSingleCommands[kAbiSingleCommands] = {
    {"ABI_Befehl_Reset", 0x00, 0x01, false, Variant12::kPlain, 0x93},
    {"ABI_Befehl_SB_Intern_S_US", 0x10, 0x20, true, Variant12::kToggleIntern, 0},
    {"ABI_Befehl_SB_Extern_S_US", 0x10, 0x21, true, Variant12::kToggleExternal, 0},
    {"ABI_Befehl_SB_Abstellen", 0x10, 0x22, true, Variant12::kPlain, 0x92},
    {"ABI_Befehl_SB_Rueckstellen_Inkl", 0x10, 0x23, true, Variant12::kPlain, 0x93},
    {"ABI_Befehl_SB_Rueckstellen_Excl", 0x10, 0x24, true, Variant12::kPlain, 0x93},
    {"ABI_Befehl_SB_Gehtest_Ein_Aus", 0x10, 0x25, true, Variant12::kToggleWalkTest, 0},
    {"ABI_Befehl_SB_Extern_Unscharf_Sperre_Ein", 0x10, 0x26, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_SB_Extern_Unscharf_Sperre_Aus", 0x10, 0x27, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_SB_UnScharf", 0x10, 0x28, true, Variant12::kNothing, 0},
    {"ABI_Befehl_SB_Intern_Scharf", 0x10, 0x29, true, Variant12::kNothing, 0},
    {"ABI_Befehl_SB_Extern_Scharf", 0x10, 0x2A, true, Variant12::kNothing, 0},
    {"ABI_Befehl_SB_Alle_Meldergruppen_Ein", 0x10, 0x2B, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_SB_Alle_Meldergruppen_Aus", 0x10, 0x2C, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_SB_Gehtest_Ein", 0x10, 0x2D, true, Variant12::kPlain, 0x97},
    {"ABI_Befehl_SB_Gehtest_Aus", 0x10, 0x2E, true, Variant12::kPlain, 0x98},
    {"ABI_Befehl_Schaltfunktion_Geistiger_Verschluss", 0x10, 0x2F, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_Meldebereich_Ein_Aus", 0x20, 0x40, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_MG_Ein_Aus", 0x30, 0x50, true, Variant12::kToggleGroup, 0},
    {"ABI_Befehl_MG_Rueckstellen_Excl", 0x30, 0x51, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_MG_Rueckstellen_Inkl", 0x30, 0x52, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_MG_Service_Mode_Ein_Aus", 0x30, 0x53, true, Variant12::kAsVariant0, 0},
    {"ABI_Befehl_MG_Ein", 0x30, 0x54, true, Variant12::kPlain, 0x9C},
    {"ABI_Befehl_MG_Aus", 0x30, 0x55, true, Variant12::kPlain, 0x9D},
};

// Per switching function k (1..8): time, permanent on, permanent off.
const char* const kSwitchNames[3] = {"ABI_Befehl_SB_Schaltfunktion_Zeit_%02d",
                                     "ABI_Befehl_SB_Schaltfunktion_Dauer_Ein_%02d",
                                     "ABI_Befehl_SB_Schaltfunktion_Dauer_Aus_%02d"};
// k counts from 0 here, while names use k + 1. For example, k 2 with which 0 gives a 0x42 and b
// 0x62. Permanent on and permanent off share a base of 0x48 and differ only in b.
CommandRow switch_row(int k, int which) {
  static constexpr uint8_t kBase[3] = {0x40, 0x48, 0x48};
  static constexpr uint8_t kB[3] = {0x62, 0x60, 0x61};
  return CommandRow{nullptr, static_cast<uint8_t>(kBase[which] + k), kB[which], true, Variant12::kAsVariant0, 0};
}

// ------------------------------------------------------------ helpers

void bind_status(AbiStatusPoint& p, const char* name, const AbiUnitLookup& lookup) {
  // u is zero-initialised, so if the lookup leaves it unfilled the point gets no address and EIS
  // 0, and publish_point skips it.
  EibUnit u{};
  lookup(name, u);
  for (int i = 0; i < 3; ++i) p.addr[i] = u.Addr_Write[i];
  p.eis = u.Eis_Typ;
  p.enabled = true;
  // value and last both start at 0, so a first report of 0 sends nothing unless the publish is
  // forced.
  p.value = 0;
  p.last = 0;
}

template <class... Args>
void bind_named(AbiStatusPoint& p, const char* format, const AbiUnitLookup& lookup, Args... args) {
  // snprintf truncates names longer than kEibUnitNameSize.
  char name[kEibUnitNameSize];
  std::snprintf(name, sizeof name, format, args...);
  bind_status(p, name, lookup);
}

double bit(unsigned value, int b) { return (value >> b) & 1u ? 1.0 : 0.0; }
// Compares exactly with 1.0, which holds because every decoder writes only 0 or 1.
bool is_set(const AbiStatusPoint& p) { return p.value == 1.0; }

void publish_point(AbiStatusPoint& p, bool force, uint8_t cmd, const uint8_t (&sender)[3],
                   std::vector<TelegramRecord>& out) {
  // Points that are disabled, have no value, have no address or have EIS 0 never produce a
  // telegram.
  if (!p.enabled || p.value == kAbiNoValue || !Address_Is_Set(p.addr) || p.eis == 0) return;
  if (p.value == p.last && !force) return;
  // A change is always sent as CMD_WRITE. An unchanged point goes out only when forced, and then
  // with cmd.
  const uint8_t c = p.value != p.last ? CMD_WRITE : cmd;
  // last is updated before sending, so a second call with the same value sends nothing unless
  // forced.
  p.last = p.value;
  TelegramRecord t;
  Netvar_From_Value(t, c, p.addr, sender, p.value, p.eis);
  out.push_back(t);
}

// Gives L back from the record, as abi_decode checks it.
int length_of(const AbiMsg& m) { return m.count + 3; }

void decode_areas(const AbiMsg& m, AbiStatus& s) {
  // Areas 1-16: low bytes first, then the high bytes. What the panel means
  // for areas 17-20 the frame does not say; they stay as bound.
  for (int k = 0; k < 16; ++k) {
    // data[k] is area k+1's low byte and data[k+16] its high byte. abi_decode admits only L 35,
    // that is 32 data bytes, so both reads stay inside the message.
    const unsigned word = m.data[k] | (static_cast<unsigned>(m.data[k + 16]) << 8);
    for (int b = 0; b < kAreaBits; ++b) s.areas[b][k].value = bit(word, b);
    // Bits 0 and 1 both set means externally armed; bit 0 alone means internally armed. For
    // example, word 0x0003 sets extern 1 and intern 0.
    s.areas[kAreaExternArmed][k].value = (word & 3u) == 3u ? 1 : 0;
    s.areas[kAreaInternArmed][k].value = (word & 3u) == 1u ? 1 : 0;
  }
}

void decode_zones(const AbiMsg& m, AbiStatus& s) {
  // Any F other than 0x21 to 0x23, which here means 0x2D, lands in the sabotage kind.
  const int kind = m.F == 0x21 ? kZoneOpen : m.F == 0x22 ? kZoneTriggered : m.F == 0x23 ? kZoneOff : kZoneSabotage;
  // There is one data byte per area, and bit z is zone z + 1. L 19 supplies the 16 bytes.
  for (int area = 0; area < kAbiZoneAreas; ++area)
    for (int z = 0; z < kAbiZonesPerArea; ++z) s.zones[kind][area][z].value = bit(m.data[area], z);
  // Open-alarm is recomputed for every zone. It combines the kind just received with the values
  // other reports left earlier.
  for (int area = 0; area < kAbiZoneAreas; ++area) {
    for (int z = 0; z < kAbiZonesPerArea; ++z) {
      const bool alarm = is_set(s.zones[kZoneOpen][area][z]) || is_set(s.zones[kZoneTriggered][area][z]) ||
                         is_set(s.zones[kZoneSabotage][area][z]);
      s.zones[kZoneOpenAlarm][area][z].value = alarm ? 1 : 0;
    }
  }
}

void decode_groups(const AbiMsg& m, AbiStatus& s) {
  // Codes 0x24, 0x25, 0x26 and 0x2B map directly. 0x2C falls through to service.
  const int kind = m.F == 0x24   ? kGroupOpen
                   : m.F == 0x25 ? kGroupTriggered
                   : m.F == 0x26 ? kGroupOff
                   : m.F == 0x2B ? kGroupSabotage
                                 : kGroupService;
  // Groups are packed 8 per byte, low bit first. For example, data[1] bit 2 sets index 10, which
  // is group 11.
  for (int byte = 0; byte < kAbiGroups / 8; ++byte)
    for (int g = 0; g < 8; ++g) s.groups[kind][8 * byte + g].value = bit(m.data[byte], g);
  for (int g = 0; g < kAbiGroups; ++g) {
    const bool alarm =
        is_set(s.groups[kGroupOpen][g]) || is_set(s.groups[kGroupTriggered][g]) || is_set(s.groups[kGroupSabotage][g]);
    s.groups[kGroupOpenAlarm][g].value = alarm ? 1 : 0;
  }
}

// Only the bytes received: a short report must not clear the points whose
// bytes it lacks.
void decode_summary(const AbiMsg& m, AbiStatus& s) {
  // Bit k of an area's byte is summary kind k. Areas beyond m.count keep their old values.
  for (int area = 0; area < kAbiSummaryAreas && area < m.count; ++area)
    for (int k = 0; k < kAbiSummaryKinds; ++k) s.summary[k][area].value = bit(m.data[area], k);
}

void decode_short_groups(const AbiMsg& m, AbiStatus& s) {
  // N 1, 2 and 3 start at groups 17, 33 and 49, and any other N starts at group 1. One report
  // covers at most 16 groups.
  const int first = m.N == 1 ? 17 : m.N == 2 ? 33 : m.N == 3 ? 49 : 1;
  for (int i = 0; i < 16 && i < m.count; ++i) {
    // g is 0-based. For example, N 2 with i 0 gives index 32, which is group 33.
    const int g = first - 1 + i;
    const uint8_t d = m.data[i];
    s.short_groups[kShortOpen][g].value = bit(d, 0);
    s.short_groups[kShortOff][g].value = bit(d, 1);
    s.short_groups[kShortTriggered][g].value = bit(d, 2);
    s.short_groups[kShortSabotage][g].value = bit(d, 3);
    // Mask 0x0D covers bits 0, 2 and 3 (open, triggered, sabotage); the off bit does not count.
    s.short_groups[kShortOpenAlarm][g].value = (d & 0x0D) != 0 ? 1 : 0;
  }
}

// Only faults whose byte arrived are updated. The collective point is then derived from all
// current single values, old and new.
void decode_faults(const AbiMsg& m, AbiStatus& s) {
  for (int i = 0; i < kFaultCollective; ++i) {
    const uint8_t byte = kFaultBits[i][0];
    if (byte < m.count) s.faults[i].value = bit(m.data[byte], kFaultBits[i][1]);
  }
  bool any = false;
  for (int i = 0; i < kFaultCollective; ++i) any = any || is_set(s.faults[i]);
  s.faults[kFaultCollective].value = any ? 1 : 0;
}

// Carries the L the function code needs, so the caller can report it.
AbiDecoded wrong_length(int expected) { return AbiDecoded{AbiDecode::kWrongLength, 0, expected}; }

}  // namespace

// Every table is bound by kind and then by number, with the numbers in names counted from 1.
void AbiStatus_Bind(AbiStatus& s, const AbiUnitLookup& lookup) {
  for (int k = 0; k < kAbiAreaKinds; ++k)
    for (int a = 0; a < kAbiAreas; ++a) bind_named(s.areas[k][a], kAreaNames[k], lookup, a + 1);
  for (int k = 0; k < kAbiZoneKinds; ++k)
    for (int a = 0; a < kAbiAreas; ++a)
      for (int z = 0; z < kAbiZonesPerArea; ++z) bind_named(s.zones[k][a][z], kZoneNames[k], lookup, a + 1, z + 1);
  for (int k = 0; k < kAbiGroupKinds; ++k)
    for (int g = 0; g < kAbiGroups; ++g) bind_named(s.groups[k][g], kGroupNames[k], lookup, g + 1);
  for (int k = 0; k < kAbiShortGroupKinds; ++k) {
    for (int g = 0; g < kAbiShortGroups; ++g) {
      if (kShortGroupNames[k] != nullptr) {
        bind_named(s.short_groups[k][g], kShortGroupNames[k], lookup, g + 1);
      } else {
        // A kind without a name takes no lookup. It is reset to a default point with value and
        // last 0.
        s.short_groups[k][g] = AbiStatusPoint{};
        s.short_groups[k][g].value = 0;
        s.short_groups[k][g].last = 0;
      }
    }
  }
  for (int k = 0; k < kAbiSummaryKinds; ++k)
    for (int a = 0; a < kAbiSummaryAreas; ++a) bind_named(s.summary[k][a], kSummaryNames[k], lookup, a + 1);
  for (int i = 0; i < kAbiFaults; ++i) bind_status(s.faults[i], kFaultNames[i], lookup);
}

// Rebinding also clears the toggle flags, so the next toggle of each kind sends its "clear"
// message.
void AbiCommands_Bind(AbiCommands& c, const AbiUnitLookup& lookup) {
  auto bind = [&](AbiCommandPoint& p, const char* name) {
    EibUnit_Clear(p.unit);
    lookup(name, p.unit);
    p.enabled = true;
    p.value = 0;
  };
  for (int i = 0; i < kAbiSingleCommands; ++i) bind(c.single[i], kSingleCommands[i].name);
  for (int k = 0; k < kAbiSwitchFunctions; ++k) {
    for (int w = 0; w < 3; ++w) {
      char name[kEibUnitNameSize];
      std::snprintf(name, sizeof name, kSwitchNames[w], k + 1);
      bind(c.switching[k][w], name);
    }
  }
  c.intern = false;
  c.external = false;
  c.walk_test = false;
  for (bool& g : c.groups) g = false;
}

// Returns which table changed so the caller can publish it. The life message and 0x10 are accepted
// without decoding. Codes 0x27, 0x33 and 0x3E have no length check because their decoders stop at
// m.count.
AbiDecoded abi_decode(const AbiMsg& m, int variant, AbiStatus& s) {
  const int l = length_of(m);
  switch (m.F) {
    case 0x00:  // life message
      return {};
    case 0x10:
      if (l != 7) return wrong_length(7);
      return {};
    case 0x20:
      if (l != 35) return wrong_length(35);
      decode_areas(m, s);
      return {AbiDecode::kHandled, kAbiTableAreas, 0};
    case 0x21: case 0x22: case 0x23: case 0x2D:
      if (l != 19) return wrong_length(19);
      decode_zones(m, s);
      return {AbiDecode::kHandled, kAbiTableZones, 0};
    case 0x24: case 0x25: case 0x26: case 0x2B: case 0x2C:
      if (l != 33) return wrong_length(33);
      // Variant 0 reads these codes as full group tables, while variants 1 and 2 read the same
      // codes as summary bytes. Any other variant accepts the frame but stores nothing.
      if (variant == 0) {
        decode_groups(m, s);
        return {AbiDecode::kHandled, kAbiTableGroups, 0};
      }
      if (variant == 1 || variant == 2) {
        decode_summary(m, s);
        return {AbiDecode::kHandled, kAbiTableSummary, 0};
      }
      return {};
    case 0x27:
      decode_faults(m, s);
      return {AbiDecode::kHandled, kAbiTableFaults, 0};
    case 0x33:
      decode_summary(m, s);
      return {AbiDecode::kHandled, kAbiTableSummary, 0};
    case 0x3E:
      decode_short_groups(m, s);
      return {AbiDecode::kHandled, kAbiTableShortGroups, 0};
    default:
      return {AbiDecode::kUnknownFunction, 0, 0};
  }
}

// tables is a bitmask of kAbiTable values. Telegrams are appended in a fixed order: areas, zones,
// faults, groups, short groups, then summary.
void abi_publish(AbiStatus& s, unsigned tables, bool force, uint8_t cmd, const uint8_t (&sender)[3],
                 std::vector<TelegramRecord>& out) {
  if (tables & kAbiTableAreas)
    for (auto& kind : s.areas)
      for (AbiStatusPoint& p : kind) publish_point(p, force, cmd, sender, out);
  if (tables & kAbiTableZones)
    for (auto& kind : s.zones)
      for (int a = 0; a < kAbiZoneAreas; ++a)
        for (AbiStatusPoint& p : kind[a]) publish_point(p, force, cmd, sender, out);
  if (tables & kAbiTableFaults)
    for (AbiStatusPoint& p : s.faults) publish_point(p, force, cmd, sender, out);
  if (tables & kAbiTableGroups)
    for (auto& kind : s.groups)
      for (AbiStatusPoint& p : kind) publish_point(p, force, cmd, sender, out);
  if (tables & kAbiTableShortGroups)
    for (auto& kind : s.short_groups)
      for (AbiStatusPoint& p : kind) publish_point(p, force, cmd, sender, out);
  if (tables & kAbiTableSummary)
    for (auto& kind : s.summary)
      for (AbiStatusPoint& p : kind) publish_point(p, force, cmd, sender, out);
}

// Forces every bound point with a value out again. Changed points go as writes and the rest as
// CMD_RESPONSE. Tables are chosen by variant to match what abi_decode fills.
void abi_republish(AbiStatus& s, int variant, const uint8_t (&sender)[3], std::vector<TelegramRecord>& out) {
  unsigned tables = kAbiTableAreas | kAbiTableZones | kAbiTableFaults;
  if (variant == 0) tables |= kAbiTableGroups;
  if (variant == 1 || variant == 2) tables |= kAbiTableShortGroups | kAbiTableSummary;
  abi_publish(s, tables, true, CMD_RESPONSE, sender, out);
}

namespace {

// This is the variant-0 form: F 0x88, N 0 and three data bytes.
AbiCommand message_88(uint8_t a, uint8_t b, uint8_t c) {
  AbiCommand cmd;
  cmd.f = 0x88;
  cmd.n = 0;
  cmd.count = 3;
  cmd.data[0] = a;
  cmd.data[1] = b;
  cmd.data[2] = c;
  return cmd;
}

// Builds a command that carries only a function code and number, with no data.
AbiCommand message_fn(uint8_t f, uint8_t n) {
  AbiCommand cmd;
  cmd.f = f;
  cmd.n = n;
  return cmd;
}

// Flips a toggle flag and gives the message of its old state.
AbiCommand toggle(bool& flag, uint8_t when_clear, uint8_t when_set, uint8_t n) {
  // For example, a clear flag sends when_clear and then becomes set.
  const uint8_t f = flag ? when_set : when_clear;
  flag = !flag;
  return message_fn(f, n);
}

// The panel counts areas and groups from 0.
uint8_t number_byte(int64_t whole) {
  // Keeps the low byte and subtracts 1 modulo 256, so 1 gives 0 and 17 gives 16.
  return static_cast<uint8_t>(static_cast<uint8_t>(static_cast<uint64_t>(whole)) - 1u);
}

std::optional<AbiCommand> act_message(AbiCommands& c, const CommandRow& row, int variant, int64_t whole) {
  const uint8_t n = number_byte(whole);
  // The variant-0 message is built for every variant because several rows and variants fall back
  // to it.
  const AbiCommand v0 = message_88(row.a, row.b, row.c_is_n ? n : 0);
  if (variant == 0) return v0;
  // Variants other than 0, 1 and 2 act only on rows marked kAsVariant0.
  if (variant != 1 && variant != 2) {
    if (row.v12 == Variant12::kAsVariant0) return v0;
    return std::nullopt;
  }
  switch (row.v12) {
    case Variant12::kAsVariant0: return v0;
    case Variant12::kNothing: return std::nullopt;
    case Variant12::kPlain: return message_fn(row.f12, n);
    case Variant12::kToggleIntern: {
      const AbiCommand m = toggle(c.intern, 0x95, 0x94, n);
      // Setting every group flag makes the next group toggle, for any group, send 0x9D.
      for (bool& g : c.groups) g = true;
      return m;
    }
    case Variant12::kToggleExternal: return toggle(c.external, 0x96, 0x94, n);
    case Variant12::kToggleWalkTest: return toggle(c.walk_test, 0x97, 0x98, n);
    case Variant12::kToggleGroup:
      // whole is used as an index into groups, so it is bounded by kAbiShortGroups first.
      if (whole < 0 || whole >= kAbiShortGroups) return std::nullopt;
      return toggle(c.groups[whole], 0x9C, 0x9D, n);
  }
  return std::nullopt;
}

// The command of point `point` for value v (nothing for 0); the value as a
// whole number through a range-checked conversion.
std::optional<AbiCommand> act(AbiCommands& c, int point, const CommandRow& row, int variant, double v) {
  // Writing 0 to a command point never produces a command.
  if (v == 0) return std::nullopt;
  const int64_t whole = qv::saturate_cast<int64_t>(v);
  std::optional<AbiCommand> cmd = act_message(c, row, variant, whole);
  if (cmd) {
    // The point and its panel number are recorded for the caller.
    cmd->point = point;
    cmd->number = number_byte(whole);
  }
  return cmd;
}

// Whether `addr` is an address of a bound point.
bool addressed(const AbiCommandPoint& p, const uint8_t (&addr)[3]) {
  // Matches only enabled points with a non-zero EIS type, against any of the unit's addresses.
  return p.enabled && p.unit.Eis_Typ != 0 && EibUnit_Match_Any(p.unit, addr);
}

// Stores the telegram's value in a point it addresses; true when it did.
bool match(AbiCommandPoint& p, const TelegramRecord& t) {
  if (!addressed(p, t.dst_addr)) return false;
  // The value is stored before the caller checks the telegram kind.
  p.value = eis_decode(p.unit.Eis_Typ, t.data, p.unit.Signed);
  return true;
}

}  // namespace

// Answers for single and switching points alike, whatever kind of telegram carries the address.
bool abi_command_address(const AbiCommands& c, const uint8_t (&addr)[3]) {
  for (const AbiCommandPoint& p : c.single)
    if (addressed(p, addr)) return true;
  for (const auto& function : c.switching)
    for (const AbiCommandPoint& p : function)
      if (addressed(p, addr)) return true;
  return false;
}

std::optional<AbiCommand> abi_command(AbiCommands& c, int variant, const TelegramRecord& t) {
  for (int i = 0; i < kAbiSingleCommands; ++i) {
    AbiCommandPoint& p = c.single[i];
    // Because match runs first, a non-write telegram still updates the value but produces no
    // command. The first matching write wins.
    if (!match(p, t) || t.cmd != CMD_WRITE) continue;
    return act(c, i, kSingleCommands[i], variant, p.value);
  }
  for (int k = 0; k < kAbiSwitchFunctions; ++k) {
    for (int w = 0; w < 3; ++w) {
      AbiCommandPoint& p = c.switching[k][w];
      if (!match(p, t) || t.cmd != CMD_WRITE) continue;
      // Switching points are numbered after the single ones: k 1 with w 2 gets kAbiSingleCommands
      // + 5.
      return act(c, kAbiSingleCommands + 3 * k + w, switch_row(k, w), variant, p.value);
    }
  }
  return std::nullopt;
}
