// A board's reply, whatever it holds: "NAK", a number (published, so it
// must be finite) or neither. The reply buffer is not terminated, so the
// parser must stay inside the bytes it was given; a leading blank or a line
// end after the number must not change what it reads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bus/avr_net_io/avr_net_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  double value = -1;
  const AvrReply reply = parse_avr_net_io_reply(text, size, value);
  if (reply == AvrReply::kNumber && !std::isfinite(value)) __builtin_trap();
  if (reply != AvrReply::kNumber && value != -1) __builtin_trap();
  // A board that ends its reply with CR LF says the same.
  if (size < static_cast<size_t>(CQuorvan_AVR_NET_IO::kReplySize) - 2) {
    std::string framed = " " + std::string(text, size) + "\r\n";
    double again = -1;
    const AvrReply reply_again = parse_avr_net_io_reply(framed.data(), framed.size(), again);
    if (reply == AvrReply::kNak && reply_again != AvrReply::kNak) __builtin_trap();
    if (reply == AvrReply::kNumber && (reply_again != AvrReply::kNumber || again != value)) __builtin_trap();
  }
  return 0;
}
