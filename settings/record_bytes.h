// Little-endian fields of the byte images of wire and file records: every
// record is written and read field by field at its offsets, never through
// the compiler's layout, so the armhf build gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "settings/eib_unit.h"

namespace record_bytes {

inline void put_le32(uint8_t* out, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put_le_double(uint8_t* out, std::size_t at, double value) {
  uint64_t v;
  static_assert(sizeof v == sizeof value, "double is 64 bits");
  std::memcpy(&v, &value, sizeof v);
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline int32_t get_le32(const uint8_t* in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return static_cast<int32_t>(v);
}

inline double get_le_double(const uint8_t* in, std::size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

inline void put_unit(uint8_t* out, std::size_t at, const EibUnit& unit) {
  uint8_t bytes[kEibUnitSize];
  EibUnit_To_Bytes(unit, bytes);
  std::memcpy(out + at, bytes, kEibUnitSize);
}

}  // namespace record_bytes
