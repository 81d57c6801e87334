// ADS variables: PLC data into telegrams, written telegrams into PLC bytes
// at the right offset and byte order for every element type, saturation,
// and the variables refused at start.
#include "bus/ads/ads_variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "settings/eib_unit.h"
#include "tests/bus/ads/ads_test_variables.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One write the recording override received: the variable's name, the index group and offset it
// went to, and the bytes it was given.
struct PlcWrite {
  std::string name;
  uint32_t group;
  uint32_t offset;
  Bytes bytes;
};

// The base with a WriteVar that only records.
class RecordingAds : public CADS {
 public:
  RecordingAds(CDaemonHost& host, const AdsConfig& config, std::vector<AdsVariable> vars)
      : CADS(host, config, std::move(vars)) {}
  // Records in place of sending and reports success with 1. Only `length` bytes are copied, so
  // `bytes` holds exactly what CADS chose to write: a single element, not the whole variable.
  int WriteVar(const AdsVariable& var, const AmsAddr&, uint32_t group, uint32_t offset, uint32_t length,
               const uint8_t* value) override {
    writes.push_back({var.name, group, offset, Bytes(value, value + length)});
    return 1;
  }
  // Writes in the order OnNetvar made them.
  std::vector<PlcWrite> writes;
};

// A nonzero `plc_typ` swaps the halves of float elements, as the float cases below show. Every
// other field stays zeroed.
AdsConfig Config(int plc_typ = 0) {
  AdsConfig c{};
  c.m_plc_typ = plc_typ;
  return c;
}

// Two variables publish two telegrams each, and empty data publishes none. "I" has 3 units but 8
// bytes of i32, so it gives 0x10 = 16 on 3/1/10 and FE FF FF FF = -2 on 3/1/11. "N" has 12 bytes
// in 4-byte elements with count 2, so it publishes two elements as u16 (7 on 3/1/250, 8 on
// 3/1/251), and the third element, 9, is left out.
TEST(AdsVariables, ReadDataBecomeOneTelegramPerElementItHolds) {
  RecordingHost host;
  RecordingAds ads(host, Config(), {});
  // i32 elements of 4 bytes, three units, but 8 bytes of data: two telegrams.
  const uint8_t data[8] = {0x10, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  ads.PublishVar(Var("I", 0, kAdsElementI32, 4, 3, 10), sizeof data, data);
  // A 12-byte notification sample, elements of 4 bytes read as u16, two units.
  const uint8_t sample[12] = {7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0};
  ads.PublishVar(Var("N", 0, kAdsElementU16, 4, 2, 250), sizeof sample, sample);
  // Nothing for empty data.
  ads.PublishVar(Var("E", 0, kAdsElementU16, 2, 2, 1), 0, data);

  // Telegrams arrive in publish order, which is why `subs` and `values` line up with the calls
  // above.
  const auto routed = host.RoutedTelegrams();
  ASSERT_EQ(routed.size(), 4u);
  const uint8_t subs[] = {10, 11, 250, 251};
  const double values[] = {16, -2, 7, 8};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routed[i].origin, FROM_ADS);
    EXPECT_EQ(routed[i].t.cmd, CMD_WRITE);
    EXPECT_TRUE(routed[i].t.IsDestination(3, 1, subs[i]));
    // The source address comes from the host's sender address, not from the variable.
    EXPECT_EQ(routed[i].t.src_addr[2], host.sender[2]);
    EXPECT_DOUBLE_EQ(Value(routed[i].t), values[i]);
  }
}

