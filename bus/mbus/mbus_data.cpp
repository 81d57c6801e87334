// The application layer of a meter's reply; see mbus_data.h.
#include "bus/mbus/mbus_data.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/bytes.h"
#include "foundation/c_number.h"

namespace {

constexpr uint8_t kExtensionBit = 0x80;
constexpr uint8_t kDifFiller = 0x2F;
constexpr uint8_t kDifManufacturer = 0x0F;
constexpr uint8_t kDifManufacturerMore = 0x1F;
constexpr uint8_t kVifPlainText = 0x7C;
constexpr uint8_t kVifDate = 0x6C;
constexpr uint8_t kVifDateTime = 0x6D;
constexpr uint8_t kVifExtensionFB = 0x7B;
constexpr uint8_t kVifExtensionFD = 0x7D;

// Data field codings (low four bits of the DIF).
enum Coding : uint8_t {
  kNoData = 0x0,
  kInt8 = 0x1,
  kInt16 = 0x2,
  kInt24 = 0x3,
  kInt32 = 0x4,
  kReal32 = 0x5,
  kInt48 = 0x6,
  kInt64 = 0x7,
  kReadout = 0x8,
  kBcd2 = 0x9,
  kBcd4 = 0xA,
  kBcd6 = 0xB,
  kBcd8 = 0xC,
  kVariable = 0xD,
  kBcd12 = 0xE,
};

// Data bytes of each coding; the variable one is read from its LVAR.
constexpr uint8_t kCodingSize[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, 0, 6, 0};

// The length of a variable-length record's data; false for a reserved LVAR.
bool lvar_size(uint8_t lvar, std::size_t& size) {
  if (lvar < 0xC0) {
    size = lvar;  // text
  } else if (lvar < 0xE0) {
    size = lvar & 0x0F;  // BCD: C0..CF positive, D0..DF negative
  } else if (lvar < 0xF0) {
    size = lvar - 0xE0u;  // binary
  } else {
    return false;
  }
  return true;
}

// Reads extension bytes while the previous byte had its extension bit set.
bool read_extensions(qv::ByteReader& r, uint8_t first, uint8_t (&out)[kMbusMaxExtensions], uint8_t& count,
                     MbusDataParse& fail) {
  bool more = (first & kExtensionBit) != 0;
  while (more) {
    if (count == kMbusMaxExtensions) {
      fail = MbusDataParse::kTooManyExtensions;
      return false;
    }
    const uint8_t b = r.u8();
    if (!r.ok()) {
      fail = MbusDataParse::kTruncatedRecord;
      return false;
    }
    out[count++] = b;
    more = (b & kExtensionBit) != 0;
  }
  return true;
}

MbusDataParse parse_record(qv::ByteReader& r, uint8_t dif, MbusDataRecord& rec) {
  MbusDataParse fail = MbusDataParse::kOk;
  rec.dif = dif;
  if (!read_extensions(r, dif, rec.dife, rec.dife_count, fail)) return fail;
  rec.vif = r.u8();
  if (!r.ok()) return MbusDataParse::kTruncatedRecord;
  if (!read_extensions(r, rec.vif, rec.vife, rec.vife_count, fail)) return fail;
  if ((rec.vif & 0x7F) == kVifPlainText) {
    // The unit as text: a length byte, then the characters, last one first.
    const uint8_t n = r.u8();
    const uint8_t* text = r.bytes(n);
    if (!r.ok()) return MbusDataParse::kTruncatedRecord;
    rec.vif_text.assign(text, text + n);
    rec.vif_text.assign(rec.vif_text.rbegin(), rec.vif_text.rend());
  }
  std::size_t size = kCodingSize[dif & 0x0F];
  if ((dif & 0x0F) == kVariable) {
    rec.lvar = r.u8();
    if (!r.ok()) return MbusDataParse::kTruncatedRecord;
    if (!lvar_size(rec.lvar, size)) return MbusDataParse::kBadVariableLength;
  }
  const uint8_t* p = r.bytes(size);
  if (!r.ok()) return MbusDataParse::kTruncatedRecord;
  rec.data.assign(p, p + size);
  return MbusDataParse::kOk;
}

MbusDataParse parse_records(qv::ByteReader& r, MbusFrameData& out) {
  while (!r.done()) {
    const uint8_t dif = r.u8();
    if (dif == kDifFiller) continue;
    if (dif == kDifManufacturer || dif == kDifManufacturerMore) {
      out.more_records_follow = dif == kDifManufacturerMore;
      while (!r.done()) out.manufacturer_data.push_back(r.u8());
      return MbusDataParse::kOk;
    }
    if ((dif & 0x0F) == 0x0F) return MbusDataParse::kReservedDif;
    MbusDataRecord rec;
    const MbusDataParse result = parse_record(r, dif, rec);
    if (result != MbusDataParse::kOk) return result;
    out.records.push_back(std::move(rec));
  }
  return MbusDataParse::kOk;
}

// A BCD number of `size` bytes, least significant byte first; a top digit F
// makes it negative.
bool bcd_value(const uint8_t* p, std::size_t size, bool negative, std::string& text) {
  uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    for (int shift = 4; shift >= 0; shift -= 4) {
      const unsigned digit = (p[i] >> shift) & 0x0F;
      if (i == size - 1 && shift == 4 && digit == 0x0F) {
        negative = true;
        continue;
      }
      if (digit > 9) return false;
      value = value * 10 + digit;
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64, negative && value != 0 ? "-" : "", value);
  text = buf;
  return true;
}

// A little-endian two's-complement integer of 1..8 bytes.
int64_t signed_value(const uint8_t* p, std::size_t size) {
  uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | p[i];
  if (size < 8 && (p[size - 1] & 0x80) != 0) v |= ~uint64_t{0} << (8 * size);
  return static_cast<int64_t>(v);
}

std::string number_text(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

int year_of(unsigned low3, unsigned high4) {
  const unsigned y = low3 | (high4 << 3);
  return static_cast<int>(y < 81 ? 2000 + y : 1900 + y);
}

// Type G: day in byte 0 bits 0-4, month in byte 1 bits 0-3, the year's
// low three bits in byte 0 bits 5-7 and its high four in byte 1 bits 4-7.
std::string date_text(const uint8_t* p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year_of(p[0] >> 5, p[1] >> 4), p[1] & 0x0Fu, p[0] & 0x1Fu);
  return buf;
}

// Type F: minute in byte 0 bits 0-5, hour in byte 1 bits 0-4, then the date
// of type G in bytes 2 and 3.
std::string date_time_text(const uint8_t* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u", year_of(p[2] >> 5, p[3] >> 4), p[3] & 0x0Fu,
                p[2] & 0x1Fu, p[1] & 0x1Fu, p[0] & 0x3Fu);
  return buf;
}

