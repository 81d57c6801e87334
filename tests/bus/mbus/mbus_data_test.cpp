// The application layer of a meter's reply: the records of heat, water,
// electricity and gas meters with fixed-length, variable-length and date
// records, their value texts, a fixed-data reply, and the refusals of
// malformed data.
//
// The frames are built here from the layout of EN 13757-3: a long frame
// RSP_UD (C = 08) with CI 72 and its 12-byte data header (identification
// number in BCD, manufacturer, version, medium, access number, status,
// signature), then data records of DIF [DIFE...] VIF [VIFE...] data with the
// data field codings of the DIF table (int, real, BCD, variable length) and
// the VIF codes of the primary and FD tables; dates are type G (VIF 6C,
// 2 bytes) and date-times type F (VIF 6D, 4 bytes). The meter values are
// our own.
#include "bus/mbus/mbus_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/c_number.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMediumElectricity = 0x02;
constexpr uint8_t kMediumGas = 0x03;
constexpr uint8_t kMediumHeat = 0x04;
constexpr uint8_t kMediumWater = 0x07;

// The 12-byte data header of CI 72: id 12345678 (BCD), manufacturer, version
// 1, the medium, access number 0x2A, status 0, signature 0.
Bytes Header(uint8_t medium) { return {0x78, 0x56, 0x34, 0x12, 0x24, 0x40, 0x01, medium, 0x2A, 0x00, 0x00, 0x00}; }

// 2024-05-31 as type G; 2024-05-31 13:45 as type F; 2023-12-31; 2019-01-01.
const Bytes kDate{0x1F, 0x35};
const Bytes kDateTime{0x2D, 0x0D, 0x1F, 0x35};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kHeatRecords = Cat({
    {0x0C, 0x78, 0x78, 0x56, 0x34, 0x12},        // 0 fabrication number, BCD8
    {0x04, 0x06, 0xD2, 0x04, 0x00, 0x00},        // 1 energy, 10^3 Wh, int32
    {0x0C, 0x14, 0x27, 0x04, 0x85, 0x02},        // 2 volume, 10^-2 m3, BCD8
    {0x0A, 0x5A, 0x27, 0x04},                    // 3 flow temperature, 10^-1 C, BCD4
    {0x0A, 0x5E, 0x70, 0x02},                    // 4 return temperature
    {0x0B, 0x61, 0x56, 0x23, 0x00},              // 5 temperature difference, 10^-2 K, BCD6
    {0x02, 0x6C}, kDate,                         // 6 date, type G
    {0x42, 0x6C, 0xFF, 0x2C},                    // 7 date of storage 1
    {0x84, 0x01, 0x06, 0xE8, 0x03, 0x00, 0x00},  // 8 energy of storage 2 (DIFE)
    {0x04, 0x6D}, kDateTime,                     // 9 date and time, type F
    {0x2F, 0x2F},                                // idle fillers
});

const Bytes kWaterRecords = Cat({
    {0x0C, 0x13, 0x89, 0x67, 0x45, 0x23},                    // 0 volume, 10^-3 m3, BCD8
    {0x0D, 0xFD, 0x11, 0x06, '3', '2', '1', 'C', 'B', 'A'},  // 1 customer, text, last character first
    {0x02, 0xFD, 0x17, 0x00, 0x00},                          // 2 error flags, int16
    {0x44, 0x13, 0xE8, 0x03, 0x00, 0x00},                    // 3 volume of storage 1
    {0x42, 0x6C, 0x61, 0x21},                                // 4 due date 2019-01-01
    {0x01, 0x7C, 0x03, 'h', '/', 'l', 0x2A},                 // 5 plain-text unit "l/h", int8
    {0x1C, 0x3B, 0x50, 0x01, 0x00, 0x00},                    // 6 maximum flow, 10^-3 m3/h, BCD8
});

