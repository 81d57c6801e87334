// A Kostal inverter's reply: the first byte picks the request it answers
// (one of the four, or any other command byte), the rest is the reply. Only
// a reply of the request's own length is taken, and its values go to units
// 0 to 25 only.
#include <cstddef>
#include <cstdint>

#include "devices/wr_kostal/kostal_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t command = data[0] < 4 ? kKostalCommands[data[0]] : data[0];
  ++data;
  --size;
  KostalValues v;
  const KostalReply r = parse_kostal_reply(command, data, size, v);
  const std::size_t expected = kostal_reply_size(command);
  if ((r == KostalReply::kOk) != (expected != 0 && size == expected)) __builtin_trap();
  if (r != KostalReply::kOk) return 0;
  for (int i = 0; i < v.count; ++i)
    if (v.unit[i] < 0 || v.unit[i] > 25 || v.value[i] < 0) __builtin_trap();
  (void)kostal_state_text(v.state);
  return 0;
}