// Decodes one element of each type from little-endian PLC bytes. With plc_typ 1, the float's two
// 16-bit halves come in swapped order.
TEST(AdsVariables, PlcDataByElementType) {
  struct Case {
    int typ;
    Bytes element;
    int plc_typ;
    double value;
  } cases[] = {
      {kAdsElementU8, {0xFE}, 0, 254},
      {kAdsElementU8b, {0x80}, 0, 128},
      {kAdsElementU16, {0x34, 0x12}, 0, 0x1234},
      {kAdsElementU16b, {0xFF, 0xFF}, 0, 65535},
      {kAdsElementU32, {0x78, 0x56, 0x34, 0x12}, 0, 0x12345678},
      {kAdsElementI16, {0x00, 0x80}, 0, -32768},
      {kAdsElementI32, {0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},
      {kAdsElementFloat, {0x00, 0x00, 0xC0, 0x3F}, 0, 1.5},
      {kAdsElementFloat, {0xC0, 0x3F, 0x00, 0x00}, 1, 1.5},  // halves swapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ);
    double v = -99;
    ASSERT_TRUE(ADS_element_value(c.typ, c.element.data(), c.element.size(), c.plc_typ != 0, v));
    EXPECT_DOUBLE_EQ(v, c.value);
  }
  double v = 42;
  const uint8_t raw[4] = {1, 2, 3, 4};
  // Raw elements and an unknown type (12) both return false, and `v` keeps its old value of 42.
  EXPECT_FALSE(ADS_element_value(kAdsElementRaw, raw, 4, false, v));
  EXPECT_FALSE(ADS_element_value(12, raw, 4, false, v));
  EXPECT_EQ(v, 42);
  // A u32 element whose data end after one byte reads only that byte.
  ASSERT_TRUE(ADS_element_value(kAdsElementU32, raw, 1, false, v));
  EXPECT_EQ(v, 1);
}

// Each encoded value is checked over its first four bytes, so bytes past the element's size must
// stay zero. Values out of range saturate at the type's limits. For example, 40000 as i16 gives 7F
// FF (32767), -1e10 as i32 gives 0x80000000, and 1e300 as a float gives the largest finite float.
// The fraction of 200.7 is dropped, giving 200.
TEST(AdsVariables, WritesByElementTypeSaturate) {
  // Raw elements copy these telegram bytes. The numeric types use `value` instead.
  const uint8_t text[kTelegramDataSize] = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    int typ;
    double value;
    int plc_typ;
    Bytes bytes;
  } cases[] = {
      {"u8", kAdsElementU8, 200.7, 0, {200, 0, 0, 0}},
      {"u8 above", kAdsElementU8b, 300, 0, {255, 0, 0, 0}},
      {"u8 negative", kAdsElementU8, -5, 0, {0, 0, 0, 0}},
      {"u16", kAdsElementU16, 4660, 0, {0x34, 0x12, 0, 0}},
      {"u16 above", kAdsElementU16b, 70000, 0, {0xFF, 0xFF, 0, 0}},
      {"u32", kAdsElementU32, 305419896, 0, {0x78, 0x56, 0x34, 0x12}},
      {"u32 above", kAdsElementU32, 1e12, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"i16 negative", kAdsElementI16, -2, 0, {0xFE, 0xFF, 0, 0}},
      {"i16 above", kAdsElementI16, 40000, 0, {0xFF, 0x7F, 0, 0}},
      {"i16 below", kAdsElementI16, -40000, 0, {0x00, 0x80, 0, 0}},
      {"i32 below", kAdsElementI32, -1e10, 0, {0x00, 0x00, 0x00, 0x80}},
      {"float", kAdsElementFloat, 1.0, 0, {0x00, 0x00, 0x80, 0x3F}},
      {"float, halves swapped", kAdsElementFloat, 1.0, 1, {0x80, 0x3F, 0x00, 0x00}},
      {"float beyond its range", kAdsElementFloat, 1e300, 0, {0xFF, 0xFF, 0x7F, 0x7F}},
      {"raw", kAdsElementRaw, 0, 0, {'a', 'b', 'c', 0}},
      {"no type", 13, 55, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed so that bytes the encoder does not touch compare as 0, as in the "no type" case.
    uint8_t out[kTelegramDataSize] = {};
    ADS_element_bytes(c.typ, c.value, text, c.plc_typ != 0, out);
    EXPECT_EQ(Bytes(out, out + 4), c.bytes);
  }
}

// A write goes only to variables that flow from the bus (`bus`, `both`) and whose unit range holds
// the destination. For "bus", offset 100 plus element 2 times 2 bytes gives 104, and 1234 = 0x04D2
// goes out as D2 04.
TEST(AdsVariables, AWriteGoesToItsElementOfEachVariable) {
  RecordingHost host;
  std::vector<AdsVariable> vars = {
      Var("bus", kAdsBusToPlc, kAdsElementU16, 2, 3, 20, 100, EIS_10),
      Var("both", kAdsBothWays, kAdsElementFloat, 4, 1, 22, 8, EIS_9),
      Var("plc only", kAdsPlcToBus, kAdsElementU16, 2, 3, 20, 300, EIS_10),
      Var("other way", 3, kAdsElementU16, 2, 3, 20, 400, EIS_10),
  };
  // plc_typ 1: the float of "both" is written with its halves swapped.
  RecordingAds ads(host, Config(1), vars);
  ads.OnNetvar(Write(22, 1234, EIS_10));  // sub-group s + 2 of "bus", the first of "both"
  // Neither a response nor a read to 3/1/21, which lies inside "bus", produces a write.
  ads.OnNetvar(Write(21, 1, EIS_10, CMD_RESPONSE));
  ads.OnNetvar(Write(21, 1, EIS_10, CMD_READ));
  ads.OnNetvar(Write(23, 1, EIS_10));  // "bus" has 20..22 only
  ASSERT_EQ(ads.writes.size(), 2u);
  EXPECT_EQ(ads.writes[0].name, "bus");
  EXPECT_EQ(ads.writes[0].group, 0x4020u);
  EXPECT_EQ(ads.writes[0].offset, 104u);
  EXPECT_EQ(ads.writes[0].bytes, (Bytes{0xD2, 0x04}));
  EXPECT_EQ(ads.writes[1].name, "both");
  EXPECT_EQ(ads.writes[1].offset, 8u);
  EXPECT_EQ(ads.writes[1].bytes, (Bytes{0x9A, 0x44, 0x00, 0x40}));  // 1234.0f, halves swapped
  // Writes to the PLC are not routed back onto the bus.
  EXPECT_EQ(host.RoutedCount(), 0u);
}

// Both variables sit on 3/1/5, so one telegram reaches both. An element of 2037 bytes is refused
// and logged, while one of 2036 is written whole.
TEST(AdsVariables, ElementsTooLargeForAPacketAreNotWritten) {
  RecordingHost host;
  LogCapture log;
  AdsVariable big = Var("big", kAdsBusToPlc, kAdsElementRaw, 2037, 1, 5);
  AdsVariable fits = Var("fits", kAdsBusToPlc, kAdsElementRaw, 2036, 1, 5);
  RecordingAds ads(host, Config(), {big, fits});
  ads.OnNetvar(Write(5, 1, EIS_1));
  ASSERT_EQ(ads.writes.size(), 1u);
  EXPECT_EQ(ads.writes[0].name, "fits");
  EXPECT_EQ(ads.writes[0].bytes.size(), 2036u);
  EXPECT_TRUE(log.Contains("ADS::OnNetvar - \"big\" not written: element_size 2037 above 2036"));
}

// Raw 3-byte elements on EIS_15 units: each telegram carries its own three bytes at the EIS_15
// length. The C-string comparison expects a zero right after those bytes.
TEST(AdsVariables, TextUnitsGetTheElementBytes) {
  RecordingHost host;
  RecordingAds ads(host, Config(), {});
  const uint8_t data[6] = {'H', 'a', 'l', 'l', 'o', '!'};
  ads.PublishVar(Var("T", 0, kAdsElementRaw, 3, 2, 40, 0, EIS_15), sizeof data, data);
  const auto routed = host.Telegrams();
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].len, eis_get_len(EIS_15));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(routed[0].data)), "Hal");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(routed[1].data)), "lo!");
  EXPECT_TRUE(routed[1].IsDestination(3, 1, 41));
}

