// Frames of the Refusol inverters; see refusol_frame.h.
#include "devices/wr_refusol/refusol_frame.h"

#include "foundation/bytes.h"
#include "foundation/eis_codec.h"

namespace {

constexpr uint8_t kStart = 0x02;
// 24 - 2 = 22, the value byte 1 must carry in a request and in a reply.
constexpr uint8_t kLength = kRefusolFrameSize - 2;
constexpr uint8_t kRequestFunction = 0x60;
constexpr uint8_t kReplyFunction = 0x50;
// Offset 7 is where a request's zero padding starts and where a reply's 32-bit value begins.
constexpr std::size_t kValueAt = 7;

uint8_t xor_of(const uint8_t* data, std::size_t size) {
  uint8_t x = 0;
  for (std::size_t i = 0; i < size; ++i) x ^= data[i];
  return x;
}

}  // namespace

void RefusolRequest_ToBytes(int wr_id, uint16_t param_id, uint16_t param_index,
                            uint8_t (&out)[kRefusolFrameSize]) {
  qv::ByteWriter w(out, sizeof out);
  w.u8(kStart);
  w.u8(kLength);
  w.u8(static_cast<uint8_t>(wr_id & 0xFF));
  // The parameter number's high byte is ORed into the function code's low bits: param_id 0x0123
  // gives byte 3 = 0x61 and byte 4 = 0x23.
  w.u8(static_cast<uint8_t>(kRequestFunction | (param_id >> 8)));
  w.u8(static_cast<uint8_t>(param_id & 0xFF));
  w.u16be(param_index);
  for (std::size_t i = kValueAt; i < kRefusolFrameSize - 1; ++i) w.u8(0);
  // Byte 23 is the XOR of bytes 0 .. 22, so the XOR of all 24 bytes comes out zero.
  w.u8(xor_of(out, kRefusolFrameSize - 1));
}

const char* refusol_parse_text(RefusolParse result) {
  switch (result) {
    case RefusolParse::kOk: return "ok";
    case RefusolParse::kTooShort: return "too short";
    case RefusolParse::kBadChecksum: return "wrong crc";
    case RefusolParse::kBadHeader: return "wrong start or length";
    case RefusolParse::kBadFunction: return "wrong function";
  }
  return "?";
}

RefusolParse parse_refusol_reply(const uint8_t* data, std::size_t size, uint32_t& word) {
  if (data == nullptr || size < kRefusolFrameSize) return RefusolParse::kTooShort;
  // The checksum is tested before the header, so a frame that fails both reports kBadChecksum.
  if (xor_of(data, kRefusolFrameSize - 1) != data[kRefusolFrameSize - 1]) return RefusolParse::kBadChecksum;
  qv::ByteReader r(data, kRefusolFrameSize);
  const uint8_t start = r.u8();
  const uint8_t length = r.u8();
  if (start != kStart || length != kLength) return RefusolParse::kBadHeader;
  r.skip(1);
  // Only the high nibble is compared; the low nibble is not checked.
  if ((r.u8() & 0xF0) != kReplyFunction) return RefusolParse::kBadFunction;
  // Four bytes have been read here, so this skips 3 to reach byte 7.
  r.skip(kValueAt - r.position());
  word = r.u32be();
  return RefusolParse::kOk;
}

double refusol_value(uint32_t word, unsigned eis_typ) {
  if (eis_typ == EIS_9) {
    uint8_t b[4];
    qv::put_u32be(b, word);
    // The bits are taken as an IEEE single through a big-endian round trip: 0x3F800000 gives 1.0.
    return qv::get_f32be(b);
  }
  // Two's complement: 0xFFFFFFFF gives -1.
  return static_cast<int32_t>(word);
}
