// The M-Bus link layer: checksums of long frames, the frames the master
// sends, the refusals of malformed frames and the text form of the traces.
#include "bus/mbus/mbus_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets the cases hold frames as vectors; the empty case hands mbus_parse a size of 0.
MbusCheck Parse(const Bytes& b, MbusMessage& m) { return mbus_parse(b.data(), b.size(), m); }

// Long frames with their checksums worked out by hand: C + A + CI + data,
// mod 256.
TEST(MbusFrame, LongFrameChecksums) {
  // Each case pairs a valid long frame with its expected checksum, which is the byte just before
  // the stop byte 0x16.
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t cs;
  } cases[] = {
      // Set primary address 5 -> 7: 53 + 05 + 51 + 01 + 7A + 07 = 12B.
      {"set address", {0x68, 0x06, 0x06, 0x68, 0x53, 0x05, 0x51, 0x01, 0x7A, 0x07, 0x2B, 0x16}, 0x2B},
      // Control frame without data: 53 + FE + 51 = 1A2.
      {"control frame", {0x68, 0x03, 0x03, 0x68, 0x53, 0xFE, 0x51, 0xA2, 0x16}, 0xA2},
      // A reply of meter 1 with one record 04 13 E8 03 00 00 (1000 l):
      // 08 + 01 + 78 + 04 + 13 + E8 + 03 = 183.
      {"reply", {0x68, 0x09, 0x09, 0x68, 0x08, 0x01, 0x78, 0x04, 0x13, 0xE8, 0x03, 0x00, 0x00, 0x83, 0x16}, 0x83},
      // Sums that stay below 256 and one of exactly 256.
      {"small", {0x68, 0x04, 0x04, 0x68, 0x08, 0x00, 0x78, 0x2F, 0xAF, 0x16}, 0xAF},
      {"wraps to 0", {0x68, 0x04, 0x04, 0x68, 0x08, 0x01, 0x78, 0x7F, 0x00, 0x16}, 0x00},
  };
  for (const Case& c : cases) {
    MbusMessage m;
    EXPECT_EQ(Parse(c.frame, m), MbusCheck::kOk) << c.name;
    EXPECT_EQ(m.cs_calc, c.cs) << c.name;
    // len counts the data bytes only, L minus C, A and CI: for "set address" L = 6 gives 3, the
    // bytes 01 7A 07.
    EXPECT_EQ(m.len, c.frame[1] - 3) << c.name;
    Bytes broken = c.frame;
    // Index size - 2 is the checksum byte; flipping its lowest bit must turn an accepted frame
    // into a checksum refusal.
    broken[broken.size() - 2] ^= 0x01;
    EXPECT_EQ(Parse(broken, m), MbusCheck::kBadChecksum) << c.name;
    // cs_calc is still the expected sum because it is worked out from C, A, CI and data, not read
    // from the stored checksum byte.
    EXPECT_EQ(m.cs_calc, c.cs) << c.name;
    // The builder gives the same bytes.
    MbusMessage built;
    // Rebuilds the frame from C at index 4, A at 5, CI at 6 and L - 3 data bytes from index 7; for
    // the control frame that count is 0.
    ASSERT_TRUE(mbus_long_frame(c.frame[4], c.frame[5], c.frame[6], c.frame.data() + 7, c.frame[1] - 3u, built));
    EXPECT_EQ(Bytes(built.raw, built.raw + built.raw_len), c.frame) << c.name;
  }
}

