// The Refusol frames: the bytes of a request, the checks of a reply in
// their order (a cut reply is refused), two replies in one read, and the
// value by the unit's type.
#include "devices/wr_refusol/refusol_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds a 24-byte reply from address 1 with parameter byte 0x23. The word goes big-endian into
// bytes 7 to 10, and the last byte is the XOR of all bytes before it, so changing any single byte
// breaks the checksum.
std::vector<uint8_t> Reply(uint8_t function, uint32_t word) {
  std::vector<uint8_t> r(kRefusolFrameSize, 0);
  r[0] = 0x02;
  r[1] = 22;
  r[2] = 1;
  r[3] = function;
  r[4] = 0x23;
  r[7] = static_cast<uint8_t>(word >> 24);
  r[8] = static_cast<uint8_t>(word >> 16);
  r[9] = static_cast<uint8_t>(word >> 8);
  r[10] = static_cast<uint8_t>(word);
  uint8_t x = 0;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) x ^= r[i];
  r.back() = x;
  return r;
}

TEST(RefusolFrame, RequestBytes) {
  uint8_t out[kRefusolFrameSize];
  // Address 1, parameter 0x0123, value 0: byte 3 takes 0x60 ORed with the parameter's high bits,
  // giving 0x61, and byte 4 takes its low byte. The checksum 0x57 is 0x02^0x16^0x01^0x61^0x23.
  RefusolRequest_ToBytes(1, 0x0123, 0, out);
  std::vector<uint8_t> want = {0x02, 0x16, 0x01, 0x61, 0x23, 0x00, 0x00};
  want.resize(23, 0x00);
  want.push_back(0x57);
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), want);
  // The address 257 wraps to 1, parameter 0x0A05 gives 0x60|0x0A = 0x6A, and the value 0x0102 goes
  // big-endian into bytes 5 and 6.
  RefusolRequest_ToBytes(257, 0x0A05, 0x0102, out);
  EXPECT_EQ(out[2], 1) << "the address modulo 256";
  EXPECT_EQ(out[3], 0x6A);
  EXPECT_EQ(out[5], 0x01);
  EXPECT_EQ(out[6], 0x02);
}

TEST(RefusolFrame, RepliesAreChecked) {
  const std::vector<uint8_t> good = Reply(0x51, 300);
  std::vector<uint8_t> bad_sum = good;
  bad_sum[10] ^= 0x01;
  std::vector<uint8_t> bad_start = Reply(0x51, 300);
  // Changing 0x02 to 0x03 flips bit 0, so flipping bit 0 of the checksum as well keeps the XOR
  // fitting and leaves only the start byte wrong.
  bad_start[0] = 0x03;
  bad_start.back() ^= 0x01;  // the checksum still fits
  std::vector<uint8_t> two = good;
  const std::vector<uint8_t> second = Reply(0x51, 7);
  two.insert(two.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    RefusolParse result;
  };
  const Case cases[] = {
      {"good", good, RefusolParse::kOk},
      {"wrong checksum", bad_sum, RefusolParse::kBadChecksum},
      {"cut: 23 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), RefusolParse::kTooShort},
      {"empty", {}, RefusolParse::kTooShort},
      {"wrong start", bad_start, RefusolParse::kBadHeader},
      {"function 0x61", Reply(0x61, 300), RefusolParse::kBadFunction},
      {"two replies in one read", two, RefusolParse::kOk},
  };
  for (const Case& c : cases) {
    uint32_t word = 0;
    EXPECT_EQ(parse_refusol_reply(c.bytes.data(), c.bytes.size(), word), c.result) << c.name;
  }
  uint32_t word = 0;
  // The parser takes only the first frame of a longer buffer, so the second reply is reached by
  // stepping one frame size on.
  ASSERT_EQ(parse_refusol_reply(two.data(), two.size(), word), RefusolParse::kOk);
  EXPECT_EQ(word, 300u);
  ASSERT_EQ(parse_refusol_reply(two.data() + kRefusolFrameSize, two.size() - kRefusolFrameSize, word),
            RefusolParse::kOk);
  EXPECT_EQ(word, 7u);
}

TEST(RefusolFrame, Values) {
  // With type 11 the word is read as signed, so all ones is -1. With 9 its bits are a float,
  // 0x42C80000 being 100.0. With 5 the same bits stay the unsigned integer 1120403456.
  EXPECT_EQ(refusol_value(0x0000012C, 11), 300);
  EXPECT_EQ(refusol_value(0xFFFFFFFF, 11), -1);
  EXPECT_EQ(refusol_value(0x42C80000, 9), 100.0);
  EXPECT_EQ(refusol_value(0x42C80000, 5), 1120403456);
}

}  // namespace
