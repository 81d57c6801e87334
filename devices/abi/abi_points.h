// The alarm panel as units: status points that the panel's reports set and
// that are published to their units, and command points whose writes become
// panel commands. Points find their units by fixed names ("SB" security
// area, "MB" zone, "MG" detector group), so an installation only defines
// units of those names; a name the unit table lacks leaves its point without
// an address, and such a point is never published and never matches.
//
// Everything here is plain data and pure functions: the link holds the
// tables under its lock and routes what the publish functions collect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "devices/abi/abi_frame.h"
#include "foundation/telegram.h"
#include "settings/eib_unit.h"

// A point's "no value" mark: a point holding it is never published.
inline constexpr double kAbiNoValue = 1000;

inline constexpr int kAbiAreas = 20;
inline constexpr int kAbiAreaKinds = 15;
inline constexpr int kAbiZonesPerArea = 8;
inline constexpr int kAbiZoneKinds = 5;
// Zones are reported and published for the first eight areas only.
inline constexpr int kAbiZoneAreas = 8;
inline constexpr int kAbiGroups = 240;
inline constexpr int kAbiGroupKinds = 6;
inline constexpr int kAbiShortGroups = 64;
inline constexpr int kAbiShortGroupKinds = 5;
inline constexpr int kAbiSummaryAreas = 4;
inline constexpr int kAbiSummaryKinds = 8;
inline constexpr int kAbiFaults = 12;
inline constexpr int kAbiSingleCommands = 24;
inline constexpr int kAbiSwitchFunctions = 8;

// A status point: what publishing needs of its unit, its value and the
// value last published.
struct AbiStatusPoint {
  uint8_t addr[3] = {};  // the unit's write address
  uint8_t eis = 0;
  bool enabled = false;  // set by binding
  double value = kAbiNoValue;
  double last = kAbiNoValue;
};

struct AbiCommandPoint {
  EibUnit unit{};
  bool enabled = false;
  double value = kAbiNoValue;
};

// The status tables, by [kind][...]. The short groups (variants 1 and 2)
// use the names of the first 64 groups, and the area summary those of areas
// 1 to 4, so both bind the same units.
struct AbiStatus {
  AbiStatusPoint areas[kAbiAreaKinds][kAbiAreas];
  AbiStatusPoint zones[kAbiZoneKinds][kAbiAreas][kAbiZonesPerArea];
  AbiStatusPoint groups[kAbiGroupKinds][kAbiGroups];
  AbiStatusPoint short_groups[kAbiShortGroupKinds][kAbiShortGroups];
  AbiStatusPoint summary[kAbiSummaryKinds][kAbiSummaryAreas];
  AbiStatusPoint faults[kAbiFaults];
};

// The command points with the toggle flags of variants 1 and 2.
struct AbiCommands {
  AbiCommandPoint single[kAbiSingleCommands];
  // Per switching function k: time, permanent on, permanent off.
  AbiCommandPoint switching[kAbiSwitchFunctions][3];
  bool intern = false;
  bool external = false;
  bool walk_test = false;
  bool groups[kAbiShortGroups] = {};
};

// Resolves a unit name as the unit table does (CSettings::Get_Eib_Unit).
using AbiUnitLookup = std::function<void(const char* name, EibUnit& out)>;

// Binds every point to its unit: enabled, value and last value 0.
void AbiStatus_Bind(AbiStatus& status, const AbiUnitLookup& lookup);
// Binds the command points and clears the toggle flags.
void AbiCommands_Bind(AbiCommands& commands, const AbiUnitLookup& lookup);

// Which tables a message changed (bits).
enum AbiTables : unsigned {
  kAbiTableAreas = 1u << 0,
  kAbiTableZones = 1u << 1,
  kAbiTableGroups = 1u << 2,
  kAbiTableShortGroups = 1u << 3,
  kAbiTableSummary = 1u << 4,
  kAbiTableFaults = 1u << 5,
};

enum class AbiDecode {
  kHandled,
  kWrongLength,      // the function's L differs; nothing changed
  kUnknownFunction,  // no decoding for F; nothing changed
};

struct AbiDecoded {
  AbiDecode result = AbiDecode::kHandled;
  unsigned tables = 0;  // AbiTables to publish
  int expected_l = 0;   // with kWrongLength
};

// Decodes a received message into the status tables. Reports of any length
// (faults, area summary, short groups) change only the points whose bytes
// were received.
AbiDecoded abi_decode(const AbiMsg& msg, int variant, AbiStatus& status);

// Publishes the points of the given tables: a point is sent when it is
// bound, has a value, an address and an EIS type, and its value changed or
// force is set; a changed value goes as CMD_WRITE, an unchanged one with
// `cmd`. Telegrams are appended to out, table by table: areas, zones,
// faults, groups, short groups, area summary.
void abi_publish(AbiStatus& status, unsigned tables, bool force, uint8_t cmd, const uint8_t (&sender)[3],
                 std::vector<TelegramRecord>& out);
// The periodic republish: every table the variant reports, forced, unchanged
// points as CMD_RESPONSE.
void abi_republish(AbiStatus& status, int variant, const uint8_t (&sender)[3], std::vector<TelegramRecord>& out);

// A command for the panel: F and N, and for F 0x88 three data bytes. Point
// and number say what it is for: the command point that gave it (the single
// points 0 .. 23 in table order, then time, permanent on and permanent off
// of each switching function) and the area or group its value named.
struct AbiCommand {
  uint8_t f = 0;
  uint8_t n = 0;
  uint8_t count = 0;
  uint8_t data[3] = {};
  int point = -1;
  uint8_t number = 0;
};

// A routed telegram on the command points: every point it matches stores the
// value; a write acts on the first point it matches and may give a command.
std::optional<AbiCommand> abi_command(AbiCommands& commands, int variant, const TelegramRecord& t);
// Whether a command point is bound to a unit that addr addresses.
bool abi_command_address(const AbiCommands& commands, const uint8_t (&addr)[3]);