TEST(MbusFrame, MalformedFramesAreRefused) {
  // The largest long frame: L = 255 gives 4 header bytes, 255 bytes, checksum and stop, 261 in
  // all. The A byte and the data are zero, so the checksum at index 259 is just C + CI.
  Bytes full(261, 0x00);
  full[0] = full[3] = 0x68;
  full[1] = full[2] = 0xFF;
  full[4] = 0x08;
  full[6] = 0x72;
  full[259] = 0x08 + 0x72;
  full[260] = 0x16;
  struct Case {
    const char* name;
    Bytes frame;
    MbusCheck result;
  } cases[] = {
      {"empty", {}, MbusCheck::kEmpty},
      {"ack", {0xE5}, MbusCheck::kOk},
      {"two acks", {0xE5, 0xE5}, MbusCheck::kTooLong},
      {"unknown start", {0x00, 0x7B, 0x05, 0x80, 0x16}, MbusCheck::kUnknownStart},
      {"short frame", {0x10, 0x7B, 0x05, 0x80, 0x16}, MbusCheck::kOk},
      {"short truncated", {0x10, 0x7B, 0x05}, MbusCheck::kTruncated},
      {"short bad checksum", {0x10, 0x7B, 0x05, 0x81, 0x16}, MbusCheck::kBadChecksum},
      {"short bad stop", {0x10, 0x7B, 0x05, 0x80, 0x17}, MbusCheck::kBadStop},
      {"short then ack", {0x10, 0x7B, 0x05, 0x80, 0x16, 0xE5}, MbusCheck::kTooLong},
      {"long header only", {0x68, 0x06, 0x06}, MbusCheck::kTruncated},
      {"long truncated", {0x68, 0x06, 0x06, 0x68, 0x53, 0x05, 0x51}, MbusCheck::kTruncated},
      {"second start", {0x68, 0x03, 0x03, 0x69, 0x53, 0xFE, 0x51, 0xA2, 0x16}, MbusCheck::kSecondStart},
      {"length mismatch", {0x68, 0x03, 0x04, 0x68, 0x53, 0xFE, 0x51, 0xA2, 0x16}, MbusCheck::kLengthMismatch},
      {"L = 2", {0x68, 0x02, 0x02, 0x68, 0x53, 0xFE, 0x51, 0x16}, MbusCheck::kBadLength},
      {"L = 0", {0x68, 0x00, 0x00, 0x68, 0x00, 0x16}, MbusCheck::kBadLength},
      {"long bad stop", {0x68, 0x03, 0x03, 0x68, 0x53, 0xFE, 0x51, 0xA2, 0x00}, MbusCheck::kBadStop},
      {"long then ack", {0x68, 0x03, 0x03, 0x68, 0x53, 0xFE, 0x51, 0xA2, 0x16, 0xE5}, MbusCheck::kTooLong},
      {"L = 255, 261 bytes", full, MbusCheck::kOk},
  };
  // Only the check result is compared here; the field values are checked for the 261-byte frame
  // below.
  for (const Case& c : cases) {
    MbusMessage m;
    EXPECT_EQ(Parse(c.frame, m), c.result) << c.name;
  }
  MbusMessage m;
  ASSERT_EQ(Parse(full, m), MbusCheck::kOk);
  // len is 255 - 3 = 252 data bytes.
  EXPECT_EQ(m.len, 252);
  EXPECT_EQ(m.raw_len, 261);
  EXPECT_EQ(m.stop, 0x16);
}

TEST(MbusFrame, FramesTheMasterSends) {
  // A short frame is 10, C, A, C + A mod 256, 16: 7B + 05 = 80 here, and 40 + FE = 13E gives 3E
  // for the next frame.
  const MbusMessage read = mbus_short_frame(kMbusReqUd2, 5);
  EXPECT_EQ(Bytes(read.raw, read.raw + read.raw_len), (Bytes{0x10, 0x7B, 0x05, 0x80, 0x16}));
  const MbusMessage init = mbus_short_frame(kMbusSndNke, 0xFE);
  EXPECT_EQ(Bytes(init.raw, init.raw + init.raw_len), (Bytes{0x10, 0x40, 0xFE, 0x3E, 0x16}));
  MbusMessage m;
  // 253 data bytes would need L = 256, which does not fit the length byte, so the builder refuses;
  // 252 gives L = 255 and 261 bytes.
  const Bytes too_long(253, 0);
  EXPECT_FALSE(mbus_long_frame(0x53, 1, 0x51, too_long.data(), too_long.size(), m));
  ASSERT_TRUE(mbus_long_frame(0x53, 1, 0x51, too_long.data(), 252, m));
  EXPECT_EQ(m.raw_len, 261);
  // No data still gives the 9-byte frame of header, C, A, CI, checksum and stop.
  ASSERT_TRUE(mbus_long_frame(0x53, 1, 0x51, nullptr, 0, m));
  EXPECT_EQ(m.raw_len, 9);
}

TEST(MbusFrame, TextForm) {
  const Bytes ack{0xE5};
  // The text is each byte as two uppercase hex digits, separated by single spaces.
  EXPECT_EQ(mbus_frame_text(ack.data(), ack.size()), "E5");
  const Bytes read{0x10, 0x7B, 0x05, 0x80, 0x16};
  EXPECT_EQ(mbus_frame_text(read.data(), read.size()), "10 7B 05 80 16");
  const Bytes set{0x68, 0x06, 0x06, 0x68, 0x53, 0x05, 0x51, 0x01, 0x7A, 0x07, 0x2B, 0x16};
  EXPECT_EQ(mbus_frame_text(set.data(), set.size()), "68 06 06 68 53 05 51 01 7A 07 2B 16");
  const Bytes control{0x68, 0x03, 0x03, 0x68, 0x53, 0xFE, 0x51, 0xA2, 0x16};
  // The expected text of this frame ends at its checksum A2 without the stop byte, while the frame
  // above keeps its 16.
  EXPECT_EQ(mbus_frame_text(control.data(), control.size()), "68 03 03 68 53 FE 51 A2");
}

}  // namespace