bool variable_value(const MbusDataRecord& rec, std::string& text) {
  const uint8_t* p = rec.data.data();
  const std::size_t n = rec.data.size();
  if (rec.lvar < 0xC0) {
    text.assign(rec.data.rbegin(), rec.data.rend());  // sent last character first
    return true;
  }
  if (rec.lvar < 0xE0) return n > 0 && bcd_value(p, n, rec.lvar >= 0xD0, text);
  if (n == 0 || n > 8) return false;
  uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  text = buf;
  return true;
}

std::string scaled(const char* quantity, int exponent, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s (10^%d %s)", quantity, exponent, unit);
  return buf;
}

std::string duration(const char* quantity, unsigned code) {
  static const char* const kUnits[4] = {"s", "min", "h", "d"};
  return std::string(quantity) + " (" + kUnits[code & 3] + ")";
}

}  // namespace

MbusDataParse mbus_frame_data_parse(const MbusMessage& frame, MbusFrameData& out) {
  out = MbusFrameData{};
  if (frame.start != kMbusLongStart) return MbusDataParse::kNotLongFrame;
  out.ci = frame.ci;
  qv::ByteReader r(frame.data, frame.len);
  switch (frame.ci) {
    case kMbusCiFixed:
    case kMbusCiFixedMsb:
      out.kind = MbusFrameData::Kind::kFixed;
      if (frame.len < kMbusFixedDataSize) return MbusDataParse::kShortHeader;
      out.id_bcd = r.u32le();
      out.access_number = r.u8();
      out.status = r.u8();
      return MbusDataParse::kOk;
    case kMbusCiVariableLong:
      if (frame.len < kMbusLongHeaderSize) return MbusDataParse::kShortHeader;
      out.id_bcd = r.u32le();
      out.manufacturer = r.u16le();
      out.version = r.u8();
      out.medium = r.u8();
      break;
    case kMbusCiVariableShort:
      if (frame.len < kMbusShortHeaderSize) return MbusDataParse::kShortHeader;
      break;
    case kMbusCiVariableNone:
      return parse_records(r, out);
    default:
      return MbusDataParse::kUnknownCi;
  }
  out.access_number = r.u8();
  out.status = r.u8();
  out.signature = r.u16le();
  return parse_records(r, out);
}