// ADS_usable_variables keeps the survivors in their given order. It drops an element_size of zero
// or below and a bytesize above 2040, but keeps exactly 2040.
TEST(AdsVariables, VariablesThatCannotTakePartAreLeftOutAtStart) {
  LogCapture log;
  AdsVariable zero = Var("zero", 0, kAdsElementU8, 1, 1, 1);
  zero.element_size = 0;
  AdsVariable negative = Var("negative", 0, kAdsElementU8, 1, 1, 1);
  negative.element_size = -4;
  AdsVariable huge = Var("huge", 0, kAdsElementU8, 1, 1, 1);
  huge.bytesize = 2041;
  AdsVariable largest = Var("largest", 0, kAdsElementU8, 1, 1, 1);
  largest.bytesize = 2040;
  const std::vector<AdsVariable> usable =
      ADS_usable_variables({zero, Var("ok", 1, kAdsElementU8, 1, 1, 1), negative, huge, largest});
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_STREQ(usable[0].name, "ok");
  EXPECT_STREQ(usable[1].name, "largest");
  EXPECT_TRUE(log.Contains("ADS::start - variable \"zero\" left out: element_size 0"));
  EXPECT_TRUE(log.Contains("ADS::start - variable \"negative\" left out: element_size -4"));
  EXPECT_TRUE(log.Contains("ADS::start - variable \"huge\" left out: bytesize 2041 above 2040"));
}

}  // namespace
