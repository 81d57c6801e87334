// A datagram on the CODESYS port: whatever arrives is either refused or
// gives a telegram that, sent back with the controllers' list index, reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/csys/csys_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CsysDatagram d;
  if (CSYS_parse_datagram(data, size, d) != CsysParseResult::kOk) return 0;
  if (size != kCsysDatagramSize || d.telegram.from != FROM_CSYSD) __builtin_trap();
  uint8_t again[kCsysDatagramSize];
  CSYS_build_datagram(d.telegram, d.counter, again);
  again[8] = static_cast<uint8_t>(kCsysListIndexReceived);
  again[9] = static_cast<uint8_t>(kCsysListIndexReceived >> 8);
  CsysDatagram back;
  if (CSYS_parse_datagram(again, sizeof again, back) != CsysParseResult::kOk ||
      std::memcmp(&back.telegram, &d.telegram, sizeof d.telegram) != 0 || back.counter != d.counter) {
    __builtin_trap();
  }
  return 0;
}
