// TP1 frames: the bytes a telegram becomes on the bus, and which received
// frames become telegrams.
#include "bus/knx/tp1_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The own individual address 1.1.250, which appears in every frame as the source bytes 0x11 0xFA
// (1<<4|1, then 250).
const uint8_t kOwn[3] = {1, 1, 250};

// Builds a telegram record with a command, a three-part group destination and a length, and copies
// at most kTelegramDataSize bytes of data; with empty data the payload stays as Netvar_Init left
// it.
TelegramRecord Telegram(uint8_t cmd, uint8_t main, uint8_t middle, uint8_t sub, uint8_t len, Bytes data) {
  TelegramRecord t;
  Netvar_Init(t, cmd);
  Netvar_Set_Address3(t, main, middle, sub);
  t.len = len;
  if (!data.empty()) memcpy(t.data, data.data(), data.size() < kTelegramDataSize ? data.size() : kTelegramDataSize);
  return t;
}

// Takes exactly FrameSize() bytes from the frame's buffer, so the comparisons include the checksum
// byte and nothing after it.
Bytes FrameBytes(const CEibMessage_Uart& f) { return Bytes(f.Bytes(), f.Bytes() + f.FrameSize()); }

// Appends the frame checksum: 0xFF XORed with every byte. For the 1-byte write,
// 0xFF^BC^11^FA^0A^03^E2^00^80^7F gives 0xBC, the last byte of the first case.
Bytes WithChecksum(Bytes b) {
  uint8_t sum = 0xFF;
  for (uint8_t x : b) sum ^= x;
  b.push_back(sum);
  return b;
}

struct BuildCase {
  const char* name;
  TelegramRecord telegram;
  bool hops7;
  Bytes frame;
};

