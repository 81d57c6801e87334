// A datagram on the ekey port: taken only from 1 to 72 bytes, and then its
// fields are the bytes at their offsets (missing bytes 0).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/ekey/ekey_datagram.h"
#include "foundation/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EkeyDatagram d;
  const EkeyParse r = parse_ekey_datagram(data, size, d);
  if ((r == EkeyParse::kOk) != (size >= 1 && size <= kEkeyDatagramSize)) __builtin_trap();
  if (r != EkeyParse::kOk) return 0;
  uint8_t full[kEkeyDatagramSize] = {};
  std::memcpy(full, data, size);
  if (d.user_id != qv::get_i32le(full + 28) || d.personal_id != qv::get_u16le(full + 70) || d.relay_id != full[26])
    __builtin_trap();
  return 0;
}
