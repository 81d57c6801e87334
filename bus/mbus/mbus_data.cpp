// The application layer of a meter's reply; see mbus_data.h.
#include "bus/mbus/mbus_data.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "foundation/bytes.h"
#include "foundation/c_number.h"

namespace {

// The top bit of a DIF, DIFE, VIF or VIFE says that one more extension byte follows;
// read_extensions keeps reading while the byte it just read has it set.
constexpr uint8_t kExtensionBit = 0x80;
// A filler DIF carries no record: parse_records skips it and reads the next byte as a DIF.
constexpr uint8_t kDifFiller = 0x2F;
// Both manufacturer DIFs end the record list: every byte after them goes to manufacturer_data, and
// only the 0x1F one sets more_records_follow.
constexpr uint8_t kDifManufacturer = 0x0F;
constexpr uint8_t kDifManufacturerMore = 0x1F;
// The VIF constants are compared after masking the extension bit (vif & 0x7F), so 0x6C and 0xEC
// both count as a date VIF.
constexpr uint8_t kVifDate = 0x6C;
constexpr uint8_t kVifDateTime = 0x6D;
constexpr uint8_t kVifPlainText = 0x7C;
constexpr uint8_t kVifManufacturer = 0x7F;
// The true VIF is the first VIFE, from the first or the main extension table.
constexpr uint8_t kVifTableFB = 0xFB;
// The table VIFs are compared against the whole byte, extension bit included, so only 0xFB and
// 0xFD select a table and the true VIF is vife[0].
constexpr uint8_t kVifTableFD = 0xFD;
// Codes of the FD table whose data are a date (/time).
constexpr uint8_t kFdStartOfTariff = 0x30;
// Compared with vife[0] & 0x7F of an FD record in date_type; both codes make the record's data a
// date (/time).
constexpr uint8_t kFdBatteryChange = 0x70;
// Combinable VIFE: the rest of the record is the manufacturer's.
constexpr uint8_t kVifeManufacturer = 0x7F;

// Data field codings (low four bits of the DIF).
enum Coding : uint8_t {
  // No data and the readout selection have no data bytes; mbus_data_record_decode reports "no
  // data" for them.
  kNoData = 0x0,
  kInt8 = 0x1,
  kInt16 = 0x2,
  kInt24 = 0x3,
  kInt32 = 0x4,
  kReal32 = 0x5,
  kInt48 = 0x6,
  // A 64-bit integer is the one size for which signed_value does no sign extension.
  kInt64 = 0x7,
  kReadout = 0x8,
  kBcd2 = 0x9,
  kBcd4 = 0xA,
  kBcd6 = 0xB,
  kBcd8 = 0xC,
  // The only coding whose size is not fixed: parse_record reads an LVAR byte and takes the size
  // from lvar_size.
  kVariable = 0xD,
  kBcd12 = 0xE,
};

// Data bytes of each coding; the variable one is read from its LVAR.
constexpr uint8_t kCodingSize[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, 0, 6, 0};

// date_type accepts only these codings, so a date VIF on BCD or real data is decoded as a plain
// number.
bool is_integer(uint8_t coding) {
  return coding == kInt8 || coding == kInt16 || coding == kInt24 || coding == kInt32 || coding == kInt48 ||
         coding == kInt64;
}

// The length of a variable-length record's data; false for a reserved LVAR.
//   00..BF  text of that many characters
//   C0..CF  positive BCD of LVAR - C0 bytes, D0..DF negative
//   E0..EF  binary number of LVAR - E0 bytes
//   F0..F4  binary number of 4 x (LVAR - EC) bytes
//   F5, F6  binary number of 48 and 64 bytes
bool lvar_size(uint8_t lvar, std::size_t& size) {
  // Below C0 the LVAR is the size itself: 0x05 gives 5 characters, 0x00 an empty text.
  if (lvar < 0xC0) {
    size = lvar;
  } else if (lvar < 0xE0) {
    // The BCD ranges take the low nibble: 0xC3 and 0xD3 both give 3 bytes, the sign comes from the
    // range in variable_value.
    size = lvar & 0x0Fu;
  } else if (lvar < 0xF0) {
    size = lvar - 0xE0u;
  } else if (lvar <= 0xF4) {
    // 0xF0 gives 4 x (0xF0 - 0xEC) = 16 bytes, 0xF4 gives 32.
    size = 4u * (lvar - 0xECu);
  } else if (lvar == 0xF5) {
    size = 48;
  } else if (lvar == 0xF6) {
    size = 64;
  } else {
    // F7..FF are reserved; parse_record then returns kBadVariableLength without reading any data.
    return false;
  }
  return true;
}

// Reads an extension chain while the byte before had its extension bit
// set. The first kMbusMaxExtensions are kept; more are read over and
// flagged. False when the data end inside the chain.
bool read_extensions(qv::ByteReader& r, bool more, uint8_t (&out)[kMbusMaxExtensions], uint8_t& count, bool& too_many) {
  // `count` is not reset here, so a record must start with zero counts; `too_many` is shared by
  // the DIFE and the VIFE chains, so either chain can set it.
  while (more) {
    const uint8_t b = r.u8();
    // The reader's ok() is false once a read ran past the end; the caller then reports the record
    // truncated.
    if (!r.ok()) return false;
    if (count < kMbusMaxExtensions) {
      out[count++] = b;
    } else {
      too_many = true;
    }
    // A byte without the extension bit ends the chain but is kept as the last extension.
    more = (b & kExtensionBit) != 0;
  }
  return true;
}

// Reads in wire order: DIFEs, VIF, plain-text unit, VIFEs, LVAR, data. Every fault but
// kTooManyExtensions leaves the record half read.
MbusDataParse parse_record(qv::ByteReader& r, uint8_t dif, MbusDataRecord& rec) {
  bool too_many = false;
  rec.dif = dif;
  if (!read_extensions(r, (dif & kExtensionBit) != 0, rec.dife, rec.dife_count, too_many)) {
    return MbusDataParse::kTruncatedRecord;
  }
  rec.vif = r.u8();
  if (!r.ok()) return MbusDataParse::kTruncatedRecord;
  // Masked, so a plain-text VIF with its extension bit set also takes the text; its VIFEs are read
  // only after the text.
  if ((rec.vif & 0x7F) == kVifPlainText) {
    // The unit as text right after the VIF: a length byte, then the
    // characters, last one first; its VIFEs come after the text.
    const uint8_t n = r.u8();
    // A length byte of zero gives an empty unit text; a length past the end fails the ok() check
    // below.
    const uint8_t* text = r.bytes(n);
    if (!r.ok()) return MbusDataParse::kTruncatedRecord;
    // Stored as sent, then turned round so that vif_text reads first character first.
    rec.vif_text.assign(text, text + n);
    rec.vif_text.assign(rec.vif_text.rbegin(), rec.vif_text.rend());
  }
  if (!read_extensions(r, (rec.vif & kExtensionBit) != 0, rec.vife, rec.vife_count, too_many)) {
    return MbusDataParse::kTruncatedRecord;
  }
  // The fixed size of the coding; for the variable coding it is replaced from the LVAR below.
  std::size_t size = kCodingSize[dif & 0x0F];
  if ((dif & 0x0F) == kVariable) {
    rec.lvar = r.u8();
    if (!r.ok()) return MbusDataParse::kTruncatedRecord;
    if (!lvar_size(rec.lvar, size)) return MbusDataParse::kBadVariableLength;
  }
  // A size of zero (no data, readout) reads nothing and leaves data empty.
  const uint8_t* p = r.bytes(size);
  if (!r.ok()) return MbusDataParse::kTruncatedRecord;
  rec.data.assign(p, p + size);
  // Too many extensions still leaves every byte of the record read, so parse_records can go on
  // with the next DIF.
  return too_many ? MbusDataParse::kTooManyExtensions : MbusDataParse::kOk;
}

// Every record is pushed, faulty ones too, with its fault; the result is the first fault met, or
// kOk when there was none or no record at all.
MbusDataParse parse_records(qv::ByteReader& r, MbusFrameData& out) {
  MbusDataParse first = MbusDataParse::kOk;
  while (!r.done()) {
    const uint8_t dif = r.u8();
    // done() is checked before each DIF, so a filler at the very end ends the loop cleanly.
    if (dif == kDifFiller) continue;
    // Tested before the reserved-DIF case, which the low nibble 0x0F of both manufacturer DIFs and
    // the filler would also match.
    if (dif == kDifManufacturer || dif == kDifManufacturerMore) {
      out.more_records_follow = dif == kDifManufacturerMore;
      while (!r.done()) out.manufacturer_data.push_back(r.u8());
      return first;
    }
    MbusDataRecord rec;
    // Any other DIF with low nibble F: the record holds only the DIF, nothing more is read, and
    // the fault below ends the parse.
    if ((dif & 0x0F) == 0x0F) {
      rec.dif = dif;
      rec.fault = MbusDataParse::kReservedDif;
    } else {
      rec.fault = parse_record(r, dif, rec);
    }
    const MbusDataParse fault = rec.fault;
    out.records.push_back(std::move(rec));
    if (fault == MbusDataParse::kOk) continue;
    // Keeps the earliest fault: an over-long record then a truncated one returns
    // kTooManyExtensions, though parsing stopped at the truncated one.
    if (first == MbusDataParse::kOk) first = fault;
    // Only a record whose bytes were all read tells where the next begins.
    if (fault != MbusDataParse::kTooManyExtensions) return first;
  }
  return first;
}

// ------------------------------------------------------------ values

// A BCD number of `size` bytes, least significant byte first, as its
// digits; a top digit F makes it negative. False for another digit above 9.
bool bcd_text(const uint8_t* p, std::size_t size, bool negative, std::string& text) {
  // Digits are built most significant first: bytes {0x34, 0x12} give "1234", and leading zeros are
  // skipped, so {0x05, 0x00} gives "5".
  std::string digits;
  // Counts i from size - 1 down to 0; a size of zero runs no loop and the text is "0".
  for (std::size_t i = size; i-- > 0;) {
    for (int shift = 4; shift >= 0; shift -= 4) {
      const unsigned digit = (p[i] >> shift) & 0x0Fu;
      // Only the top nibble of the last byte may be F: {0x01, 0xF0} gives "-1".
      if (i == size - 1 && shift == 4 && digit == 0x0F) {
        negative = true;
        continue;
      }
      // An F anywhere else is a digit above 9 and fails as well.
      if (digit > 9) return false;
      if (digits.empty() && digit == 0) continue;
      digits += static_cast<char>('0' + digit);
    }
  }
  // All digits zero give "0" without a sign, even when negative is set.
  if (digits.empty()) {
    text = "0";
  } else {
    text = negative ? "-" + digits : digits;
  }
  return true;
}

// A little-endian two's-complement integer of 1..8 bytes.
int64_t signed_value(const uint8_t* p, std::size_t size) {
  uint64_t v = 0;
  // Little endian: the last byte goes in first and ends up highest.
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | p[i];
  // Sign extension from the top byte: {0xFE, 0xFF} is 0xFFFE, then ORed with ones above bit 15,
  // giving -2. Eight bytes already fill the value, and a shift by 64 is not allowed. Needs size of
  // at least 1.
  if (size < 8 && (p[size - 1] & 0x80) != 0) v |= ~uint64_t{0} << (8 * size);
  return static_cast<int64_t>(v);
}

std::string number_text(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

// Dates and times by their data types.
enum class DateType : uint8_t { kNone, kG, kF, kI, kJ };

// The masks leave some bits free: 0x42 matches 0x42, 0x43, 0x46, 0x47, 0x4A, 0x4B, 0x4E, 0x4F, and
// 0x6A matches 0x6A, 0x6B, 0x6E, 0x6F, the same codes combinable_text calls dates.
bool is_date_vife(unsigned code) {
  return code == 0x39               // start date (/time) of
         || (code & 0xF2) == 0x42   // date (/time) of begin / end of a limit exceed
         || (code & 0xFA) == 0x6A;  // date (/time) of first / last begin / end
}

// Where the combinable VIFEs of a record begin: after the true VIF of an
// extension table; none after a manufacturer-specific VIF.
std::size_t first_combinable(const MbusDataRecord& rec) {
  // A manufacturer VIF (0x7F or 0xFF) returns vife_count, so loops over combinable VIFEs run zero
  // times.
  if ((rec.vif & 0x7F) == kVifManufacturer) return rec.vife_count;
  // In a table record vife[0] is the true VIF, so the combinable ones start at index 1.
  return rec.vif == kVifTableFB || rec.vif == kVifTableFD ? 1 : 0;
}

// Decides by VIF and data size: VIF 0x6D with 4 data bytes is type F, with 3 bytes type J; a "date
// of" VIFE never gives J. A size that fits no type gives kNone and the data decode as a number.
DateType date_type(const MbusDataRecord& rec) {
  const uint8_t coding = rec.dif & 0x0F;
  if (!is_integer(coding)) return DateType::kNone;
  const std::size_t n = rec.data.size();
  const unsigned vif = rec.vif & 0x7Fu;
  if (vif == kVifDate) return n == 2 ? DateType::kG : DateType::kNone;
  if (vif == kVifDateTime) {
    if (n == 3) return DateType::kJ;
    if (n == 4) return DateType::kF;
    return n == 6 ? DateType::kI : DateType::kNone;
  }
  bool date_of = false;
  // Only the true VIF of the FD table is checked for the two date codes; other tables give nothing
  // here.
  if (rec.vif == kVifTableFD && rec.vife_count > 0) {
    const unsigned code = rec.vife[0] & 0x7Fu;
    date_of = code == kFdStartOfTariff || code == kFdBatteryChange;
  }
  for (std::size_t i = first_combinable(rec); i < rec.vife_count && !date_of; ++i) {
    const unsigned code = rec.vife[i] & 0x7Fu;
    // VIFEs after a manufacturer VIFE are not read as dates.
    if (code == kVifeManufacturer) break;
    date_of = is_date_vife(code);
  }
  if (!date_of) return DateType::kNone;
  if (n == 2) return DateType::kG;
  if (n == 4) return DateType::kF;
  return n == 6 ? DateType::kI : DateType::kNone;
}

int year_of(unsigned low3, unsigned high4) {
  // Seven year bits, values 0..80 counting from 2000 and 81..127 from 1900.
  const unsigned y = low3 | (high4 << 3);
  return static_cast<int>(y < 81 ? 2000 + y : 1900 + y);
}

// Type G: day in byte 0 bits 0-4, month in byte 1 bits 0-3, the year's
// low three bits in byte 0 bits 5-7 and its high four in byte 1 bits 4-7.
// Type F: minute (byte 0 bits 0-5) and hour (byte 1 bits 0-4) before such
// a date. Type I: second (byte 0 bits 0-5) before type F's minute and hour,
// the day of week in byte 2 bits 5-7 and the week in byte 5 (not shown).
// Type J: second, minute, hour, one byte each (bits 0-5, 0-5, 0-4).
std::string date_text(DateType type, const uint8_t* p) {
  // The caller has checked the size through date_type, so every byte read here is within the data.
  char buf[32];
  switch (type) {
    case DateType::kG:
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year_of(p[0] >> 5, p[1] >> 4), p[1] & 0x0Fu, p[0] & 0x1Fu);
      break;
    case DateType::kF:
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u", year_of(p[2] >> 5, p[3] >> 4), p[3] & 0x0Fu,
                    p[2] & 0x1Fu, p[1] & 0x1Fu, p[0] & 0x3Fu);
      break;
    case DateType::kI:
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", year_of(p[3] >> 5, p[4] >> 4), p[4] & 0x0Fu,
                    p[3] & 0x1Fu, p[2] & 0x1Fu, p[1] & 0x3Fu, p[0] & 0x3Fu);
      break;
    case DateType::kJ:
      std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", p[2] & 0x1Fu, p[1] & 0x3Fu, p[0] & 0x3Fu);
      break;
    case DateType::kNone:
      // kNone gives an empty string.
      buf[0] = '\0';
      break;
  }
  return buf;
}

