// SMTP reply lines; see smtp_reply.h.
#include "services/smtp/smtp_reply.h"

#include <cstring>

#include "foundation/base64.h"

namespace {

void mask_all(std::string& text, const std::string& secret) {
  // An empty secret returns at once, because find of an empty string matches at every position and
  // the loop would never end.
  if (secret.empty()) return;
  static const char kMask[] = "***";
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    // The search resumes past the inserted "***": with secret "a*", "xa*y" becomes "x***y", and
    // the next find starts at index 4, after the mask, and finds nothing.
    at += sizeof kMask - 1;
  }
}

}  // namespace

// Only the first kSmtpMaxLine bytes are searched. With no line feed among them, the result is
// kTooLong once that many bytes are held, and kNeedMore while fewer are.
SmtpTakeResult smtp_take_line(const uint8_t* data, std::size_t size, std::size_t& line_len, std::size_t& used) {
  const std::size_t scan = size < kSmtpMaxLine ? size : kSmtpMaxLine;
  const void* lf = scan > 0 ? std::memchr(data, '\n', scan) : nullptr;
  if (lf == nullptr) return size >= kSmtpMaxLine ? SmtpTakeResult::kTooLong : SmtpTakeResult::kNeedMore;
  const std::size_t pos = static_cast<std::size_t>(static_cast<const uint8_t*>(lf) - data);
  used = pos + 1;
  // For "250 OK\r\n" the line feed is at index 7, so used is 8 and line_len 6 with the CR dropped;
  // a line ended by a bare "\n" keeps all pos characters.
  line_len = (pos > 0 && data[pos - 1] == '\r') ? pos - 1 : pos;
  return SmtpTakeResult::kLine;
}

SmtpLineResult parse_smtp_reply_line(const uint8_t* data, std::size_t size, SmtpReplyLine& out) {
  if (size < 3) return SmtpLineResult::kTooShort;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (data[i] < '0' || data[i] > '9') return SmtpLineResult::kNotDigits;
    code = code * 10 + (data[i] - '0');
  }
  bool last = true;
  // A bare "250" counts as the reply's last line, and "250-" means more lines follow.
  if (size > 3) {
    if (data[3] == '-') {
      last = false;
    } else if (data[3] != ' ') {
      return SmtpLineResult::kBadSeparator;
    }
  }
  out.code = code;
  out.last = last;
  return SmtpLineResult::kOk;
}

std::string smtp_shown_line(const std::string& line, const std::string& password) {
  std::string out = line;
  // The longer form first: the plain password may lie inside its base64.
  const auto* pw = reinterpret_cast<const uint8_t*>(password.data());
  mask_all(out, base64_encode(pw, password.size()));
  mask_all(out, password);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  if (out.size() > kSmtpShownReply) {
    out.resize(kSmtpShownReply);
    out += "...";
  }
  return out;
}
