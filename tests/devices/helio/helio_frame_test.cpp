// The heat pump's frames: the bytes of a command, the checks of an answer
// (short, damaged, an error, two frames in one read), the value after
// "VAL=" and the trace line.
#include "devices/helio/helio_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Encodes the text into a buffer of kHelioMaxFrame bytes and keeps only the n bytes the encoder
// reports.
std::vector<uint8_t> Frame(const std::string& text) {
  uint8_t out[kHelioMaxFrame];
  const std::size_t n = HelioFrame_ToBytes(text, out);
  return std::vector<uint8_t>(out, out + n);
}

TEST(HelioFrame, CommandBytes) {
  // The text appears byte for byte after seven header bytes and is followed by one trailing byte,
  // so five characters make 13 bytes.
  EXPECT_EQ(Frame("~LIN;"), (std::vector<uint8_t>{0x02, 0xFD, 0xD0, 0x53, 0x00, 0x00, 0x05, 0x7E, 0x4C, 0x49, 0x4E,
                                                   0x3B, 0x99}));
  EXPECT_EQ(Frame("~LOUT"), (std::vector<uint8_t>{0x02, 0xFD, 0xD0, 0x53, 0x00, 0x00, 0x05, 0x7E, 0x4C, 0x4F, 0x55,
                                                   0x54, 0x0F}));
  EXPECT_EQ(Frame(std::string(300, 'x')).size(), kHelioMaxFrame) << "a text is cut to 255 characters";
}

TEST(HelioFrame, AnswersAreChecked) {
  const std::vector<uint8_t> good = Frame("~MP,NR=5,VAL=21.5;");
  std::vector<uint8_t> bad_sum(good);
  // Flipping bit 0 of the trailing byte is enough for kBadChecksum.
  bad_sum[good.size() - 1] = static_cast<uint8_t>(good[good.size() - 1] ^ 0x01);
  std::vector<uint8_t> two = good;
  const std::vector<uint8_t> second = Frame("~LIN;");
  two.insert(two.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    HelioParse result;
  };
  // A frame missing even its last byte is kTooShort, not kBadChecksum. An "~ERR" answer in a valid
  // frame is kError, and of two frames only the first is read.
  const Case cases[] = {
      {"good", good, HelioParse::kOk},
      {"wrong checksum", bad_sum, HelioParse::kBadChecksum},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 6), HelioParse::kTooShort},
      {"text cut", std::vector<uint8_t>(good.begin(), good.end() - 1), HelioParse::kTooShort},
      {"empty", {}, HelioParse::kTooShort},
      {"an error answer", Frame("~ERR,5;"), HelioParse::kError},
      {"two frames in one read", two, HelioParse::kOk},
  };
  for (const Case& c : cases) {
    HelioReply r;
    EXPECT_EQ(parse_helio_frame(c.bytes.data(), c.bytes.size(), r), c.result) << c.name;
  }
  HelioReply r;
  ASSERT_EQ(parse_helio_frame(two.data(), two.size(), r), HelioParse::kOk);
  EXPECT_EQ(r.text, "~MP,NR=5,VAL=21.5;");
  // r.size is the number of bytes the first frame took, so parsing again from that offset reads
  // the next frame; this is how a buffer of several frames is walked.
  ASSERT_EQ(r.size, good.size());
  HelioReply next;
  ASSERT_EQ(parse_helio_frame(two.data() + r.size, two.size() - r.size, next), HelioParse::kOk);
  EXPECT_EQ(next.text, "~LIN;");
}

TEST(HelioFrame, ValueAfterVal) {
  EXPECT_EQ(helio_reply_value("~MP,NR=5,VAL=21.5;"), 21.5);
  // The number runs from "VAL=" to the next separator or to the end of the text; a missing or
  // empty value gives 0.
  EXPECT_EQ(helio_reply_value("~MP,VAL=-3,NR=5;"), -3);
  EXPECT_EQ(helio_reply_value("~MP,NR=5;"), 0) << "no VAL=";
  EXPECT_EQ(helio_reply_value("~MP,VAL=;"), 0);
  EXPECT_EQ(helio_reply_value("VAL=7"), 7) << "no separator after it";
  // Only 64 characters after "VAL=" are read, so 70 ones give the value of 64 ones.
  EXPECT_EQ(helio_reply_value("VAL=" + std::string(70, '1')), std::stod(std::string(64, '1'))) << "64 characters at most";
}

TEST(HelioFrame, TraceLine) {
  const std::vector<uint8_t> f = Frame("~A\r\n");
  // The prefix (9 characters) plus the quoted text with escaped CR and LF (8) makes 17 characters,
  // padded with spaces to 40.
  EXPECT_EQ(helio_trace_line("->HELIO: ", f.data(), f.size(), false),
            "->HELIO: \"~A\\r\\n\"" + std::string(40 - 17, ' '));
  const std::vector<uint8_t> lin = Frame("~LIN;");
  std::vector<uint8_t> bad = lin;
  bad.back() = 0;
  // Here the line carries every byte in hex and, since the frame's last byte was zeroed, ends with
  // the checksum error.
  const std::string line = helio_trace_line("<-HELIO: ", bad.data(), bad.size(), true);
  EXPECT_NE(line.find("HEX: 02 FD D0 53 00 00 05 7E 4C 49 4E 3B 00 "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 12), "\tERROR CRC!!");
}

}  // namespace