// ------------------------------------------------------------ units

std::string scaled(const char* quantity, int exponent, const char* unit) {
  char buf[80];
  // For example primary VIF 0x13 gives "Volume (10^-3 m3)".
  std::snprintf(buf, sizeof buf, "%s (10^%d %s)", quantity, exponent, unit);
  return buf;
}

// The duration units of the two low bits: s, min, h, d.
std::string duration(const char* quantity, unsigned code) {
  static const char* const kUnits[4] = {"s", "min", "h", "d"};
  // Only the two low bits choose the unit: VIF 0x22 gives "On time (h)".
  return std::string(quantity) + " (" + kUnits[code & 3] + ")";
}

// The longer ones: h, d, months, years.
std::string long_duration(const char* quantity, unsigned code) {
  static const char* const kUnits[4] = {"h", "d", "months", "years"};
  return std::string(quantity) + " (" + kUnits[code & 3] + ")";
}

std::string primary_unit(const MbusDataRecord& rec) {
  const unsigned v = rec.vif & 0x7Fu;
  // Ranges of eight codes take their exponent from the low three bits, ranges of four from the low
  // two: VIF 0x5A is flow temperature with 2 - 3, so 10^-1 deg C.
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
  if (v >= 0x70 && v < 0x74) return duration("Averaging duration", v);
  if (v >= 0x74 && v < 0x78) return duration("Actuality duration", v);
  // Left are 0x68..0x6F and 0x78..0x7F; codes not named below, such as 0x6F, 0x7B and 0x7D, are
  // reserved.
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
      // The plain-text unit read in parse_record, already in reading order.
      return rec.vif_text;
    case 0x7E:
      return "Any VIF";
    case kVifManufacturer:
      return "Manufacturer specific";
    default:
      return "Reserved";
  }
}