const Bytes kElectricityRecords = Cat({
    {0x04, 0x03, 0xC0, 0xE1, 0xE4, 0x00},              // 0 energy, Wh, int32
    {0x84, 0x10, 0x03, 0x87, 0xD6, 0x12, 0x00},        // 1 energy of tariff 1
    {0x04, 0x2B, 0x0C, 0xFE, 0xFF, 0xFF},              // 2 power, W, negative int32
    {0x05, 0xFD, 0x48, 0x00, 0x80, 0x66, 0x43},        // 3 voltage, real32 230.5
    {0x0E, 0x03, 0x90, 0x78, 0x56, 0x34, 0x12, 0x00},  // 4 energy, BCD12
    {0x0D, 0xFD, 0x0E, 0x05, '2', '0', '.', '1', 'V'}, // 5 firmware version, text
    {0x04, 0x6D}, kDateTime,                           // 6 date and time
});

const Bytes kGasRecords = Cat({
    {0x0C, 0x13, 0x21, 0x43, 0x65, 0x00},  // 0 volume, 10^-3 m3, BCD8
    {0x0B, 0x3B, 0x23, 0x01, 0x00},        // 1 volume flow, 10^-3 m3/h, BCD6
    {0x02, 0x6C}, kDate,                   // 2 date
    {0x01, 0xFD, 0x74, 0x64},              // 3 battery days, int8
    {0x0D, 0xFD, 0x11, 0xE2, 0x34, 0x12},  // 4 binary of variable length
    {0x0A, 0x5B, 0x23, 0xF1},              // 5 flow temperature, negative BCD4
    {0x0D, 0x13, 0xC3, 0x56, 0x34, 0x12},  // 6 volume, BCD of variable length
    {0x0F, 0x01, 0x02, 0x03},              // manufacturer data: the list ends
});

bool Parse(uint8_t ci, const Bytes& data, MbusFrameData& out, MbusDataParse* result = nullptr) {
  MbusMessage built;
  if (!mbus_long_frame(0x08, 1, ci, data.data(), data.size(), built)) return false;
  MbusMessage frame;
  if (mbus_parse(built.raw, built.raw_len, frame) != MbusCheck::kOk) return false;
  const MbusDataParse r = mbus_frame_data_parse(frame, out);
  if (result) *result = r;
  return r == MbusDataParse::kOk;
}

struct Meter {
  const char* name;
  uint8_t medium;
  const Bytes* records;
  std::size_t count;
};
const Meter kMeters[] = {
    {"heat", kMediumHeat, &kHeatRecords, 10},
    {"water", kMediumWater, &kWaterRecords, 7},
    {"electricity", kMediumElectricity, &kElectricityRecords, 7},
    {"gas", kMediumGas, &kGasRecords, 7},
};

