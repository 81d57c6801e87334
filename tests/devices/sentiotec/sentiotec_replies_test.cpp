// The sauna controllers' replies and commands: on/off and numbers (the
// signed decimal at the end), UNKNOWN and too short replies, the texts,
// the configuration lines, the write commands with the timer pairs, and
// the poll order, at both release levels.
#include "devices/sentiotec/sentiotec_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/release_level.h"

namespace {

// Takes all kEibUnitValueSize bytes, embedded NULs included, so a test sees the padding and the
// bytes past the written text.
std::string Text(const uint8_t (&value)[kEibUnitValueSize]) {
  return std::string(reinterpret_cast<const char*>(value), sizeof value);
}

TEST(SentiotecReplies, OnOffAndNumbers) {
  // The match is exact and lowercase, and it needs the blank before "on", so a bare "on" fails.
  EXPECT_TRUE(sauna_reply_on("sauna on\r\n"));
  EXPECT_FALSE(sauna_reply_on("SAUNA ON\r\n"));
  EXPECT_FALSE(sauna_reply_on("sauna off\r\n"));
  EXPECT_FALSE(sauna_reply_on("on\r\n")) << "the blank belongs to the test";
  struct Case {
    const char* reply;
    double value;
  };
  // The number is the signed decimal at the reply's end: "v 1.2.3" gives 2.3, ".5" reads as 0.5
  // and "+7" as 7. A reply without digits, or an empty one, gives 0.
  const Case numbers[] = {
      {"sauna val 85\r\n", 85}, {"temp-bench val -3\r\n", -3}, {"steam val 12.5\r\n", 12.5}, {"85", 85},
      {"-5", -5},  {"no digits\r\n", 0}, {"", 0}, {"v .5", 0.5}, {"v 1.2.3", 2.3}, {"v +7", 7},
  };
  for (const Case& c : numbers) EXPECT_EQ(sauna_reply_number(c.reply), c.value) << c.reply;
  EXPECT_FALSE(sauna_reply_known("UNKNOWN COMMAND\r\n"));
  EXPECT_TRUE(sauna_reply_known("sauna on\r\n"));
  EXPECT_FALSE(sauna_reply_usable("x")) << "too short";
  EXPECT_TRUE(sauna_reply_usable("on"));
  // Either way the match depends on case; the release level decides which spelling counts.
  EXPECT_EQ(sauna_reply_temp_mode("i-switch-mode temp"), !qvtest::kRelease5308);
  EXPECT_EQ(sauna_reply_temp_mode("I-SWITCH-MODE TEMP"), qvtest::kRelease5308);
}

TEST(SentiotecReplies, Texts) {
  uint8_t value[kEibUnitValueSize];
  std::memset(value, 0, sizeof value);
  // Byte 13 is preset to 'Z' to show which bytes the calls write.
  value[13] = 'Z';
  // The 7 characters "STATUS " are skipped, and ';', CR and LF each become a blank. "heating ok
  // m" fills the 13 bytes, and byte 13 keeps its 'Z'.
  sauna_status_value("STATUS heating;ok\r\nmore", value);
  EXPECT_EQ(Text(value), std::string("heating ok  mZ", 14)) << "7 characters in, 13 taken, the 14th kept";
  // A shorter status zero-fills the rest of the 13 bytes and still leaves byte 13 alone.
  sauna_status_value("idle", value);
  EXPECT_EQ(Text(value), std::string("idle\0\0\0\0\0\0\0\0\0Z", 14));

  // The name comes from the third line's word after its blank ("PRO") and the version from the
  // second line's ("1.2"), giving "PRO(V1.2)". Unlike the status, all 14 bytes are written.
  sauna_info_value("info;\r\nVersion 1.2 build\r\nSENTIOTEC PRO\r\n", value);
  EXPECT_EQ(Text(value), std::string("PRO(V1.2)\0\0\0\0\0", 14));
  sauna_info_value("one line only", value);
  EXPECT_EQ(Text(value), std::string("(V)\0\0\0\0\0\0\0\0\0\0\0", 14));
  // A 15-letter name fills the 14 bytes before the version fits, so only "ABCDEFGHIJKLM(" remains.
  sauna_info_value("i\r\nv 123456789\r\nn ABCDEFGHIJKLMNO\r\n", value);
  EXPECT_EQ(Text(value), "ABCDEFGHIJKLM(") << "cut to 14 bytes";
}

TEST(SentiotecReplies, ConfigurationLines) {
  // The first line is skipped, and each of the next kSaunaConfigLines lines gives one value in
  // order, so "extra 99" is never read.
  const std::string reply =
      "set sauna config\r\n90\r\nsauna on\r\nmode norm\r\na on\r\nb off\r\nc on\r\nd on\r\ne on\r\nf on\r\n"
      "x\r\ny\r\n11\r\n12.5\r\n-13\r\nextra 99\r\n";
  SaunaConfigValues v;
  sauna_config_values(reply, v);
  ASSERT_EQ(v.count, kSaunaConfigLines) << "reading stops after 14 lines";
  const double want[kSaunaConfigLines] = {90, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 11, 12.5, -13};
  for (int i = 0; i < kSaunaConfigLines; ++i) EXPECT_EQ(v.values[i], want[i]) << "line " << i;
  // count is the number of lines read, so a short or empty reply reports only what it holds.
  sauna_config_values("config\r\n80\r\n", v);
  EXPECT_EQ(v.count, 1) << "a short reply sets what it has";
  sauna_config_values("", v);
  EXPECT_EQ(v.count, 0);
}

TEST(SentiotecReplies, WriteCommands) {
  char out[128];
  ASSERT_TRUE(sauna_write_command(1, 1, 0, out, sizeof out));
  EXPECT_STREQ(out, "set sauna on\r\n");
  // An on/off unit takes the value as an integer, so 0.4 is off, while the value of unit 2 is
  // rounded (89.6 gives 90).
  ASSERT_TRUE(sauna_write_command(45, 0.4, 0, out, sizeof out));
  EXPECT_STREQ(out, "set dryprog off\r\n") << "taken as an integer";
  ASSERT_TRUE(sauna_write_command(2, 89.6, 0, out, sizeof out));
  EXPECT_STREQ(out, "set sauna val 90\r\n");
  // A timer unit combines the two numbers into minutes. Unit 24 with 3 and 2 gives 2 x 60 + 3 =
  // 123, unit 23 with 1 and 30 gives 90, and unit 26 with 5 and 1 gives 65.
  ASSERT_TRUE(sauna_write_command(24, 3, 2, out, sizeof out));
  EXPECT_STREQ(out, "set timer val 123\r\n") << "minutes with unit 23 = 2";
  ASSERT_TRUE(sauna_write_command(23, 1, 30, out, sizeof out));
  EXPECT_STREQ(out, "set timer val 90\r\n");
  ASSERT_TRUE(sauna_write_command(26, 5, 1, out, sizeof out));
  EXPECT_STREQ(out, "set heattimer val 65\r\n");
  // These units build no command and return false, as does a value too large to fit.
  for (const int unit : {0, 11, 14, 21, 22, 27, 44, 46, 48, -1})
    EXPECT_FALSE(sauna_write_command(unit, 1, 0, out, sizeof out)) << unit;
  EXPECT_FALSE(sauna_write_command(2, 1e300, 0, out, sizeof out)) << "does not fit";
}

TEST(SentiotecReplies, PollOrder) {
  EXPECT_EQ(sauna_next_cursor(0, false), 1);
  EXPECT_EQ(sauna_next_cursor(23, false), 24);
  // Unit 27's configuration query answers units 27 to 44, so the cursor jumps to 45.
  EXPECT_EQ(sauna_next_cursor(27, false), 45) << "the configuration covers 27 .. 44";
  EXPECT_EQ(sauna_next_cursor(45, false), 46);
  // A failed dryprog at 45 makes the next cursor 47, skipping 46, except at release 5.308.
  EXPECT_EQ(sauna_next_cursor(45, true), qvtest::kRelease5308 ? 46 : 47) << "a failed dryprog skips the mode";
  EXPECT_EQ(sauna_next_cursor(47, false), 48);
  // After 48 the next cursor is 1.
  EXPECT_EQ(sauna_next_cursor(48, false), 1) << "48 starts over at 0";
  EXPECT_EQ(sauna_item(23).kind, SaunaKind::kTimerSplit);
  EXPECT_STREQ(sauna_item(27).query, "get config\r\n");
  EXPECT_EQ(sauna_item(28).query, nullptr);
}

}  // namespace