// The first extension table (true VIF after FB), in the primary table's
// base units: MWh as 10^6 Wh, GJ as 10^9 J, t as 10^3 kg.
std::string fb_unit(unsigned c) {
  // Pairs of codes take the exponent from bit 0: code 0x01 gives Energy 10^(1 + 5) Wh.
  const int n1 = static_cast<int>(c & 1), n2 = static_cast<int>(c & 3), n3 = static_cast<int>(c & 7);
  if (c < 0x02) return scaled("Energy", n1 + 5, "Wh");
  if (c >= 0x08 && c < 0x0A) return scaled("Energy", n1 + 8, "J");
  if (c >= 0x10 && c < 0x12) return scaled("Volume", n1 + 2, "m3");
  if (c >= 0x18 && c < 0x1A) return scaled("Mass", n1 + 5, "kg");
  if (c >= 0x28 && c < 0x2A) return scaled("Power", n1 + 5, "W");
  if (c >= 0x30 && c < 0x32) return scaled("Power", n1 + 8, "J/h");
  if (c >= 0x58 && c < 0x5C) return scaled("Flow temperature", n2 - 3, "deg F");
  if (c >= 0x5C && c < 0x60) return scaled("Return temperature", n2 - 3, "deg F");
  if (c >= 0x60 && c < 0x64) return scaled("Temperature difference", n2 - 3, "deg F");
  if (c >= 0x64 && c < 0x68) return scaled("External temperature", n2 - 3, "deg F");
  if (c >= 0x70 && c < 0x74) return scaled("Cold / warm temperature limit", n2 - 3, "deg F");
  if (c >= 0x74 && c < 0x78) return scaled("Cold / warm temperature limit", n2 - 3, "deg C");
  // Everything from 0x78 up is this quantity, so the switch only has the volume codes 0x21..0x26
  // left to name.
  if (c >= 0x78) return scaled("Cumulative count max power", n3 - 3, "W");
  switch (c) {
    case 0x21:
      return "Volume (0.1 ft3)";
    case 0x22:
      return "Volume (0.1 US gal)";
    case 0x23:
      return "Volume (US gal)";
    case 0x24:
      return "Volume flow (0.001 US gal/min)";
    case 0x25:
      return "Volume flow (US gal/min)";
    case 0x26:
      return "Volume flow (US gal/h)";
    default:
      return "Reserved";
  }
}

