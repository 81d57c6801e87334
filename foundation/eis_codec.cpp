// KNX value codec. The table of types lives in eis_get_len / eis_decode /
// eis_encode; everything a double passes on its way to an integer goes
// through qv::saturate_cast.
#include "foundation/eis_codec.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/release.h"
#include "foundation/saturate.h"

namespace {

// The single-precision 2.55 widened to double: with it 100 % is 255 and 128
// is 50 %, as panels and the bus devices expect.
constexpr double kPercentScale = static_cast<double>(2.55f);

// Largest 2-byte float word and its negative twin (mantissa 2046, E = 15).
constexpr uint16_t kKnxFloatMax = 0x7FFE;
constexpr uint16_t kKnxFloatMin = 0xF802;

uint32_t to_unsigned(double value) { return qv::saturate_cast<uint32_t>(value); }

// A double rounded to single precision without leaving the defined range of
// the conversion: finite values beyond the float range round as IEEE does
// (to the largest float, or to infinity from half an ulp above it).
float to_single(double value) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    const double half_ulp_above = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float top = std::fabs(value) >= half_ulp_above ? INFINITY : FLT_MAX;
    return value < 0 ? -top : top;
  }
  return static_cast<float>(value);
}

// A switch value: 1 for anything but 0. NaN is no value at all and switches
// nothing on, as it gives 0 in every other encoding.
uint8_t is_on(double value) { return value != 0.0 && !std::isnan(value) ? 1 : 0; }

void put_knx_float(double value, uint8_t* dest) {
  qv::put_u16be(dest, knx_float_encode(value));
}

// Decodes from a full 14-byte view; bounded callers copy into one first.
double decode_full(uint8_t eis, const uint8_t* d, uint8_t is_signed) {
  switch (eis) {
    case 1:
      return d[0] != 0 ? 1.0 : 0.0;
    case 3:
      return static_cast<double>(d[0] * 65536u + d[1] * 256u + d[2]);
    case 4:
      return 0.0;
    case 5:
      return knx_float_decode(d);
    case 6:
      // Truncated toward zero: 127 gives 49, not 49.8.
      return std::trunc(d[0] / kPercentScale);
    case 9:
      return static_cast<double>(qv::get_f32be(d));
    case 10:
      if (is_signed) return qv::get_i16be(d);
      return qv::get_u16be(d);
    case 11:
      if (is_signed) return qv::get_i32be(d);
      return qv::get_u32be(d);
    case 14:
      if (is_signed && !qv::kRelease5308) return static_cast<int8_t>(d[0]);
      return d[0];
    case 15:
      return static_cast<double>(d[0] + d[1] + d[2] + d[3]);
    default:  // 0, 2, 7, 8, 12, 13 and above 15
      return d[0];
  }
}

}  // namespace

uint8_t eis_get_len(unsigned eis_typ) {
  switch (eis_typ) {
    case 3:
    case 4:
      return 4;
    case 5:
    case 10:
      return 3;
    case 6:
    case 13:
    case 14:
      return 2;
    case 9:
    case 11:
    case 12:
      return 5;
    case 15:
      return 15;
    default:
      return 1;
  }
}

double eis_decode(unsigned eis_typ, const uint8_t* data, std::size_t size, uint8_t is_signed) {
  uint8_t full[kEisDataSize] = {};
  if (data != nullptr) std::memcpy(full, data, size < kEisDataSize ? size : kEisDataSize);
  return decode_full(static_cast<uint8_t>(eis_typ), full, is_signed);
}

double eis_decode(unsigned eis_typ, uint8_t* data, std::size_t size, uint8_t is_signed) {
  // EIS 1 normalises the caller's byte, so later readers of the record (the
  // trace, the unit table) see the same 0 or 1 the value was taken as.
  if (static_cast<uint8_t>(eis_typ) == 1 && data != nullptr && size > 0) data[0] = data[0] != 0 ? 1 : 0;
  return eis_decode(eis_typ, static_cast<const uint8_t*>(data), size, is_signed);
}