TEST(MbusData, RecordsOfFourMeterKinds) {
  struct Case {
    const char* meter;
    std::size_t record;
    const char* text;
    const char* unit;  // nullptr: not checked
  } cases[] = {
      {"heat", 0, "12345678", "Fabrication number"},
      {"heat", 1, "1234", "Energy (10^3 Wh)"},
      {"heat", 2, "2850427", "Volume (10^-2 m3)"},
      {"heat", 3, "427", "Flow temperature (10^-1 deg C)"},
      {"heat", 4, "270", "Return temperature (10^-1 deg C)"},
      {"heat", 5, "2356", "Temperature difference (10^-2 K)"},
      {"heat", 6, "2024-05-31", "Date"},
      {"heat", 7, "2023-12-31", "Date"},
      {"heat", 8, "1000", "Energy (10^3 Wh)"},
      {"heat", 9, "2024-05-31 13:45", "Date and time"},
      {"water", 0, "23456789", "Volume (10^-3 m3)"},
      {"water", 1, "ABC123", "Customer"},
      {"water", 2, "0", nullptr},
      {"water", 3, "1000", nullptr},
      {"water", 4, "2019-01-01", "Date"},
      {"water", 5, "42", "l/h"},
      {"water", 6, "150", "Volume flow (10^-3 m3/h)"},
      {"electricity", 0, "15000000", "Energy (10^0 Wh)"},
      {"electricity", 1, "1234567", nullptr},
      {"electricity", 2, "-500", "Power (10^0 W)"},
      {"electricity", 3, "230.500000", "Voltage (10^-1 V)"},
      {"electricity", 4, "1234567890", nullptr},
      {"electricity", 5, "V1.02", nullptr},
      {"electricity", 6, "2024-05-31 13:45", nullptr},
      {"gas", 0, "654321", nullptr},
      {"gas", 1, "123", "Volume flow (10^-3 m3/h)"},
      {"gas", 2, "2024-05-31", nullptr},
      {"gas", 3, "100", nullptr},
      {"gas", 4, "4660", nullptr},
      {"gas", 5, "-123", "Flow temperature (10^0 deg C)"},
      {"gas", 6, "123456", nullptr},
  };
  for (const Meter& meter : kMeters) {
    MbusFrameData data;
    ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({Header(meter.medium), *meter.records}), data)) << meter.name;
    EXPECT_EQ(data.records.size(), meter.count) << meter.name;
    EXPECT_EQ(data.medium, meter.medium);
    EXPECT_EQ(data.id_bcd, 0x12345678u);
    EXPECT_EQ(data.access_number, 0x2A);
    for (const Case& c : cases) {
      if (std::string(c.meter) != meter.name) continue;
      ASSERT_LT(c.record, data.records.size()) << c.meter;
      std::string text;
      ASSERT_TRUE(mbus_data_record_decode(data.records[c.record], text)) << c.meter << " " << c.record;
      EXPECT_EQ(text, c.text) << c.meter << " " << c.record;
      if (c.unit) {
        EXPECT_EQ(mbus_data_record_unit(data.records[c.record]), c.unit) << c.meter << " " << c.record;
      }
    }
  }
  // What the daemon makes of the texts: the number, or a date's year.
  EXPECT_DOUBLE_EQ(qv::c_strtod("230.500000"), 230.5);
  EXPECT_DOUBLE_EQ(qv::c_strtod("2024-05-31 13:45"), 2024);
}

