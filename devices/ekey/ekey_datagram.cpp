// The ekey datagram; see ekey_datagram.h.
#include "devices/ekey/ekey_datagram.h"

#include <cassert>
#include <cstring>

#include "foundation/bytes.h"

EkeyParse parse_ekey_datagram(const uint8_t* data, std::size_t size, EkeyDatagram& out) {
  if (data == nullptr || size == 0) return EkeyParse::kEmpty;
  if (size > kEkeyDatagramSize) return EkeyParse::kTooLong;
  // Zero-filled before the copy, so a datagram shorter than 72 bytes reads its missing tail as 0.
  // A 40-byte one still gives finger in full from bytes 32 to 35, but name and personal_id come
  // out as 0.
  uint8_t full[kEkeyDatagramSize] = {};
  std::memcpy(full, data, size);
  qv::ByteReader r(full, sizeof full);
  EkeyDatagram d;
  d.version = r.i32le();
  d.command = r.i32le();
  d.terminal_id = r.i32le();
  // After the three words (bytes 0 to 11), this skip puts relay_id at byte 26. The next one-byte
  // skip puts user_id at 28, and the 32-byte skip puts name at 68.
  r.skip(14);
  d.relay_id = r.u8();
  r.skip(1);
  d.user_id = r.i32le();
  d.finger = r.i32le();
  r.skip(32);
  d.name = r.u16le();
  d.personal_id = r.u16le();
  assert(r.done());  // the layout covers the 72 bytes exactly
  // out is written only here, so the early returns leave the caller's struct as it was.
  out = d;
  return EkeyParse::kOk;
}
