// The M-Bus link layer; see mbus_frame.h.
#include "bus/mbus/mbus_frame.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/bytes.h"

namespace {

// Adds the bytes into a wider unsigned and keeps only the low 8 bits, so the checksum is the sum
// modulo 256: a start of 0x08 plus 0xFE gives 0x106 and returns 0x06.
uint8_t sum(const uint8_t* p, std::size_t n, uint8_t start = 0) {
  unsigned s = start;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

void keep_raw(const uint8_t* data, std::size_t size, MbusMessage& out) {
  // Keeps at most kMbusMaxFrameSize bytes, so raw holds the start of an overlong input and raw_len
  // tells how much of it was kept.
  out.raw_len = static_cast<uint16_t>(size < kMbusMaxFrameSize ? size : kMbusMaxFrameSize);
  std::memcpy(out.raw, data, out.raw_len);
}

// The start byte is already consumed, so the four reads here take C, A, checksum and stop; its
// checksum covers C and A only.
MbusCheck parse_short(qv::ByteReader& r, std::size_t size, MbusMessage& out) {
  if (size < kMbusShortFrameSize) return MbusCheck::kTruncated;
  out.c = r.u8();
  out.a = r.u8();
  out.cs = r.u8();
  out.stop = r.u8();
  out.cs_calc = static_cast<uint8_t>(out.c + out.a);
  // The fields are filled before any check, so a refused frame still shows what it carried and
  // which checksum was expected.
  if (size > kMbusShortFrameSize) return MbusCheck::kTooLong;
  if (out.cs != out.cs_calc) return MbusCheck::kBadChecksum;
  if (out.stop != kMbusStop) return MbusCheck::kBadStop;
  return MbusCheck::kOk;
}

MbusCheck parse_long(qv::ByteReader& r, std::size_t size, MbusMessage& out) {
  if (size < 4) return MbusCheck::kTruncated;
  out.l1 = r.u8();
  out.l2 = r.u8();
  if (r.u8() != kMbusLongStart) return MbusCheck::kSecondStart;
  if (out.l1 != out.l2) return MbusCheck::kLengthMismatch;
  if (out.l1 < 3) return MbusCheck::kBadLength;
  // L counts C, A, CI and the data, and six bytes surround them (start, L twice, second start,
  // checksum, stop); L = 3 makes a 9-byte frame with no data.
  const std::size_t frame_size = out.l1 + 6u;
  if (size < frame_size) return MbusCheck::kTruncated;
  out.c = r.u8();
  out.a = r.u8();
  out.ci = r.u8();
  out.len = static_cast<uint8_t>(out.l1 - 3);
  r.copy(out.data, out.len);
  out.cs = r.u8();
  out.stop = r.u8();
  // The checksum starts from C + A + CI and then adds the data bytes, all modulo 256.
  uint8_t s = sum(out.data, out.len, static_cast<uint8_t>(out.c + out.a + out.ci));
  out.cs_calc = s;
  if (size > frame_size) return MbusCheck::kTooLong;
  if (out.cs != out.cs_calc) return MbusCheck::kBadChecksum;
  if (out.stop != kMbusStop) return MbusCheck::kBadStop;
  return MbusCheck::kOk;
}

}  // namespace

MbusCheck mbus_parse(const uint8_t* data, std::size_t size, MbusMessage& out) {
  // Clears every field first, so nothing from an earlier call survives an early return.
  out = MbusMessage{};
  if (data == nullptr || size == 0) return MbusCheck::kEmpty;
  // Copied before the start byte is checked, so the raw bytes can be shown even for refused input.
  keep_raw(data, size, out);
  qv::ByteReader r(data, size);
  out.start = r.u8();
  switch (out.start) {
    case kMbusAck:
      return size == 1 ? MbusCheck::kOk : MbusCheck::kTooLong;
    case kMbusShortStart:
      return parse_short(r, size, out);
    case kMbusLongStart:
      return parse_long(r, size, out);
    default:
      return MbusCheck::kUnknownStart;
  }
}

MbusMessage mbus_short_frame(uint8_t c, uint8_t a) {
  MbusMessage m;
  m.start = kMbusShortStart;
  m.c = c;
  m.a = a;
  m.cs = m.cs_calc = static_cast<uint8_t>(c + a);
  m.stop = kMbusStop;
  const uint8_t raw[kMbusShortFrameSize] = {kMbusShortStart, c, a, m.cs, kMbusStop};
  keep_raw(raw, sizeof raw, m);
  return m;
}

bool mbus_long_frame(uint8_t c, uint8_t a, uint8_t ci, const uint8_t* data, std::size_t size, MbusMessage& out) {
  // On refusal `out` is left untouched; it is only assigned at the end.
  if (size > kMbusMaxData || (size > 0 && data == nullptr)) return false;
  MbusMessage m;
  m.start = kMbusLongStart;
  m.len = static_cast<uint8_t>(size);
  // L covers C, A and CI besides the data, hence the 3 added to the data size.
  m.l1 = m.l2 = static_cast<uint8_t>(size + 3);
  m.c = c;
  m.a = a;
  m.ci = ci;
  if (size > 0) std::memcpy(m.data, data, size);
  m.cs = m.cs_calc = sum(m.data, size, static_cast<uint8_t>(c + a + ci));
  m.stop = kMbusStop;
  qv::ByteWriter w(m.raw, sizeof m.raw);
  for (uint8_t b : {kMbusLongStart, m.l1, m.l2, kMbusLongStart, c, a, ci}) w.u8(b);
  for (std::size_t i = 0; i < size; ++i) w.u8(m.data[i]);
  w.u8(m.cs);
  w.u8(kMbusStop);
  m.raw_len = static_cast<uint16_t>(size + kMbusFrameOverhead);
  out = m;
  return true;
}

std::string mbus_frame_text(const uint8_t* raw, std::size_t size) {
  // A long frame without data (L = 3) is shown up to its checksum.
  if (size == kMbusFrameOverhead && raw[0] == kMbusLongStart && raw[1] == 3) --size;
  std::string text;
  text.reserve(size * 3);
  // Room for a space, two hex digits and the terminating NUL.
  char hex[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(raw[i]));
    text += hex;
  }
  return text;
}