// Record shapes of real meters that a simpler reading gets wrong: a
// plain-text VIF with a VIFE after its text, the date and time types I, F
// and J, text, BCD and binary of variable length, 48- and 64-bit integers,
// the extension tables, combinable VIFEs, a manufacturer-specific VIF, a
// binary too long for a number among others, and manufacturer data at the end.
TEST(MbusData, RecordShapesOfRealMeters) {
  const Bytes records = Cat({
      {0x02, 0xFC, 0x03, 'h', '/', 'l', 0x74, 0x39, 0x30},          // 0 unit "l/h", VIFE after the text
      {0x06, 0x6D, 0x00, 0x00, 0x08, 0x16, 0x27, 0x00},              // 1 type I
      {0x04, 0x6D}, kDateTime,                                       // 2 type F
      {0x03, 0x6D, 0x0A, 0x2D, 0x0D},                                // 3 type J
      {0x0D, 0xFD, 0x0E, 0x05, '2', '0', '.', '1', 'V'},             // 4 text
      {0x0E, 0x13, 0x90, 0x78, 0x56, 0x34, 0x12, 0x00},              // 5 BCD12
      {0x0D, 0x13, 0xD2, 0x34, 0x12},                                // 6 negative BCD of variable length
      {0x06, 0x03, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01},              // 7 int48
      {0x07, 0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // 8 int64
      {0x04, 0xFB, 0x00, 0x0C, 0x00, 0x00, 0x00},                    // 9 FB: energy 10^-1 MWh
      {0x84, 0x10, 0xAB, 0x22, 0x10, 0x27, 0x00, 0x00},              // 10 tariff 1, power per hour
      {0x02, 0xAB, 0x6E}, kDate,                                     // 11 date of last begin
      {0x02, 0xFD, 0x70}, kDate,                                     // 12 date of battery change
      {0x01, 0xFF, 0x01, 0x05},                                      // 13 manufacturer-specific VIF
      {0x0D, 0x13, 0xF0}, Bytes(16, 0xAA),                           // 14 binary of 16 bytes: no number
      {0x01, 0x13, 0x07},                                            // 15 the list goes on
      {0x1F, 0xAA, 0xBB},                                            // manufacturer data, more follow
  });
  MbusFrameData data;
  ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({Header(kMediumWater), records}), data));
  ASSERT_EQ(data.records.size(), 16u);
  const struct {
    std::size_t record;
    const char* text;  // nullptr: no value
    const char* unit;
  } cases[] = {
      {0, "12345", "l/h, correction factor 10^-2"},
      {1, "2016-07-22 08:00:00", "Date and time"},
      {2, "2024-05-31 13:45", "Date and time"},
      {3, "13:45:10", "Date and time"},
      {4, "V1.02", "Firmware version"},
      {5, "1234567890", "Volume (10^-3 m3)"},
      {6, "-1234", "Volume (10^-3 m3)"},
      {7, "1099511627781", "Energy (10^0 Wh)"},
      {8, "-2", "Energy (10^0 Wh)"},
      {9, "12", "Energy (10^5 Wh)"},
      {10, "10000", "Power (10^0 W), per hour"},
      {11, "2024-05-31", "Power (10^0 W), date (/time) of last begin"},
      {12, "2024-05-31", "Date and time of battery change"},
      {13, "5", "Manufacturer specific"},
      {14, nullptr, "Volume (10^-3 m3)"},
      {15, "7", "Volume (10^-3 m3)"},
  };
  for (const auto& c : cases) {
    const MbusDataRecord& rec = data.records[c.record];
    std::string text;
    const char* why = nullptr;
    const bool decoded = mbus_data_record_decode(rec, text, &why);
    if (c.text) {
      EXPECT_TRUE(decoded) << c.record;
      EXPECT_EQ(text, c.text) << c.record;
    } else {
      EXPECT_FALSE(decoded) << c.record;
      EXPECT_STREQ(why, "binary number of more than 8 bytes");
    }
    EXPECT_EQ(mbus_data_record_unit(rec), c.unit) << c.record;
  }
  EXPECT_EQ(data.records[0].vif_text, "l/h");
  EXPECT_EQ(mbus_data_record_tariff(data.records[10]), 1u);
  EXPECT_EQ(mbus_data_record_storage(data.records[10]), 0u);
  EXPECT_EQ(data.manufacturer_data, (Bytes{0xAA, 0xBB}));
  EXPECT_TRUE(data.more_records_follow);
  // What the daemon makes of the date and time texts.
  EXPECT_DOUBLE_EQ(qv::c_strtod("2016-07-22 08:00:00"), 2016);
  EXPECT_DOUBLE_EQ(qv::c_strtod("13:45:10"), 13);
}

