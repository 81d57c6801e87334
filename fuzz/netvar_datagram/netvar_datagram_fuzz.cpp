// A datagram on the telegram broadcast port: whatever arrives is either
// refused or gives a telegram that, sent on, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/netvar_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NetvarDatagram d;
  if (NETVAR_parse_datagram(data, size, d) != NetvarParseResult::kOk) return 0;
  if (size < kNetvarDatagramSize || d.telegram.from != FROM_BROADCAST) __builtin_trap();
  uint8_t again[kNetvarDatagramSize];
  NETVAR_build_datagram(d.telegram, d.sender_id, d.sequence, again);
  NetvarDatagram back;
  if (NETVAR_parse_datagram(again, sizeof(again), back) != NetvarParseResult::kOk ||
      std::memcmp(&back.telegram, &d.telegram, sizeof(d.telegram)) != 0 || back.sender_id != d.sender_id) {
    __builtin_trap();
  }
  return 0;
}