bool mbus_data_record_decode(const MbusDataRecord& rec, std::string& text) {
  const uint8_t coding = rec.dif & 0x0F;
  const uint8_t* p = rec.data.data();
  const std::size_t n = rec.data.size();
  const uint8_t vif = rec.vif & 0x7F;
  if (vif == kVifDate && coding == kInt16 && n == 2) {
    text = date_text(p);
    return true;
  }
  if (vif == kVifDateTime && coding == kInt32 && n == 4) {
    text = date_time_text(p);
    return true;
  }
  switch (coding) {
    case kInt8:
    case kInt16:
    case kInt24:
    case kInt32:
    case kInt48:
    case kInt64:
      if (n != kCodingSize[coding]) return false;
      text = number_text(signed_value(p, n));
      return true;
    case kReal32:
      if (n != 4) return false;
      text = qv::c_format_double(qv::get_f32le(p));
      return true;
    case kBcd2:
    case kBcd4:
    case kBcd6:
    case kBcd8:
    case kBcd12:
      return n == kCodingSize[coding] && bcd_value(p, n, false, text);
    case kVariable:
      return variable_value(rec, text);
    default:  // no data, selection for readout
      return false;
  }
}

const char* mbus_data_record_function(const MbusDataRecord& rec) {
  static const char* const kFunctions[4] = {"Instantaneous value", "Maximum value", "Minimum value",
                                            "Value during error state"};
  return kFunctions[(rec.dif >> 4) & 3];
}

uint64_t mbus_data_record_storage(const MbusDataRecord& rec) {
  uint64_t storage = (rec.dif >> 6) & 1;
  for (uint8_t i = 0; i < rec.dife_count; ++i) storage |= uint64_t{rec.dife[i] & 0x0Fu} << (1 + 4 * i);
  return storage;
}

std::string mbus_data_record_unit(const MbusDataRecord& rec) {
  const unsigned v = rec.vif & 0x7F;
  const int n3 = static_cast<int>(v & 7), n2 = static_cast<int>(v & 3);
  if (v < 0x08) return scaled("Energy", n3 - 3, "Wh");
  if (v < 0x10) return scaled("Energy", n3, "J");
  if (v < 0x18) return scaled("Volume", n3 - 6, "m3");
  if (v < 0x20) return scaled("Mass", n3 - 3, "kg");
  if (v < 0x24) return duration("On time", v);
  if (v < 0x28) return duration("Operating time", v);
  if (v < 0x30) return scaled("Power", n3 - 3, "W");
  if (v < 0x38) return scaled("Power", n3, "J/h");
  if (v < 0x40) return scaled("Volume flow", n3 - 6, "m3/h");
  if (v < 0x48) return scaled("Volume flow", n3 - 7, "m3/min");
  if (v < 0x50) return scaled("Volume flow", n3 - 9, "m3/s");
  if (v < 0x58) return scaled("Mass flow", n3 - 3, "kg/h");
  if (v < 0x5C) return scaled("Flow temperature", n2 - 3, "deg C");
  if (v < 0x60) return scaled("Return temperature", n2 - 3, "deg C");
  if (v < 0x64) return scaled("Temperature difference", n2 - 3, "K");
  if (v < 0x68) return scaled("External temperature", n2 - 3, "deg C");
  if (v < 0x6C) return scaled("Pressure", n2 - 3, "bar");
  switch (v) {
    case kVifDate:
      return "Date";
    case kVifDateTime:
      return "Date and time";
    case 0x6E:
      return "Units for H.C.A.";
    case 0x78:
      return "Fabrication number";
    case 0x79:
      return "Enhanced identification";
    case 0x7A:
      return "Bus address";
    case kVifPlainText:
      return rec.vif_text;
    case kVifExtensionFB:
    case kVifExtensionFD: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "Extension %s, code %02X", v == kVifExtensionFB ? "FB" : "FD",
                    rec.vife_count > 0 ? rec.vife[0] & 0x7Fu : 0u);
      return buf;
    }
    case 0x7E:
      return "Any VIF";
    case 0x7F:
      return "Manufacturer specific";
    default:
      break;
  }
  if (v >= 0x70 && v < 0x74) return duration("Averaging duration", v);
  if (v >= 0x74 && v < 0x78) return duration("Actuality duration", v);
  return "Reserved";
}
