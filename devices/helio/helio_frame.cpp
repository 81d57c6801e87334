// Frames of the heat pump; see helio_frame.h.
#include "devices/helio/helio_frame.h"

#include <cstdio>
#include <cstring>

#include "devices/common/text_fields.h"

namespace {

// The first six header bytes are fixed. The seventh, at kHelioHeaderSize - 1, is written per frame
// with the text length, which makes the header seven bytes.
constexpr uint8_t kHeader[kHelioHeaderSize - 1] = {0x02, 0xFD, 0xD0, 0x53, 0x00, 0x00};
constexpr std::size_t kValueChars = 64;
constexpr std::size_t kTracePad = 40;
constexpr std::size_t kTraceMax = 1023;

}  // namespace

// Each byte is folded in as b XOR (b shifted left by one, cut to 8 bits). A single byte 0x01 gives
// 0x01 ^ 0x02 = 0x03. The sum covers the header and the text, not the checksum byte itself.
uint8_t helio_checksum(const uint8_t* data, std::size_t size) {
  uint8_t c = 0;
  for (std::size_t i = 0; i < size; ++i) c = static_cast<uint8_t>(c ^ data[i] ^ static_cast<uint8_t>(data[i] << 1));
  return c;
}

std::size_t HelioFrame_ToBytes(std::string_view text, uint8_t (&out)[kHelioMaxFrame]) {
  // Text longer than kHelioMaxText is cut without notice, and the length byte holds the cut size.
  const std::size_t n = text.size() < kHelioMaxText ? text.size() : kHelioMaxText;
  std::memcpy(out, kHeader, sizeof kHeader);
  out[kHelioHeaderSize - 1] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(out + kHelioHeaderSize, text.data(), n);
  out[kHelioHeaderSize + n] = helio_checksum(out, kHelioHeaderSize + n);
  // The frame is header, text and one checksum byte, so "~LIN;" (5 characters) takes 7 + 5 + 1 =
  // 13 bytes.
  return kHelioHeaderSize + n + 1;
}

const char* helio_parse_text(HelioParse result) {
  switch (result) {
    case HelioParse::kOk: return "ok";
    case HelioParse::kTooShort: return "too short";
    case HelioParse::kBadChecksum: return "wrong checksum";
    case HelioParse::kError: return "error answer";
  }
  return "?";
}

HelioParse parse_helio_frame(const uint8_t* data, std::size_t size, HelioReply& out) {
  if (data == nullptr || size < kHelioHeaderSize) return HelioParse::kTooShort;
  const std::size_t n = data[kHelioHeaderSize - 1];
  // The length byte decides how much must be present. Bytes past the checksum are ignored, and
  // out.size tells how many were used.
  if (size < kHelioHeaderSize + n + 1) return HelioParse::kTooShort;
  if (helio_checksum(data, kHelioHeaderSize + n) != data[kHelioHeaderSize + n]) return HelioParse::kBadChecksum;
  // out.text points into data and is valid only as long as that buffer is.
  out.text = std::string_view(reinterpret_cast<const char*>(data) + kHelioHeaderSize, n);
  out.size = kHelioHeaderSize + n + 1;
  // A frame with a correct checksum whose text starts with "~ERR" gives kError, with text and size
  // already filled in.
  return out.text.substr(0, 4) == "~ERR" ? HelioParse::kError : HelioParse::kOk;
}

double helio_reply_value(std::string_view text) {
  // From "~X,VAL=21.50;" the piece "21.50" is read as 21.5. A reply without "VAL=", or with
  // nothing after it, gives 0, the same as a real 0.
  const std::size_t at = text.find("VAL=");
  if (at == std::string_view::npos) return 0;
  std::string_view value = text.substr(at + 4);
  // The value ends at the first ',' or ';', or at the end of the text if neither occurs.
  value = value.substr(0, value.find_first_of(",;"));
  if (value.empty()) return 0;
  return qv::piece_atof(value.substr(0, kValueChars));
}

std::string helio_trace_line(const char* direction, const uint8_t* frame, std::size_t size, bool hex) {
  std::string line(direction);
  line += '"';
  // The text is shown only when the whole frame is present. A short frame prints empty quotes and
  // is flagged as a checksum error below.
  const std::size_t n = size >= kHelioHeaderSize ? frame[kHelioHeaderSize - 1] : 0;
  const bool whole = size >= kHelioHeaderSize + n + 1;
  for (std::size_t i = 0; whole && i < n; ++i) {
    const char c = static_cast<char>(frame[kHelioHeaderSize + i]);
    // Line breaks in the text are escaped so the trace stays on one log line.
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '"';
  // Padding to 40 characters lines up the hex column across trace lines.
  if (line.size() < kTracePad) line.append(kTracePad - line.size(), ' ');
  if (hex) {
    line += "HEX: ";
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
      std::snprintf(byte, sizeof byte, "%02X ", frame[i]);
      line += byte;
    }
  }
  // The whole test comes first, so the checksum is never read beyond size.
  if (!whole || helio_checksum(frame, kHelioHeaderSize + n) != frame[kHelioHeaderSize + n]) line += "\tERROR CRC!!";
  // Long hex traces are cut at 1023 characters.
  if (line.size() > kTraceMax) line.resize(kTraceMax);
  return line;
}
