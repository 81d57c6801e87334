// Telegrams of the weather station; see elsner_telegram.h.
#include "devices/elsner/elsner_telegram.h"

#include <cstdlib>
#include <cstring>

#include "devices/common/text_fields.h"

namespace {

struct FieldPos {
  std::size_t start;
  std::size_t width;
};

// The 16 shared fields are read back to back from character 1. The widths add up to 34, so they
// cover characters 1 to 34, and a W telegram of exactly 39 characters has its checksum at 35 to
// 38.
constexpr std::size_t kWidths[kElsnerFieldsW] = {5, 2, 2, 2, 1, 3, 4, 1, 1, 2, 2, 2, 2, 2, 2, 1};
// Units 16 .. 19 of layout G.
constexpr FieldPos kGExtra[] = {{35, 5}, {40, 5}, {46, 5}, {52, 4}};
constexpr std::size_t kChecksumChars = 4;
// Layout G's checksum has a fixed place, so any characters after 59 are neither summed nor read.
// Layout W takes its checksum from the last four characters instead.
constexpr std::size_t kGChecksumAt = 56;

// The four characters are copied into a terminated buffer because the telegram itself has no
// terminator. strtoul reads base 10 up to the first non-digit, so "0123" gives 123 and a leading
// non-digit gives 0.
unsigned long read_checksum(const uint8_t* p) {
  char text[kChecksumChars + 1];
  std::memcpy(text, p, kChecksumChars);
  text[kChecksumChars] = '\0';
  return std::strtoul(text, nullptr, 10);
}

}  // namespace

void ElsnerReceiver::Reset() {
  m_stored = 0;
  m_received = 0;
  m_storing = false;
}

ElsnerReceiver::Event ElsnerReceiver::Push(uint8_t b) {
  ++m_received;
  // Every byte counts here, including bytes dropped before the 'W' or 'G'. Storing only happens
  // while m_received is at most 4094, and m_stored never exceeds m_received, so the index stays
  // inside the 4096-byte buffer. Once past the limit, every further byte returns kRunaway until
  // Reset.
  if (m_received > kElsnerMaxReceived) return Event::kRunaway;
  // The ETX is tested before storing, so it is never kept. At least 10 stored characters are
  // needed, and an ETX before any 'W' or 'G' leaves 0 stored and gives kTooShort. Nothing is reset
  // here; the caller calls Reset.
  if (b == kElsnerEtx) return m_stored > kElsnerMinStored ? Event::kTelegram : Event::kTooShort;
  // The first 'W' or 'G' switches storing on for good. Later ones are simply stored as data.
  if (b == 'W' || b == 'G') m_storing = true;
  if (m_storing) m_buffer[m_stored++] = b;
  return Event::kMore;
}

const char* elsner_parse_text(ElsnerParse result) {
  switch (result) {
    case ElsnerParse::kOk: return "ok";
    case ElsnerParse::kTooShort: return "too short";
    case ElsnerParse::kBadChecksum: return "wrong checksum";
  }
  return "?";
}

ElsnerLayout elsner_layout(const uint8_t* data, std::size_t size) {
  // An empty telegram or any first character other than 'W' selects layout G.
  return size > 0 && data[0] == 'W' ? ElsnerLayout::kW : ElsnerLayout::kG;
}

ElsnerParse parse_elsner_telegram(const uint8_t* data, std::size_t size, ElsnerTelegram& out) {
  out.layout = elsner_layout(data, size);
  const bool w = out.layout == ElsnerLayout::kW;
  if (data == nullptr || size < (w ? kElsnerMinSizeW : kElsnerMinSizeG)) return ElsnerParse::kTooShort;
  // For W of 39 characters, at is 35, and the sum covers characters 0 to 34, the leading 'W'
  // included.
  const std::size_t at = w ? size - kChecksumChars : kGChecksumAt;
  out.sum = 0;
  for (std::size_t i = 0; i < at; ++i) out.sum += data[i];
  out.checksum = read_checksum(data + at);
  // sum and checksum are left in out even on a mismatch, so the caller can report both.
  if (out.sum != out.checksum) return ElsnerParse::kBadChecksum;

  const char* text = reinterpret_cast<const char*>(data);
  // Position 1 skips the layout character. The fields are views into data and stay valid only
  // while that buffer does.
  std::size_t pos = 1;
  out.count = 0;
  for (const std::size_t width : kWidths) {
    out.fields[out.count++] = std::string_view(text + pos, width);
    pos += width;
  }
  if (!w)
    for (const FieldPos& f : kGExtra) out.fields[out.count++] = std::string_view(text + f.start, f.width);
  return ElsnerParse::kOk;
}

bool elsner_field_value(std::string_view field, double& value) {
  if (field.empty() || field[0] == '?') return false;
  // Only the first character decides, so "Ja" gives 1 and "N?" gives 0.
  if (field[0] == 'J') {
    value = 1;
  } else if (field[0] == 'N') {
    value = 0;
  } else {
    value = qv::piece_atof(field);
  }
  return true;
}