// The main extension table (true VIF after FD).
std::string fd_unit(unsigned c) {
  // clang-format off
  static const char* const kNames[0x20] = {
      nullptr,         nullptr,          nullptr,           nullptr,
      nullptr,         nullptr,          nullptr,           nullptr,
      "Access number", "Medium",         "Manufacturer",    "Parameter set identification",
      "Model / version", "Hardware version", "Firmware version", "Software version",
      "Customer location", "Customer",   "Access code user", "Access code operator",
      "Access code system operator", "Access code developer", "Password", "Error flags",
      "Error mask",    nullptr,          "Digital output",  "Digital input",
      "Baud rate",     "Response delay time (bit times)", "Retry", nullptr,
  };
  // clang-format on
  const int n2 = static_cast<int>(c & 3), n4 = static_cast<int>(c & 0x0F);
  // Code 0x02 gives Credit with exponent 2 - 3, so 10^-1 currency units.
  if (c < 0x04) return scaled("Credit", n2 - 3, "currency units");
  if (c < 0x08) return scaled("Debit", n2 - 3, "currency units");
  // Codes 0x08..0x1F come from the table; a null entry there is reserved.
  if (c < 0x20) return kNames[c] ? kNames[c] : "Reserved";
  if (c >= 0x24 && c < 0x28) return duration("Storage interval", c);
  if (c >= 0x2C && c < 0x30) return duration("Duration since last readout", c);
  if (c >= 0x31 && c < 0x34) return duration("Duration of tariff", c);
  if (c >= 0x34 && c < 0x38) return duration("Period of tariff", c);
  // The exponent comes from the low nibble: 0x47 is 7 - 9, so 10^-2 V, and 0x5C is 10^0 A.
  if (c >= 0x40 && c < 0x50) return scaled("Voltage", n4 - 9, "V");
  if (c >= 0x50 && c < 0x60) return scaled("Current", n4 - 12, "A");
  if (c >= 0x68 && c < 0x6C) return long_duration("Duration since last cumulation", c);
  if (c >= 0x6C && c < 0x70) return long_duration("Operating time battery", c);
  switch (c) {
    case 0x20:
      return "First storage number for cyclic storage";
    case 0x21:
      return "Last storage number for cyclic storage";
    case 0x22:
      return "Size of storage block";
    case 0x28:
      return "Storage interval (months)";
    case 0x29:
      return "Storage interval (years)";
    case kFdStartOfTariff:
      return "Start of tariff";
    case 0x38:
      return "Period of tariff (months)";
    case 0x39:
      return "Period of tariff (years)";
    case 0x3A:
      return "Dimensionless";
    case 0x60:
      return "Reset counter";
    case 0x61:
      return "Cumulation counter";
    case 0x62:
      return "Control signal";
    case 0x63:
      return "Day of week";
    case 0x64:
      return "Week number";
    case 0x65:
      return "Time point of day change";
    case 0x66:
      return "State of parameter activation";
    case 0x67:
      return "Special supplier information";
    case kFdBatteryChange:
      return "Date and time of battery change";
    case 0x71:
      return "RF level (dBm)";
    case 0x72:
      return "Daylight saving";
    case 0x73:
      return "Listening window management";
    case 0x74:
      return "Remaining battery life time (days)";
    case 0x75:
      return "Number of times the meter was stopped";
    case 0x76:
      return "Manufacturer protocol data";
    default:
      return "Reserved";
  }
}

