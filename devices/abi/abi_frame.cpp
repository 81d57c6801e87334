// Frames of the alarm panel's serial link; see abi_frame.h.
#include "devices/abi/abi_frame.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/release.h"

// Sums in unsigned so carries survive until the cast keeps only the low 8 bits. For example, A
// 0x10, F 0x88, N 0 and data 00 01 05 sum to 0x9E.
uint8_t abi_checksum(uint8_t a, uint8_t f, uint8_t n, const uint8_t* data, std::size_t count) {
  unsigned sum = static_cast<unsigned>(a) + f + n;
  for (std::size_t i = 0; i < count; ++i) sum += data[i];
  return static_cast<uint8_t>(sum);
}

// Fills both the record and its ready-to-send bytes in m.wire. The checksum is taken over the
// copied m.data, so the record and the frame always agree. With count 3, L is 6 and the frame is
// 12 bytes.
AbiMsg AbiMsg_Make(uint8_t a, uint8_t f, uint8_t n, const uint8_t* data, std::size_t count) {
  // Callers must keep count within kAbiMaxData, since m.data and m.wire have room for no more.
  assert(count <= kAbiMaxData);
  AbiMsg m;
  m.count = static_cast<uint8_t>(count);
  m.A = a;
  m.F = f;
  m.N = n;
  // The copy is skipped for an empty message, so data is not read at all then.
  if (count > 0) std::memcpy(m.data, data, count);
  m.checksum = abi_checksum(a, f, n, m.data, count);
  // L counts A, F and N as well as the data, hence count + 3. The header carries it twice.
  const uint8_t l = static_cast<uint8_t>(count + 3);
  qv::ByteWriter w(m.wire, sizeof m.wire);
  w.u8(kAbiStx);
  w.u8(l);
  w.u8(l);
  w.u8(kAbiStx);
  w.u8(a);
  w.u8(f);
  w.u8(n);
  w.bytes(m.data, count);
  w.u8(m.checksum);
  w.u8(kAbiEtx);
  // The seven header bytes, the data, the checksum and ETX make count + 9.
  assert(w.ok() && w.size() == count + 9);
  m.wire_length = static_cast<uint8_t>(w.size());
  return m;
}

AbiMsg AbiMsg_Make(uint8_t a, uint8_t f, uint8_t n, std::initializer_list<uint8_t> data) {
  return AbiMsg_Make(a, f, n, data.begin(), data.size());
}

// The reader is checked once, after all seven reads, so input of fewer than seven bytes gives
// kTooShort and leaves out unchanged.
AbiFrame parse_abi_header(const uint8_t* data, std::size_t size, AbiHeader& out) {
  qv::ByteReader r(data, size);
  r.skip(1);  // STX
  const uint8_t l1 = r.u8();
  const uint8_t l2 = r.u8();
  r.skip(1);  // STX
  const uint8_t a = r.u8();
  const uint8_t f = r.u8();
  const uint8_t n = r.u8();
  if (!r.ok()) return AbiFrame::kTooShort;
  out.l1 = l1;
  out.l2 = l2;
  out.a = a;
  out.f = f;
  out.n = n;
  out.announced = l1 > 3 ? l1 - 3u : 0u;
  // The two lengths are compared before the range check, so differing lengths report
  // kLengthMismatch even when both are out of range.
  if (l1 != l2) return AbiFrame::kLengthMismatch;
  // L from 3 (no data) to 67 (64 data bytes) passes.
  if (l1 < 3 || l1 - 3u > kAbiMaxData) return AbiFrame::kBadLength;
  return AbiFrame::kOk;
}

AbiFrame parse_abi_frame(const uint8_t* data, std::size_t size, AbiMsg& out) {
  AbiHeader h;
  const AbiFrame head = parse_abi_header(data, size, h);
  if (head != AbiFrame::kOk) return head;
  qv::ByteReader r(data, size);
  r.skip(kAbiHeaderSize);
  // body points into the caller's buffer. The checksum is computed over it directly, and the bytes
  // are copied only at the end.
  const uint8_t* body = r.bytes(h.announced);
  const uint8_t checksum = r.u8();
  const uint8_t end = r.u8();
  if (!r.ok()) return AbiFrame::kTooShort;
  // The checksum is judged before the end byte, so a frame with both wrong reports kBadChecksum.
  if (checksum != abi_checksum(h.a, h.f, h.n, body, h.announced)) return AbiFrame::kBadChecksum;
  if (end != kAbiEtx) return AbiFrame::kBadEnd;
  // done() requires every byte to be consumed, so one byte after the ETX gives kTooLong.
  if (!r.done()) return AbiFrame::kTooLong;
  // Rebuilding through AbiMsg_Make also fills wire and wire_length. announced is at most 64 here
  // because the header passed.
  out = AbiMsg_Make(h.a, h.f, h.n, body, h.announced);
  return AbiFrame::kOk;
}

// Several codes share a name, for example 0x21 and 0x91. Any code not listed gives "unknown".
const char* abi_function_name(uint8_t f) {
  switch (f) {
    case 0x00: return "Lebensmeldung";
    case 0x10: case 0x88: return "Telegramm Meldungen";
    case 0x20: case 0x90: return "Sicherungsbereich";
    case 0x21: case 0x91: return "Meldebereiche Ruhe/Offen";
    case 0x22: case 0x92: return "Meldebereiche Ausloesung";
    case 0x23: case 0x93: return "Meldebereiche Ein/Aus";
    case 0x24: case 0x94: return "Meldergruppen Ruhe/Offen";
    case 0x25: case 0x95: return "Meldergruppen Ausloesung";
    case 0x26: case 0x96: return "Meldergruppen Ein/Aus";
    case 0x27: case 0x97: return "Stoerungen";
    case 0x28: return "Sabotagen Zentrale,P-BUS,BLS";
    case 0x29: return "Sabotagen M-BUS";
    case 0x2A: return "Anschaltung M-BUS";
    case 0x2B: return "Meldergruppen Ausl. Sabotage";
    case 0x2C: return "Meldergruppen Servicebetrieb";
    case 0x2D: return "Meldebereiche Ausl. Sabotage";
    case 0x2E: return "Schaltfunktion (Dauer)";
    case 0x36: return "Sammelstatus2 Meldergruppen";
    case 0x37: return "Sammelstatus2 Sicherungsbereich";
    case 0x38: return "Sammelstatus2 Stoerung/Sabotage";
    case 0x39: case 0x3A: case 0x3B: return "Reserviert MC1200";
    case 0x80: return "Telegramm Null-Befehl";
    default: return "unknown";
  }
}

std::string abi_trace_line(const char* prefix, const AbiMsg& m) {
  std::string line = prefix;
  // The name is added only when qv::kRelease5308 is set. A message without data therefore prints
  // only the prefix, possibly the name, and the newline.
  if (qv::kRelease5308) line += abi_function_name(m.F);
  if (m.count > 0) {
    char part[64];
    // The fixed text with three hex bytes and a count up to 255 needs at most 43 characters, well
    // inside part.
    std::snprintf(part, sizeof part, "A:0x%02x,F:0x%02x,N:0x%02x, - length: %d, data: ", m.A, m.F, m.N, m.count);
    line += part;
    // Each byte is printed as two hex digits and a colon, so data 01 a0 gives "01:a0:". The
    // kAbiMaxData bound keeps reads inside data.
    for (std::size_t i = 0; i < m.count && i < kAbiMaxData; ++i) {
      std::snprintf(part, sizeof part, "%02x:", m.data[i]);
      line += part;
    }
  }
  line += "\n";
  return line;
}