TEST(Tp1Frame, TelegramsBecomeTheKnownBusFrames) {
  // Destination 1/2/3 becomes 0x0A 0x03 (main<<3|middle, then sub), and 15/7/255 becomes 0x7F
  // 0xFF. The sixth byte is 0xE0 ORed with the length, so 0xE2 for 2 and 0xEF for 15; hops7 turns
  // it into 0xF2. A length-1 response keeps its value in the last byte: 0x40|(0xC1&0x3F) = 0x41.
  const BuildCase cases[] = {
      {"1-byte write", Telegram(CMD_WRITE, 1, 2, 3, 2, {0x7F}), false,
       {0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x7F, 0xBC}},
      {"routing hop count 7", Telegram(CMD_WRITE, 1, 2, 3, 2, {0x7F}), true,
       WithChecksum({0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xF2, 0x00, 0x80, 0x7F})},
      {"read", Telegram(CMD_READ, 1, 2, 3, 1, {0}), false, {0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE1, 0x00, 0x00, 0x40}},
      {"6-bit value keeps only six bits", Telegram(CMD_RESPONSE, 15, 7, 255, 1, {0xC1}), false,
       WithChecksum({0xBC, 0x11, 0xFA, 0x7F, 0xFF, 0xE1, 0x00, 0x41})},
      {"14 data bytes", Telegram(CMD_WRITE, 0, 0, 1, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), false,
       WithChecksum({0xBC, 0x11, 0xFA, 0x00, 0x01, 0xEF, 0x00, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
  };
  // Every built frame must also pass the frame's own checksum check.
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    CEibMessage_Uart f;
    ASSERT_TRUE(tp1_frame_from_telegram(c.telegram, kOwn, c.hops7, f));
    EXPECT_EQ(FrameBytes(f), c.frame);
    EXPECT_TRUE(f.check_eib_message());
  }
}

TEST(Tp1Frame, UartStreamPairsEveryByteWithItsIndex) {
  CEibMessage_Uart f;
  ASSERT_TRUE(tp1_frame_from_telegram(Telegram(CMD_READ, 1, 2, 3, 1, {0}), kOwn, false, f));
  // EncodeUart returns the stream length: 18 bytes for this 9-byte frame. Each byte is preceded by
  // 0x80 plus its index, except the last, which is preceded by 0x48.
  const int n = f.EncodeUart();
  const Bytes expected = {0x80, 0xBC, 0x81, 0x11, 0x82, 0xFA, 0x83, 0x0A, 0x84,
                          0x03, 0x85, 0xE1, 0x86, 0x00, 0x87, 0x00, 0x48, 0x40};
  EXPECT_EQ(Bytes(f.Stream(), f.Stream() + n), expected);
}

// A middle group above 7 would be ORed into the main group and reach
// another group; len 0 or above 15 does not fit the length field.
TEST(Tp1Frame, TelegramsThatDoNotFitAFrameAreRefused) {
  struct Case {
    TelegramRecord telegram;
    const char* log;
  } cases[] = {
      {Telegram(CMD_WRITE, 1, 8, 3, 2, {1}), "destination 1/8/3 does not fit"},
      {Telegram(CMD_WRITE, 16, 0, 1, 2, {1}), "destination 16/0/1 does not fit"},
      {Telegram(CMD_WRITE, 1, 2, 3, 0, {}), "data length 0 does not fit"},
      {Telegram(CMD_WRITE, 1, 2, 3, 16, {}), "data length 16 does not fit"},
  };
  // Each refusal must both return false and write its reason to the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture log;
    CEibMessage_Uart f;
    EXPECT_FALSE(tp1_frame_from_telegram(c.telegram, kOwn, false, f));
    EXPECT_TRUE(log.Contains(c.log));
  }
}

TEST(Tp1Frame, ParseChecksEverySizeBeforeUse) {
  // The 10-byte 1-byte write from the build test, with its correct checksum 0xBC.
  const Bytes good = {0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x7F, 0xBC};
  Bytes longer = good;
  longer.push_back(0x00);
  Bytes bad_sum = good;
  bad_sum.back() ^= 1;
  Bytes two = good;
  two.insert(two.end(), good.begin(), good.end());
  // The correct checksum here would be 0xFF^BC^11^FA^0A^03^E0^00 = 0x41, so the trailing 0x00 is
  // wrong.
  Bytes len0_bad = {0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE0, 0x00, 0x00};
  struct Case {
    const char* name;
    Bytes in;
    Tp1Result result;
  } cases[] = {
      {"good", good, Tp1Result::kOk},
      {"empty", {}, Tp1Result::kTooShort},
      {"header cut", Bytes(good.begin(), good.begin() + 5), Tp1Result::kTooShort},
      {"body cut", Bytes(good.begin(), good.end() - 1), Tp1Result::kTooShort},
      {"trailing byte", longer, Tp1Result::kTooLong},
      {"two frames", two, Tp1Result::kTooLong},
      {"extended frame control", {0x3C, 0x11, 0xFA, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x7F, 0x3C}, Tp1Result::kBadControl},
      {"wrong checksum", bad_sum, Tp1Result::kBadChecksum},
      // The checksum of a frame without application byte is checked too.
      {"length 0, wrong checksum", len0_bad, Tp1Result::kBadChecksum},
      {"length 0, good checksum", WithChecksum({0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE0, 0x00}), Tp1Result::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEibMessage_Uart f;
    // A single trailing byte or a second frame both count as too long, so the size must match the
    // frame's length field exactly.
    EXPECT_EQ(parse_tp1_frame(c.in.data(), c.in.size(), f), c.result);
  }
}

TEST(Tp1Frame, ReceivedGroupFramesBecomeTelegrams) {
  const TelegramRecord sent[] = {
      Telegram(CMD_WRITE, 1, 2, 3, 2, {0x7F}),
      Telegram(CMD_READ, 15, 7, 255, 1, {0}),
      Telegram(CMD_RESPONSE, 0, 0, 1, 1, {0x3F}),
      Telegram(CMD_WRITE, 3, 1, 9, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}),
  };
  // Build, parse and convert back: the received record takes kOwn as its source, is marked
  // FROM_EIBD, and keeps the command, length and the whole data array.
  for (const TelegramRecord& s : sent) {
    CEibMessage_Uart out;
    ASSERT_TRUE(tp1_frame_from_telegram(s, kOwn, false, out));
    const Bytes wire = FrameBytes(out);
    CEibMessage_Uart in;
    ASSERT_EQ(parse_tp1_frame(wire.data(), wire.size(), in), Tp1Result::kOk);
    TelegramRecord t;
    ASSERT_EQ(tp1_frame_to_telegram(in, t), Tp1Telegram::kOk);
    EXPECT_EQ(t.from, FROM_EIBD);
    EXPECT_EQ(Bytes(t.src_addr, t.src_addr + 3), Bytes(kOwn, kOwn + 3));
    EXPECT_EQ(Bytes(t.dst_addr, t.dst_addr + 3), Bytes(s.dst_addr, s.dst_addr + 3));
    EXPECT_EQ(t.cmd, s.cmd);
    EXPECT_EQ(t.len, s.len);
    // The full kTelegramDataSize array is compared, so bytes past len must match as well.
    EXPECT_EQ(Bytes(t.data, t.data + kTelegramDataSize), Bytes(s.data, s.data + kTelegramDataSize));
  }
}

// Frames to a device (ETS programming, transport acknowledgements) and
// frames without an application byte carry no group value; a main group of
// 16..31 would alias one of the system's internal addresses.
TEST(Tp1Frame, FramesThatAreNoGroupValueAreNotTelegrams) {
  struct Case {
    const char* name;
    Bytes frame;
    Tp1Telegram result;
  } cases[] = {
      {"individual destination", WithChecksum({0xB0, 0x11, 0xFA, 0x11, 0x05, 0x61, 0x43, 0x00}),
       Tp1Telegram::kIndividual},
      {"no application byte", WithChecksum({0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE0, 0x00}), Tp1Telegram::kNoValue},
      {"main group 17", WithChecksum({0xBC, 0x11, 0xFA, 0x89, 0x01, 0xE1, 0x00, 0x81}), Tp1Telegram::kInternalMain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEibMessage_Uart f;
    ASSERT_EQ(parse_tp1_frame(c.frame.data(), c.frame.size(), f), Tp1Result::kOk);
    TelegramRecord t;
    // The field is preset to a nonzero value, so the test shows that a refused conversion clears
    // cmd and len rather than leaving them untouched.
    t.cmd = 9;
    EXPECT_EQ(tp1_frame_to_telegram(f, t), c.result);
    EXPECT_EQ(t.cmd, 0);
    EXPECT_EQ(t.len, 0);
  }
}

TEST(Tp1Frame, TraceAndDumpShowTheFrame) {
  LogCapture log;
  CEibMessage_Uart f;
  ASSERT_TRUE(tp1_frame_from_telegram(Telegram(CMD_WRITE, 1, 2, 3, 2, {0x7F}), kOwn, false, f));
  f.Trace("->EIB: ");
  // The trace line holds the prefix, the source and destination, NO_EIS, the frame in hex and the
  // command name.
  EXPECT_TRUE(log.Contains("->EIB:       1.1.250->1/2/3     NO_EIS  BC 11 FA 0A 03 E2 00 80 7F BC  CMD_WRITE\n"));
  // Dump logs the frame field by field, including the message code, the user data in hex and the
  // checksum.
  f.Dump("<-TPUART\n");
  EXPECT_TRUE(log.Contains("Message Code 0x80:    VALUE_WRITE\n"));
  EXPECT_TRUE(log.Contains("User Data:HEX:  7f\n"));
  EXPECT_TRUE(log.Contains("Checksum:          0xbc\n"));
}

}  // namespace