// A combinable (orthogonal) VIFE: what it adds to the quantity.
std::string combinable_text(unsigned c) {
  // clang-format off
  static const char* const kPer[0x1D] = {
      "per second",        "per minute",          "per hour",          "per day",
      "per week",          "per month",           "per year",          "per revolution / measurement",
      nullptr,             nullptr,               nullptr,             nullptr,
      "per litre",         "per m3",              "per kg",            "per K",
      "per kWh",           "per GJ",              "per kW",            "per K*l",
      "per V",             "per A",               "multiplied by s",   "multiplied by s/V",
      "multiplied by s/A", "start date (/time) of", "uncorrected unit", "accumulation only if positive",
      "accumulation of abs value only if negative",
  };
  // clang-format on
  static const char* const kUnits[4] = {"s", "min", "h", "d"};
  // Bit 2 chooses first or last and bit 3 lower or upper, for the limit and duration codes below.
  const char* const first_last = (c & 0x04) ? "last" : "first";
  const char* const lower_upper = (c & 0x08) ? "upper" : "lower";
  char buf[80];
  // Codes below 0x20 are error codes, shown by their number.
  if (c < 0x20) {
    std::snprintf(buf, sizeof buf, "error %02X", c);
  } else if (c >= 0x28 && c < 0x2C) {
    std::snprintf(buf, sizeof buf, "increment per %s pulse on channel %u", c < 0x2A ? "input" : "output", c & 1);
  } else if (c < 0x3D) {
    // 0x20..0x3C index the table from 0x20; 0x3D..0x3F fall through to reserved.
    return kPer[c - 0x20];
  } else if (c == 0x40 || c == 0x48) {
    std::snprintf(buf, sizeof buf, "%s limit value", lower_upper);
  } else if (c == 0x41 || c == 0x49) {
    std::snprintf(buf, sizeof buf, "number of exceeds of %s limit", lower_upper);
  } else if ((c & 0xF2) == 0x42) {
    // For example 0x4E: bit 0 clear gives begin, bit 2 last, bit 3 upper.
    std::snprintf(buf, sizeof buf, "date (/time) of %s of %s %s limit exceed", (c & 1) ? "end" : "begin", first_last,
                  lower_upper);
  } else if (c >= 0x50 && c < 0x60) {
    std::snprintf(buf, sizeof buf, "duration of %s %s limit exceed (%s)", first_last, lower_upper, kUnits[c & 3]);
  } else if (c >= 0x60 && c < 0x68) {
    std::snprintf(buf, sizeof buf, "duration of %s (%s)", first_last, kUnits[c & 3]);
  } else if ((c & 0xFA) == 0x6A) {
    std::snprintf(buf, sizeof buf, "date (/time) of %s %s", first_last, (c & 1) ? "end" : "begin");
  } else if (c >= 0x70 && c < 0x78) {
    // 0x73 gives "correction factor 10^-3".
    std::snprintf(buf, sizeof buf, "correction factor 10^%d", static_cast<int>(c & 7) - 6);
  } else if (c >= 0x78 && c < 0x7C) {
    std::snprintf(buf, sizeof buf, "correction offset 10^%d", static_cast<int>(c & 3) - 3);
  } else if (c == 0x7D) {
    return "correction factor 10^3";
  } else if (c == 0x7E) {
    return "future value";
  } else if (c == kVifeManufacturer) {
    return "manufacturer specific";
  } else {
    std::snprintf(buf, sizeof buf, "reserved VIFE %02X", c);
  }
  return buf;
}

