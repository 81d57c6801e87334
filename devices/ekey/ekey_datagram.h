// The datagram an ekey fingerprint-reader system sends for each finger scan:
// at most 72 bytes, little-endian. A shorter datagram is read with its
// missing bytes as 0; a longer one is no datagram of theirs.
//
//   offset  0 int32 version      4 int32 command      8 int32 terminal id
//          26 uint8 relay id    28 int32 user id     32 int32 finger
//          68 uint16 name       70 uint16 personal id
//
// Bytes 12 to 25, 27 and 36 to 67 are not read.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kEkeyDatagramSize = 72;

struct EkeyDatagram {
  int32_t version = 0;
  int32_t command = 0;
  int32_t terminal_id = 0;
  uint8_t relay_id = 0;
  int32_t user_id = 0;
  int32_t finger = 0;
  uint16_t name = 0;
  uint16_t personal_id = 0;
};

enum class EkeyParse { kOk, kEmpty, kTooLong };

EkeyParse parse_ekey_datagram(const uint8_t* data, std::size_t size, EkeyDatagram& out);
