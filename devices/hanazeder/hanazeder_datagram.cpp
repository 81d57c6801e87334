// The heating module's datagram; see hanazeder_datagram.h.
#include "devices/hanazeder/hanazeder_datagram.h"

#include "foundation/bytes.h"

HanazederParse parse_hanazeder_datagram(const uint8_t* data, std::size_t size, HanazederDatagram& out) {
  // Only exactly 28 bytes pass; shorter and longer datagrams get their own result.
  if (size < kHanazederDatagramSize) return HanazederParse::kTooShort;
  if (size > kHanazederDatagramSize) return HanazederParse::kTooLong;
  qv::ByteReader r(data, size);
  HanazederDatagram d;
  d.module = r.u16le();
  d.digital = r.u16le();
  // Words 2 and 3 are bytes 4 to 7, so the ten analog words start at byte 8 and end at byte 27.
  r.skip(4);
  for (int16_t& a : d.analog) a = r.i16le();
  if (!r.done()) return HanazederParse::kTooShort;
  out = d;
  return HanazederParse::kOk;
}

// With digital 0x0005, index 0 gives 1, index 1 gives 0 and index 2 gives 1.
double hanazeder_digital(const HanazederDatagram& d, int i) { return (d.digital >> i) & 1u ? 1.0 : 0.0; }

double hanazeder_analog(const HanazederDatagram& d, int i) {
  // -123 becomes -12.3f and is then widened, so the double carries float rounding, about
  // -12.300000190734863.
  return static_cast<double>(static_cast<float>(d.analog[i]) / 10.0f);
}