std::size_t dife_count(const MbusDataRecord& rec) {
  // Never more than the array holds, whatever dife_count says.
  return rec.dife_count < kMbusMaxExtensions ? rec.dife_count : kMbusMaxExtensions;
}

bool variable_value(const MbusDataRecord& rec, std::string& text, const char*& why) {
  const uint8_t* p = rec.data.data();
  const std::size_t n = rec.data.size();
  // Text was sent last character first; reversed here to reading order.
  if (rec.lvar < 0xC0) {
    text.assign(rec.data.rbegin(), rec.data.rend());  // sent last character first
    return true;
  }
  if (rec.lvar < 0xE0) {
    if (n == 0) {
      why = "BCD of no digits";
      return false;
    }
    // LVAR D0..DF marks a negative number; a top F nibble also makes it negative.
    if (!bcd_text(p, n, rec.lvar >= 0xD0, text)) {
      why = "BCD digit above 9";
      return false;
    }
    return true;
  }
  // Binary numbers are read unsigned and fit only up to 8 bytes, so F0..F6 sizes (16 bytes or
  // more) always fail.
  if (n == 0 || n > 8) {
    why = n == 0 ? "binary number of no bytes" : "binary number of more than 8 bytes";
    return false;
  }
  uint64_t v = 0;
  // Little endian: LVAR 0xE2 with {0x34, 0x12} gives 4660.
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  text = buf;
  return true;
}

}  // namespace

