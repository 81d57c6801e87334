// Unit helpers of the device drivers; see device_units.h.
#include "devices/common/device_units.h"

#include <cstring>

// EibUnit_Set_Value overwrites unit.Value in place, so the old bytes must be copied before the
// call; two readings that encode to the same bytes then give false and the unit is not sent again.
bool Unit_Take_Value(EibUnit& unit, double value) {
  uint8_t before[kEibUnitValueSize];
  std::memcpy(before, unit.Value, sizeof before);
  EibUnit_Set_Value(unit, value);
  return std::memcmp(before, unit.Value, sizeof before) != 0;
}

bool Unit_Take_Bytes(EibUnit& unit, const uint8_t (&value)[kEibUnitValueSize]) {
  // Equal bytes leave the unit untouched and report no change; only differing bytes are copied in.
  if (std::memcmp(unit.Value, value, sizeof unit.Value) == 0) return false;
  std::memcpy(unit.Value, value, sizeof unit.Value);
  return true;
}

// Example: size 5 and width 20 clip width to 14, so five characters are copied and bytes 5 to 13
// are zero; size 20 and width 3 copy only three.
void Text_To_Value(const char* text, std::size_t size, std::size_t width, uint8_t (&value)[kEibUnitValueSize]) {
  std::memset(value, 0, sizeof value);
  if (width > sizeof value) width = sizeof value;
  const std::size_t n = size < width ? size : width;
  if (n > 0) std::memcpy(value, text, n);
}

double Unit_Value_Of(const EibUnit& unit, const uint8_t (&data)[kTelegramDataSize]) {
  // Decoding goes through a copy, so the caller's unit keeps its own value bytes; the
  // static_assert keeps the memcpy sizes equal.
  EibUnit probe = unit;
  static_assert(sizeof probe.Value == kTelegramDataSize, "a unit holds a telegram's data");
  std::memcpy(probe.Value, data, sizeof probe.Value);
  return EibUnit_Get_Value(probe);
}