double eis_decode(unsigned eis_typ, uint8_t (&data)[kEisDataSize], uint8_t is_signed) {
  return eis_decode(eis_typ, static_cast<uint8_t*>(data), kEisDataSize, is_signed);
}

double eis_decode(unsigned eis_typ, const uint8_t (&data)[kEisDataSize], uint8_t is_signed) {
  return decode_full(static_cast<uint8_t>(eis_typ), data, is_signed);
}

int eis_encode(unsigned eis_typ, uint8_t (&dest)[kEisDataSize], double value) {
  std::memset(dest, 0, kEisDataSize);
  const uint8_t eis = static_cast<uint8_t>(eis_typ);
  switch (eis) {
    case 1:
      dest[0] = is_on(value);
      break;
    case 2:
    case 13:
    case 14:
      dest[0] = static_cast<uint8_t>(to_unsigned(value));
      break;
    case 3: {
      const uint32_t v = to_unsigned(value);
      dest[0] = static_cast<uint8_t>(v >> 16);
      dest[1] = static_cast<uint8_t>(v >> 8);
      dest[2] = static_cast<uint8_t>(v);
      break;
    }
    case 4:
    case 15:
      break;  // date and text carry no encoded number
    case 6: {
      // NaN would pass any clamp; saturate_cast turns it into 0 below.
      double pct = value < 0.0 ? 0.0 : (value > 100.0 ? 100.0 : value);
      dest[0] = static_cast<uint8_t>(qv::saturate_cast<uint32_t>(std::ceil(pct * kPercentScale)));
      break;
    }
    case 7:
    case 8:
      if (qv::kRelease5308)
        dest[0] = is_on(value);
      else
        dest[0] = static_cast<uint8_t>(to_unsigned(value));
      break;
    case 9:
      qv::put_f32be(dest, to_single(value));
      break;
    case 10: {
      qv::put_u16be(dest, static_cast<uint16_t>(to_unsigned(value)));
      break;
    }
    case 11:
      if (qv::kRelease5308)
        qv::put_u32be(dest, to_unsigned(value));
      else
        qv::put_i32be(dest, qv::saturate_cast<int32_t>(value));
      break;
    default:  // 0, 5, 12 and above 15
      put_knx_float(value, dest);
      break;
  }
  return 1;
}

int eis_encode(unsigned eis_typ, uint8_t* dest, std::size_t size, double value) {
  uint8_t full[kEisDataSize];
  eis_encode(eis_typ, full, value);
  if (dest != nullptr) std::memcpy(dest, full, size < kEisDataSize ? size : kEisDataSize);
  return 1;
}

uint16_t knx_float_encode(double value) {
  if (std::isnan(value)) return 0;
  double m = value * 100.0;
  const bool negative = m < 0.0;
  if (negative) m = -m;
  unsigned e = 0;
  while (e <= 15 && m >= 2047.0) {
    m /= 2.0;
    ++e;
  }
  // From 670760.96 up the loop ends with E = 16, which has no room in the
  // word and would flip the sign bit: send the largest float instead.
  if (e > 15) return negative ? kKnxFloatMin : kKnxFloatMax;
  int32_t mant = static_cast<int32_t>(m);  // 0 <= m < 2047: truncation is defined
  if (negative) mant = -mant;
  uint16_t w = static_cast<uint16_t>((e << 11) | (static_cast<uint32_t>(mant) & 0x7FFu));
  if (negative) w |= 0x8000u;
  return w;
}

int32_t knx_float_raw(const uint8_t* p) {
  const uint32_t w = qv::get_u16be(p);
  const bool negative = (w & 0x8000u) != 0;
  const uint32_t e = (w >> 11) & 0x0Fu;
  uint32_t m = w & 0x7FFu;
  if (negative) m = ((m ^ 0x7FFu) + 1u) & 0x7FFu;
  const int32_t magnitude = static_cast<int32_t>(m << e);  // at most 2047 * 2^15
  return negative ? -magnitude : magnitude;
}

double knx_float_decode(const uint8_t* p) {
  const int32_t r = knx_float_raw(p);
  const int32_t a = r / 100;
  const int32_t b = r / 10 - a * 10;
  return a + b / 10.0;
}