const char* mbus_data_parse_text(MbusDataParse result) {
  switch (result) {
    case MbusDataParse::kOk:
      return "ok";
    case MbusDataParse::kNotLongFrame:
      return "not a long frame";
    case MbusDataParse::kUnknownCi:
      return "unknown CI field";
    case MbusDataParse::kShortHeader:
      return "data header cut short";
    case MbusDataParse::kTruncatedRecord:
      return "runs past the end of the data";
    case MbusDataParse::kTooManyExtensions:
      return "more than 10 DIFEs or VIFEs";
    case MbusDataParse::kBadVariableLength:
      return "reserved LVAR";
    case MbusDataParse::kReservedDif:
      return "reserved DIF";
  }
  return "?";
}

// These three results come before any record is read, so records is empty; a fixed frame gives kOk
// with no records as well.
bool mbus_data_parse_has_records(MbusDataParse result) {
  return result != MbusDataParse::kNotLongFrame && result != MbusDataParse::kUnknownCi &&
         result != MbusDataParse::kShortHeader;
}

MbusDataParse mbus_frame_data_parse(const MbusMessage& frame, MbusFrameData& out) {
  // Cleared first, so on every early return out holds defaults, apart from ci once the frame is
  // long.
  out = MbusFrameData{};
  if (frame.start != kMbusLongStart) return MbusDataParse::kNotLongFrame;
  out.ci = frame.ci;
  qv::ByteReader r(frame.data, frame.len);
  switch (frame.ci) {
    case kMbusCiFixed:
    case kMbusCiFixedMsb:
      out.kind = MbusFrameData::Kind::kFixed;
      // Each header size is checked against len before its fields are read, so these reads stay
      // inside the data.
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
      // No header at all: records start with the first data byte.
      return parse_records(r, out);
    default:
      return MbusDataParse::kUnknownCi;
  }
  // The tail shared by the long and the short header.
  out.access_number = r.u8();
  out.status = r.u8();
  out.signature = r.u16le();
  return parse_records(r, out);
}

