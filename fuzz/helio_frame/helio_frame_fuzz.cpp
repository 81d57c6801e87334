// Bytes from the heat pump: frames taken one after the other are refused
// or give a text inside the bytes; the text framed again reads back the
// same; values and trace lines stay bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/helio/helio_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    HelioReply reply;
    const HelioParse r = parse_helio_frame(data + at, size - at, reply);
    if (helio_trace_line("<-HELIO: ", data + at, size - at, true).size() > 1023) __builtin_trap();
    if (r != HelioParse::kOk && r != HelioParse::kError) break;
    const char* begin = reinterpret_cast<const char*>(data + at);
    if (reply.size > size - at || reply.text.data() < begin || reply.text.data() + reply.text.size() > begin + reply.size)
      __builtin_trap();
    (void)helio_reply_value(reply.text);
    uint8_t again[kHelioMaxFrame];
    const size_t n = HelioFrame_ToBytes(reply.text, again);
    HelioReply back;
    if (n != reply.size || parse_helio_frame(again, n, back) != r || back.text != reply.text) __builtin_trap();
    at += reply.size;
  }
  return 0;
}
