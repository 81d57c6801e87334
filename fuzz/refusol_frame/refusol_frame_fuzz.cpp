// Bytes read after a request to a Refusol inverter: a reply is refused or
// is a whole 24-byte frame whose checks all hold, and its value reads
// under every unit type.
#include <cstddef>
#include <cstdint>

#include "devices/wr_refusol/refusol_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t word = 0;
  if (parse_refusol_reply(data, size, word) != RefusolParse::kOk) return 0;
  if (size < kRefusolFrameSize || data[0] != 0x02 || data[1] != 22 || (data[3] & 0xF0) != 0x50) __builtin_trap();
  uint8_t x = 0;
  for (size_t i = 0; i < kRefusolFrameSize; ++i) x ^= data[i];
  if (x != 0) __builtin_trap();
  for (unsigned eis = 0; eis <= 16; ++eis) (void)refusol_value(word, eis);
  return 0;
}
