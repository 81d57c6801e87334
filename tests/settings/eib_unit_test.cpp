// The unit record: its 163-byte layout and the record operations.
#include "settings/eib_unit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/eis_codec.h"

namespace {

// Every field gets a distinct value so each byte offset can be told apart. Listen address i holds
// 10+i, 20+i and 30+i, and the value bytes run from 0xA0 to 0xAD.
EibUnit sample_unit() {
  EibUnit u{};
  EibUnit_Set_Name(u, "Kitchen");
  std::strcpy(u.Comment, "ceiling");
  u.Addr_Write[0] = 1;
  u.Addr_Write[1] = 2;
  u.Addr_Write[2] = 3;
  for (int i = 0; i < 4; ++i) {
    u.Addr_Listen[i][0] = static_cast<uint8_t>(10 + i);
    u.Addr_Listen[i][1] = static_cast<uint8_t>(20 + i);
    u.Addr_Listen[i][2] = static_cast<uint8_t>(30 + i);
  }
  u.Read = 1;
  u.Eis_Typ = 5;
  u.Signed = 1;
  u.SceneSelection = 7;
  for (int i = 0; i < 14; ++i) u.Value[i] = static_cast<uint8_t>(0xA0 + i);
  u.Valid = 1;
  u.Response_Countdown = 4;
  return u;
}

// The layout is Name at 0 and Comment at 64, 64 bytes each. Addr_Write follows at 128, then four
// 3-byte listen addresses at 131 to 142. Read, Eis_Typ, Signed and SceneSelection take 143 to 146,
// 14 value bytes take 147 to 160, then Valid and the countdown: 163 bytes in all.
TEST(EibUnitRecord, GoldenLayout) {
  const EibUnit u = sample_unit();
  uint8_t b[kEibUnitSize];
  EibUnit_To_Bytes(u, b);
  EXPECT_EQ(sizeof b, 163u);
  EXPECT_EQ(std::memcmp(b + 0, "Kitchen\0", 8), 0);
  EXPECT_EQ(std::memcmp(b + 64, "ceiling\0", 8), 0);
  const uint8_t addr_write[] = {1, 2, 3};
  EXPECT_EQ(std::memcmp(b + 128, addr_write, 3), 0);
  const uint8_t listen0[] = {10, 20, 30}, listen3[] = {13, 23, 33};
  EXPECT_EQ(std::memcmp(b + 131, listen0, 3), 0);
  // The last listen address starts at 131 + 3*3 = 140.
  EXPECT_EQ(std::memcmp(b + 140, listen3, 3), 0);
  EXPECT_EQ(b[143], 1);     // Read
  EXPECT_EQ(b[144], 5);     // Eis_Typ
  EXPECT_EQ(b[145], 1);     // Signed
  EXPECT_EQ(b[146], 7);     // SceneSelection
  EXPECT_EQ(b[147], 0xA0);  // value
  // The last value byte is 0xA0 + 13 = 0xAD, at offset 147 + 13 = 160.
  EXPECT_EQ(b[160], 0xAD);
  EXPECT_EQ(b[161], 1);  // valid
  EXPECT_EQ(b[162], 4);  // response countdown

  // Reading the bytes and writing them again must give identical bytes.
  EibUnit back{};
  ASSERT_TRUE(EibUnit_From_Bytes(b, sizeof b, back));
  uint8_t again[kEibUnitSize];
  EibUnit_To_Bytes(back, again);
  EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
}

// A buffer one byte short is rejected, and the record keeps its old contents. A full buffer of 'A'
// with no terminator still gives texts of 63 characters.
TEST(EibUnitRecord, ReadingBytesChecksSizeAndTerminatesTexts) {
  uint8_t b[kEibUnitSize];
  std::memset(b, 'A', sizeof b);
  EibUnit u = sample_unit();
  EXPECT_FALSE(EibUnit_From_Bytes(b, sizeof b - 1, u));
  EXPECT_STREQ(u.Name, "Kitchen");  // untouched
  ASSERT_TRUE(EibUnit_From_Bytes(b, sizeof b, u));
  EXPECT_EQ(std::strlen(u.Name), 63u);
  EXPECT_EQ(std::strlen(u.Comment), 63u);
}

TEST(EibUnitRecord, AddressMatching) {
  EibUnit u{};
  const uint8_t none[3] = {0, 0, 0}, a[3] = {1, 2, 3}, l[3] = {4, 5, 6};
  EXPECT_FALSE(EibUnit_Has_Address(u));
  // An all-zero write address counts as unset.
  EXPECT_FALSE(EibUnit_Match(u, none));  // an unset address never matches, not even 0/0/0
  EXPECT_FALSE(EibUnit_Match_Listen(u, none));
  std::memcpy(u.Addr_Write, a, 3);
  std::memcpy(u.Addr_Listen[2], l, 3);
  EXPECT_TRUE(EibUnit_Match(u, a));
  EXPECT_FALSE(EibUnit_Match(u, l));
  EXPECT_TRUE(EibUnit_Match_Listen(u, l));
  // Match_Any also accepts an address that is only among the listen addresses.
  EXPECT_TRUE(EibUnit_Match_Any(u, l));
  EXPECT_FALSE(EibUnit_Match_Any(u, none));
}

// A name starting with '#' is a constant. Its value is the number after '#', or 0 if the text is
// not a number, whatever the type. Other names return the stored value decoded by type, so type 1
// turns 7 into 1.
TEST(EibUnitRecord, ValuesOfConstantsAndTypedUnits) {
  struct Case {
    const char* name;
    uint8_t eis;
    double set;
    double expect;
  } cases[] = {
      {"#21.5", 0, 0, 21.5},
      {"#-3", 5, 0, -3},
      {"#abc", 0, 0, 0},
      {"temp", 5, 21.5, 21.5},
      {"count", 11, 70000, 70000},
      {"switch", 1, 7, 1},
  };
  for (const auto& c : cases) {
    EibUnit u{};
    EibUnit_Set_Name(u, c.name);
    u.Eis_Typ = c.eis;
    u.Signed = 1;
    // Constants are never given a value, so their result comes from the name alone.
    if (c.name[0] != '#') EibUnit_Set_Value(u, c.set);
    EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), c.expect) << c.name;
  }
  EibUnit t{};
  t.Eis_Typ = 5;
  EibUnit_Set_Value(t, 21.5);
  EXPECT_EQ(t.Value[0], 0x0C);
  EXPECT_EQ(t.Value[1], 0x33);
  t.Valid = 0;
  t.Addr_Write[2] = 9;
  EibUnit_Set_Value(t, 1.0);
  EXPECT_EQ(t.Valid, 0);  // only the value bytes change
  EXPECT_EQ(t.Addr_Write[2], 9);

  EibUnit text{};
  text.Eis_Typ = EIS_TEXT;
  std::memcpy(text.Value, "hello", 5);
  EibUnit_Set_Value(text, 3.0);  // the text type encodes nothing: bytes stay
  EXPECT_EQ(std::memcmp(text.Value, "hello", 5), 0);
}

