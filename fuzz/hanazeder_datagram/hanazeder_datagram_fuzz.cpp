// A datagram on the heating-module port: only exactly 28 bytes are a
// report, and its values are the words at their places.
#include <cstddef>
#include <cstdint>

#include "devices/hanazeder/hanazeder_datagram.h"
#include "foundation/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HanazederDatagram d;
  const HanazederParse r = parse_hanazeder_datagram(data, size, d);
  if ((r == HanazederParse::kOk) != (size == kHanazederDatagramSize)) __builtin_trap();
  if (r != HanazederParse::kOk) return 0;
  if (d.module != qv::get_u16le(data)) __builtin_trap();
  for (int i = 0; i < kHanazederValues; ++i) {
    const double digital = hanazeder_digital(d, i);
    if (digital != 0 && digital != 1) __builtin_trap();
    const double analog = hanazeder_analog(d, i);
    if (analog < -3276.81 || analog > 3276.71) __builtin_trap();
  }
  return 0;
}