// A record that cannot be read keeps its place and costs only itself: the
// list goes on after one whose length is known, and ends with one whose
// length is not.
TEST(MbusData, ARecordThatCannotBeReadCostsOnlyItself) {
  const Bytes records = Cat({
      {0x04, 0x06, 0xD2, 0x04, 0x00, 0x00},                              // 0
      {0x04, 0x86}, Bytes(10, 0x80), {0x00, 0x01, 0x02, 0x03, 0x04},    // 1 eleven VIFEs
      {0x01, 0x13, 0x07},                                                // 2
      {0x0D, 0x13, 0x20, 'a', 'b'},                                      // 3 text past the end
  });
  MbusFrameData data;
  MbusDataParse result = MbusDataParse::kOk;
  Parse(kMbusCiVariableLong, Cat({Header(kMediumHeat), records}), data, &result);
  EXPECT_EQ(result, MbusDataParse::kTooManyExtensions);
  EXPECT_TRUE(mbus_data_parse_has_records(result));
  ASSERT_EQ(data.records.size(), 4u);
  const struct {
    const char* text;
    MbusDataParse fault;
  } expected[] = {
      {"1234", MbusDataParse::kOk},
      {nullptr, MbusDataParse::kTooManyExtensions},
      {"7", MbusDataParse::kOk},
      {nullptr, MbusDataParse::kTruncatedRecord},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    std::string text;
    const char* why = nullptr;
    EXPECT_EQ(data.records[i].fault, expected[i].fault) << i;
    EXPECT_EQ(mbus_data_record_decode(data.records[i], text, &why), expected[i].text != nullptr) << i;
    if (expected[i].text) {
      EXPECT_EQ(text, expected[i].text) << i;
    } else {
      EXPECT_STREQ(why, mbus_data_parse_text(expected[i].fault)) << i;
    }
  }
}

TEST(MbusData, FunctionsStorageAndTheEndOfTheList) {
  MbusFrameData heat, water, gas;
  ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({Header(kMediumHeat), kHeatRecords}), heat));
  ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({Header(kMediumWater), kWaterRecords}), water));
  ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({Header(kMediumGas), kGasRecords}), gas));
  EXPECT_STREQ(mbus_data_record_function(heat.records[1]), "Instantaneous value");
  EXPECT_STREQ(mbus_data_record_function(water.records[6]), "Maximum value");
  EXPECT_EQ(mbus_data_record_storage(heat.records[7]), 1u);
  EXPECT_EQ(mbus_data_record_storage(heat.records[8]), 2u);
  EXPECT_EQ(heat.records[8].dife_count, 1);
  EXPECT_EQ(water.records[5].vif_text, "l/h");
  EXPECT_EQ(gas.manufacturer_data, (Bytes{0x01, 0x02, 0x03}));
  EXPECT_FALSE(gas.more_records_follow);

  // The short header and no header.
  MbusFrameData data;
  ASSERT_TRUE(Parse(kMbusCiVariableShort, Cat({{0x2A, 0x00, 0x00, 0x00}, kWaterRecords}), data));
  EXPECT_EQ(data.records.size(), 7u);
  ASSERT_TRUE(Parse(kMbusCiVariableNone, kGasRecords, data));
  EXPECT_EQ(data.records.size(), 7u);
  ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({Header(kMediumGas), {0x1F}}), data));
  EXPECT_TRUE(data.records.empty());
  EXPECT_TRUE(data.more_records_follow);

  // A fixed-data reply has no record list.
  const Bytes fixed{0x78, 0x56, 0x34, 0x12, 0x2A, 0x00, 0x89, 0x13, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_TRUE(Parse(kMbusCiFixed, fixed, data));
  EXPECT_EQ(data.kind, MbusFrameData::Kind::kFixed);
  EXPECT_TRUE(data.records.empty());
}

