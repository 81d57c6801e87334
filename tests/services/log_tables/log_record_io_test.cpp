// The 24-byte record image of transfers and import files, and the address
// texts of the log table.
#include "services/log_tables/log_record_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes a record with distinct field values into the 24-byte image, compares it byte for byte
// with a fixed image, then reads it back.
TEST(LogdRecordIo, GoldenImage) {
  LogRecord r;
  r.src_addr[0] = 1;
  r.src_addr[1] = 2;
  r.src_addr[2] = 3;
  r.dst_addr[0] = 4;
  r.dst_addr[1] = 5;
  r.dst_addr[2] = 6;
  r.eis_typ = 5;
  r.cmd = 2;
  r.value = 1.5;  // 0x3FF8000000000000
  r.time = -2;
  uint8_t b[24];
  LogRecord_To_Bytes(r, b);
  const uint8_t golden[24] = {1, 2, 3, 4, 5, 6, 5, 2, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,
                              0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(b, golden, 24));

  LogRecord back;
  ASSERT_TRUE(LogRecord_From_Bytes(b, 24, back));
  EXPECT_EQ(back.time, -2);
  EXPECT_EQ(back.value, 1.5);
  EXPECT_EQ(back.dst_addr[2], 6);
  // Only an exact length of 24 is read; one byte short or over is refused.
  EXPECT_FALSE(LogRecord_From_Bytes(b, 23, back));
  EXPECT_FALSE(LogRecord_From_Bytes(b, 25, back));
}

TEST(LogdRecordIo, ParseAddress) {
  struct Case {
    const char* text;
    uint8_t a, b, c;
  };
  // A two-part text splits its second number, 515 = 2*256+3, into 2 and 3; 300 keeps its low byte,
  // 44; an overlong number gives 255; one number alone gives zeros.
  const Case cases[] = {
      {"1/515", 1, 2, 3},     {"1.1.12", 1, 1, 12},   {"abc", 0, 0, 0},      {"", 0, 0, 0},
      {"7", 0, 0, 0},         {"1/2/3/4", 1, 2, 3},   {"300;1,2", 44, 1, 2}, {" 4 - 5 - 6 ", 4, 5, 6},
      {"1//2", 1, 0, 2},      {"99999999999/1/1", 255, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with 9 so each case shows that all three bytes are written.
    uint8_t out[3] = {9, 9, 9};
    Log_Parse_Address(c.text, out);
    EXPECT_EQ(out[0], c.a);
    EXPECT_EQ(out[1], c.b);
    EXPECT_EQ(out[2], c.c);
  }
  uint8_t out[3] = {9, 9, 9};
  Log_Parse_Address(nullptr, out);
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
  // Only the first 64 characters count: "1/2" of "1/2/3".
  const std::string long_text = std::string(61, ' ') + "1/2/3";
  // The 64 counted characters are 61 spaces and "1/2"; as a two-part text, its 2 becomes 0 and 2.
  Log_Parse_Address(long_text.c_str(), out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 2);
}

}  // namespace
