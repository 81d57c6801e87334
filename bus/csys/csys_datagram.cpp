// Reading and writing the CODESYS datagrams by offset.
#include "bus/csys/csys_datagram.h"

#include <cstring>

#include "foundation/bytes.h"

namespace {

// The four bytes that open every datagram in both directions: parsing compares them byte for byte,
// and building writes them first.
const uint8_t kIdentity[4] = {0x00, '-', 'S', '3'};

}  // namespace

// Only the identity, total length and list index of the header are tested; the zero word,
// sub-index, item count and the word after the counter are skipped unchecked.
CsysParseResult CSYS_parse_datagram(const uint8_t* data, std::size_t size, CsysDatagram& out) {
  qv::ByteReader in(data, size);
  const uint8_t* identity = in.bytes(sizeof kIdentity);
  if (identity == nullptr || std::memcmp(identity, kIdentity, sizeof kIdentity) != 0) {
    return CsysParseResult::kWrongIdentity;
  }
  in.skip(4);
  const uint16_t list_index = in.u16le();
  in.skip(4);  // sub-index, item count
  const uint16_t total_length = in.u16le();
  // Example: 50 bytes whose field says 44 give kWrongLength, while 30 bytes whose field says 30
  // pass here and give kWrongSize below.
  if (!in.ok() || total_length != size) return CsysParseResult::kWrongLength;
  if (size != kCsysDatagramSize) return CsysParseResult::kWrongSize;
  if (list_index != kCsysListIndexReceived) return CsysParseResult::kWrongListIndex;

  // Filled locally, so `out` keeps its old value on every failure.
  CsysDatagram d;
  d.counter = in.u16le();
  in.skip(2);
  const uint8_t* record = in.bytes(kTelegramSize);
  // A record that does not decode is reported as a wrong size as well.
  if (!in.done() || !telegram_from_wire(record, kTelegramSize, d.telegram)) return CsysParseResult::kWrongSize;
  d.telegram.from = FROM_CSYSD;
  out = d;
  return CsysParseResult::kOk;
}

// The item count is the record size and the total length is the 44 bytes written, as parsing
// checks.
void CSYS_build_datagram(const TelegramRecord& telegram, uint16_t counter, uint8_t (&out)[kCsysDatagramSize]) {
  qv::ByteWriter w(out, sizeof out);
  w.bytes(kIdentity, sizeof kIdentity);
  w.u32le(0);
  w.u16le(kCsysListIndexSent);
  w.u16le(0);
  w.u16le(static_cast<uint16_t>(kTelegramSize));
  w.u16le(static_cast<uint16_t>(kCsysDatagramSize));
  w.u16le(counter);
  w.u16le(0);
  uint8_t record[kTelegramSize];
  telegram_to_wire(telegram, record);
  w.bytes(record, sizeof record);
  static_assert(kCsysHeaderSize + kTelegramSize == sizeof out, "the datagram is header and record");
}

const char* CSYS_parse_result_text(CsysParseResult result) {
  switch (result) {
    case CsysParseResult::kOk:
      return "ok";
    case CsysParseResult::kWrongIdentity:
      return "wrong identity";
    case CsysParseResult::kWrongLength:
      return "length field differs from its size";
    case CsysParseResult::kWrongSize:
      return "not 44 bytes";
    case CsysParseResult::kWrongListIndex:
      return "wrong list index";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}