TEST(MbusData, MalformedDataIsRefused) {
  const Bytes h = Header(kMediumHeat);
  struct Case {
    const char* name;
    uint8_t ci;
    Bytes data;
    MbusDataParse result;
  } cases[] = {
      {"unknown CI", 0x55, h, MbusDataParse::kUnknownCi},
      {"MSB-first data", 0x76, h, MbusDataParse::kUnknownCi},
      {"short long header", kMbusCiVariableLong, Bytes(h.begin(), h.end() - 1), MbusDataParse::kShortHeader},
      {"short short header", kMbusCiVariableShort, {0x2A, 0x00}, MbusDataParse::kShortHeader},
      {"short fixed data", kMbusCiFixed, Bytes(15, 0), MbusDataParse::kShortHeader},
      {"header only", kMbusCiVariableLong, h, MbusDataParse::kOk},
      {"data cut short", kMbusCiVariableLong, Cat({h, {0x04, 0x06, 0xD2, 0x04}}), MbusDataParse::kTruncatedRecord},
      {"VIF missing", kMbusCiVariableLong, Cat({h, {0x04}}), MbusDataParse::kTruncatedRecord},
      {"DIFE missing", kMbusCiVariableLong, Cat({h, {0x84}}), MbusDataParse::kTruncatedRecord},
      {"VIFE missing", kMbusCiVariableLong, Cat({h, {0x04, 0xFD}}), MbusDataParse::kTruncatedRecord},
      {"11 DIFEs", kMbusCiVariableLong, Cat({h, {0x84}, Bytes(10, 0x80), {0x00, 0x06, 1, 2, 3, 4}}),
       MbusDataParse::kTooManyExtensions},
      {"10 DIFEs", kMbusCiVariableLong, Cat({h, {0x84}, Bytes(9, 0x80), {0x00, 0x06, 1, 2, 3, 4}}),
       MbusDataParse::kOk},
      {"11 VIFEs", kMbusCiVariableLong, Cat({h, {0x04, 0x86}, Bytes(10, 0x80), {0x00, 1, 2, 3, 4}}),
       MbusDataParse::kTooManyExtensions},
      {"LVAR missing", kMbusCiVariableLong, Cat({h, {0x0D, 0x13}}), MbusDataParse::kTruncatedRecord},
      {"text past the end", kMbusCiVariableLong, Cat({h, {0x0D, 0x13, 0x09, 'a', 'b'}}), MbusDataParse::kTruncatedRecord},
      {"reserved LVAR", kMbusCiVariableLong, Cat({h, {0x0D, 0x13, 0xF7, 1, 2}}), MbusDataParse::kBadVariableLength},
      {"plain text past the end", kMbusCiVariableLong, Cat({h, {0x01, 0x7C, 0x08, 'h', '/'}}),
       MbusDataParse::kTruncatedRecord},
      {"reserved DIF", kMbusCiVariableLong, Cat({h, {0x3F, 0x13, 0x00}}), MbusDataParse::kReservedDif},
  };
  for (const Case& c : cases) {
    MbusFrameData data;
    MbusDataParse result = MbusDataParse::kOk;
    Parse(c.ci, c.data, data, &result);
    EXPECT_EQ(result, c.result) << c.name;
  }
  // Frames without application data.
  MbusMessage ack;
  const uint8_t e5 = kMbusAck;
  ASSERT_EQ(mbus_parse(&e5, 1, ack), MbusCheck::kOk);
  MbusFrameData data;
  EXPECT_EQ(mbus_frame_data_parse(ack, data), MbusDataParse::kNotLongFrame);
  EXPECT_EQ(mbus_frame_data_parse(mbus_short_frame(0x7B, 1), data), MbusDataParse::kNotLongFrame);
}

TEST(MbusData, RecordsWithoutAValue) {
  const Bytes h = Header(kMediumWater);
  const Bytes records = Cat({
      {0x0C, 0x13, 0x89, 0x6A, 0x45, 0x23},  // a BCD digit A
      {0x0D, 0x13, 0xE9, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // a binary number of 9 bytes
      {0x08, 0x13},                          // selection for readout: no data
      {0x00, 0x13},                          // no data
      {0x0D, 0x13, 0xC0},                    // a BCD of no digits
  });
  MbusFrameData data;
  ASSERT_TRUE(Parse(kMbusCiVariableLong, Cat({h, records}), data));
  ASSERT_EQ(data.records.size(), 5u);
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    std::string text;
    EXPECT_FALSE(mbus_data_record_decode(data.records[i], text)) << i;
  }
  MbusDataRecord empty_text;
  empty_text.dif = 0x0D;
  std::string text = "x";
  EXPECT_TRUE(mbus_data_record_decode(empty_text, text));
  EXPECT_EQ(text, "");
}

}  // namespace
