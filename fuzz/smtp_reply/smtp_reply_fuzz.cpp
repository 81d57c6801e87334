// Bytes from an SMTP server: taken line by line as the client does, every
// line either refused or a reply line with a three-digit code.
#include <cstddef>
#include <cstdint>

#include "services/smtp/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  while (size > 0) {
    std::size_t len = 0;
    std::size_t used = 0;
    if (smtp_take_line(data, size, len, used) != SmtpTakeResult::kLine) return 0;
    if (used == 0 || used > size || len >= used) __builtin_trap();
    SmtpReplyLine line;
    if (parse_smtp_reply_line(data, len, line) == SmtpLineResult::kOk && (line.code < 0 || line.code > 999)) {
      __builtin_trap();
    }
    data += used;
    size -= used;
  }
  return 0;
}