TEST(EibUnitRecord, ToNetvar) {
  const EibUnit u = sample_unit();
  TelegramRecord t;
  // The 0xFF fill shows which fields the call writes.
  std::memset(&t, 0xFF, sizeof t);
  const uint8_t src[3] = {1, 1, 250};
  EibUnit_To_Netvar(t, u, CMD_RESPONSE, src);
  EXPECT_EQ(t.cmd, CMD_RESPONSE);
  EXPECT_EQ(t.src_addr[2], 250);
  EXPECT_EQ(t.dst_addr[0], 1);
  EXPECT_EQ(t.dst_addr[2], 3);
  EXPECT_EQ(t.eis_typ, 5);
  // Only the first len value bytes are copied into data.
  EXPECT_EQ(t.len, 3);
  EXPECT_EQ(t.from, 0);
  EXPECT_EQ(t.data[0], 0xA0);
  EXPECT_EQ(t.data[2], 0xA2);
  EXPECT_EQ(t.data[3], 0);  // beyond len: cleared
}

TEST(EibUnitRecord, ParseAddress) {
  struct Case {
    const char* text;
    uint8_t expect[3];
  } cases[] = {
      {"1:2:3", {1, 2, 3}},
      {"1:2", {1, 2, 9}},       // missing part keeps its byte
      {"", {9, 9, 9}},          // empty text leaves everything
      {"300:2:3", {44, 2, 3}},  // low 8 bits
      {"-1:0:0", {255, 0, 0}},
      {"1/2/3", {1, 9, 9}},     // no ":" in it
      {"1::3", {1, 3, 9}},      // empty parts are skipped
      {"1:2:3:4", {1, 2, 3}},
      {"99999999999999999999:1:1", {255, 1, 1}},
  };
  for (const auto& c : cases) {
    // Every byte starts as 9, so bytes the parser leaves alone stay visible.
    uint8_t a[3] = {9, 9, 9};
    Parse_Eib_Addr(c.text, a);
    EXPECT_EQ(a[0], c.expect[0]) << c.text;
    EXPECT_EQ(a[1], c.expect[1]) << c.text;
    EXPECT_EQ(a[2], c.expect[2]) << c.text;
  }
}

// Set_Name returns false when it has to cut the name and true otherwise, even when the source is
// the record's own Name field.
TEST(EibUnitRecord, SetNameCutsAndTerminates) {
  EibUnit u{};
  EXPECT_FALSE(EibUnit_Set_Name(u, std::string(70, 'n').c_str()));
  EXPECT_EQ(std::strlen(u.Name), 63u);
  EXPECT_TRUE(EibUnit_Set_Name(u, u.Name));
  EXPECT_TRUE(EibUnit_Set_Name(u, "x"));
  EXPECT_STREQ(u.Name, "x");
}

}  // namespace