bool mbus_data_record_decode(const MbusDataRecord& rec, std::string& text, const char** why_out) {
  const char* why = nullptr;
  const uint8_t coding = rec.dif & 0x0F;
  const uint8_t* p = rec.data.data();
  const std::size_t n = rec.data.size();
  bool ok = false;
  // Only a record parsed without fault is looked at for a date.
  const DateType date = rec.fault == MbusDataParse::kOk ? date_type(rec) : DateType::kNone;
  if (rec.fault != MbusDataParse::kOk) {
    why = mbus_data_parse_text(rec.fault);
  } else if (date != DateType::kNone) {
    text = date_text(date, p);
    ok = true;
  } else {
    switch (coding) {
      case kInt8:
      case kInt16:
      case kInt24:
      case kInt32:
      case kInt48:
      case kInt64:
        ok = n == kCodingSize[coding];
        if (ok) text = number_text(signed_value(p, n));
        break;
      case kReal32: {
        // Any size but 4 gives NaN, which the finite test then rejects.
        const float f = n == 4 ? qv::get_f32le(p) : NAN;
        ok = std::isfinite(f);
        if (ok) text = qv::c_format_double(f);
        // Set on success too; only passed out when ok is false.
        why = "not a finite real";
        break;
      }
      case kBcd2:
      case kBcd4:
      case kBcd6:
      case kBcd8:
      case kBcd12:
        // The sign flag starts false, but a top F nibble still makes the number negative.
        ok = n == kCodingSize[coding] && bcd_text(p, n, false, text);
        why = "BCD digit above 9";
        break;
      case kVariable:
        ok = variable_value(rec, text, why);
        break;
      default:  // no data, selection for readout
        why = "no data";
        break;
    }
  }
  // On success *why_out is left as the caller had it.
  if (!ok && why_out) *why_out = why;
  return ok;
}

const char* mbus_data_record_function(const MbusDataRecord& rec) {
  static const char* const kFunctions[4] = {"Instantaneous value", "Maximum value", "Minimum value",
                                            "Value during error state"};
  // Bits 4 and 5 of the DIF.
  return kFunctions[(rec.dif >> 4) & 3];
}

uint64_t mbus_data_record_storage(const MbusDataRecord& rec) {
  uint64_t storage = (rec.dif >> 6) & 1;
  // Bit 6 of the DIF is storage bit 0, then four bits from each DIFE: DIF 0x40 with DIFE 0x03
  // gives 1 | 3 << 1 = 7.
  for (std::size_t i = 0; i < dife_count(rec); ++i) storage |= uint64_t{rec.dife[i] & 0x0Fu} << (1 + 4 * i);
  return storage;
}

uint32_t mbus_data_record_tariff(const MbusDataRecord& rec) {
  uint32_t tariff = 0;
  // Two bits (4 and 5) from each DIFE: a single DIFE 0x10 gives tariff 1.
  for (std::size_t i = 0; i < dife_count(rec); ++i) tariff |= uint32_t{(rec.dife[i] >> 4) & 3u} << (2 * i);
  return tariff;
}

uint32_t mbus_data_record_subunit(const MbusDataRecord& rec) {
  uint32_t subunit = 0;
  // Bit 6 of each DIFE, one bit per DIFE.
  for (std::size_t i = 0; i < dife_count(rec); ++i) subunit |= uint32_t{(rec.dife[i] >> 6) & 1u} << i;
  return subunit;
}

std::string mbus_data_record_unit(const MbusDataRecord& rec) {
  std::string unit;
  if (rec.vif == kVifTableFB || rec.vif == kVifTableFD) {
    // A table VIF with no VIFE has no true VIF to name.
    if (rec.vife_count == 0) return "Reserved";
    const unsigned code = rec.vife[0] & 0x7Fu;
    unit = rec.vif == kVifTableFB ? fb_unit(code) : fd_unit(code);
  } else {
    unit = primary_unit(rec);
  }
  // Combinable VIFEs are appended after the base unit: VIF 0x93 with VIFE 0x3B gives "Volume
  // (10^-3 m3), accumulation only if positive".
  for (std::size_t i = first_combinable(rec); i < rec.vife_count; ++i) {
    const unsigned code = rec.vife[i] & 0x7Fu;
    unit += ", " + combinable_text(code);
    // The manufacturer VIFE itself is still named before the loop stops.
    if (code == kVifeManufacturer) break;  // the rest is the manufacturer's
  }
  return unit;
}
