// The application layer of a meter's reply (EN 13757-3) as pure functions,
// written from the standard's layout: the CI field, the data header and the
// list of variable data records (DIF, DIFE, VIF, VIFE, data), and the value
// text of a record, which the M-Bus daemon reads as a number.
//
//   mbus_frame_data_parse     the records of a parsed long frame
//   mbus_data_record_decode   the value text of one record
//   mbus_data_record_unit     what the VIF and its VIFEs say (for the trace)
//   mbus_data_record_function what the DIF's function field says
//
// A record is DIF [DIFE...] VIF [VIFE...] data, with two exceptions to that
// order: a plain-text VIF (7C/FC) is followed by its length byte and its
// characters, and only then by its VIFEs; a variable-length record (data
// field D) has its length byte (LVAR) in front of its data.
//
// The value text is the value the record carries, not scaled by its VIF:
// an energy record of VIF 0x04 (10 Wh) holding 1234 reads "1234"; the unit
// text tells the scale. Integers and BCD numbers read as decimal numbers
// ("-12" for a negative BCD), reals as "%f", text (a variable-length record
// with LVAR below 0xC0) as its characters in reading order. Dates and times
// read as "YYYY-MM-DD" (type G), "YYYY-MM-DD hh:mm" (type F),
// "YYYY-MM-DD hh:mm:ss" (type I) and "hh:mm:ss" (type J): VIF 0x6C on
// 2 bytes, VIF 0x6D on 3, 4 or 6 bytes, and records whose VIFE (or whose
// true VIF of the FD table) says "date (/time) of" on 2, 4 or 6 bytes.
//
// A record that cannot be read costs that record only: it keeps its place
// in the list (so record numbers stay what the meter means) and carries its
// fault. Where its length is known (too many extensions) the list goes on
// after it; where it is not (data past the end, a reserved LVAR or DIF) the
// list ends with it, since nothing tells where a next record would start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/mbus/mbus_frame.h"

// CI fields of a meter's reply.
inline constexpr uint8_t kMbusCiVariableLong = 0x72;   // 12-byte data header
inline constexpr uint8_t kMbusCiVariableNone = 0x78;   // no data header
inline constexpr uint8_t kMbusCiVariableShort = 0x7A;  // 4-byte data header
inline constexpr uint8_t kMbusCiFixed = 0x73;
inline constexpr uint8_t kMbusCiFixedMsb = 0x77;
inline constexpr std::size_t kMbusLongHeaderSize = 12;
inline constexpr std::size_t kMbusShortHeaderSize = 4;
inline constexpr std::size_t kMbusFixedDataSize = 16;
// A record carries at most this many DIFEs and VIFEs each.
inline constexpr std::size_t kMbusMaxExtensions = 10;

// Why a reply's application data, or one record of it, were refused.
enum class MbusDataParse : uint8_t {
  kOk,
  // The frame as a whole: no records at all.
  kNotLongFrame,  // an acknowledgement or a short frame carries no data
  kUnknownCi,     // not a reply we can read
  kShortHeader,   // fewer bytes than the data header
  // One record: that record is lost.
  kTruncatedRecord,    // a record runs past the end of the data
  kTooManyExtensions,  // more than 10 DIFEs or VIFEs (the list goes on)
  kBadVariableLength,  // an LVAR of a reserved value (F7 and above)
  kReservedDif,        // a special function DIF the standard reserves
};

// "ok", "runs past the end of the data", ... for log lines.
const char* mbus_data_parse_text(MbusDataParse result);

struct MbusDataRecord {
  uint8_t dif = 0;
  uint8_t dife[kMbusMaxExtensions] = {};
  uint8_t dife_count = 0;
  uint8_t vif = 0;
  uint8_t vife[kMbusMaxExtensions] = {};
  uint8_t vife_count = 0;
  std::string vif_text;  // the unit of a plain-text VIF (7C/FC), in reading order
  uint8_t lvar = 0;      // the length byte of a variable-length record
  std::vector<uint8_t> data;
  MbusDataParse fault = MbusDataParse::kOk;  // kOk, or why the record cannot be read
};

struct MbusFrameData {
  enum class Kind : uint8_t { kVariable, kFixed };
  Kind kind = Kind::kVariable;
  uint8_t ci = 0;
  // The data header (the long one; the short one has only the last four).
  uint32_t id_bcd = 0;
  uint16_t manufacturer = 0;
  uint8_t version = 0;
  uint8_t medium = 0;
  uint8_t access_number = 0;
  uint8_t status = 0;
  uint16_t signature = 0;
  // Manufacturer-specific data after DIF 0F/1F; 1F: more records follow in
  // the meter's next reply.
  bool more_records_follow = false;
  std::vector<uint8_t> manufacturer_data;
  std::vector<MbusDataRecord> records;  // none for a fixed-data reply
};

// The application data of a frame that mbus_parse accepted. Returns the
// first fault found: a fault of the frame leaves no records; a fault of a
// record leaves every record that could be found in `records`, the faulty
// ones marked.
MbusDataParse mbus_frame_data_parse(const MbusMessage& frame, MbusFrameData& out);
// True when the result still gives records (kOk or a record's fault).
bool mbus_data_parse_has_records(MbusDataParse result);

// The value text of a record; false when it has none, and then `why` (when
// given) names the reason ("no data", "BCD digit above 9", ...).
bool mbus_data_record_decode(const MbusDataRecord& record, std::string& text, const char** why = nullptr);
// "Energy (10^1 Wh)", "Volume (10^-3 m3), per hour", "Date", ... or the
// plain text.
std::string mbus_data_record_unit(const MbusDataRecord& record);
// "Instantaneous value", "Maximum value", "Minimum value" or
// "Value during error state".
const char* mbus_data_record_function(const MbusDataRecord& record);
// The storage number (DIF bit 6 and 4 bits of each DIFE), the tariff
// (2 bits of each DIFE) and the subunit (1 bit of each DIFE).
uint64_t mbus_data_record_storage(const MbusDataRecord& record);
uint32_t mbus_data_record_tariff(const MbusDataRecord& record);
uint32_t mbus_data_record_subunit(const MbusDataRecord& record);
