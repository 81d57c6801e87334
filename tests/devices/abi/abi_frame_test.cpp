// Frames of the alarm panel's link: the bytes our messages become, which
// received frames are taken and why the others are refused, and the trace
// line at both release levels.
#include "devices/abi/abi_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/release_level.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Wire(const AbiMsg& m) { return Bytes(m.wire, m.wire + m.wire_length); }

// A well-formed frame from the panel.
Bytes PanelFrame(uint8_t a, uint8_t f, uint8_t n, const Bytes& data) {
  return Wire(AbiMsg_Make(a, f, n, data.data(), data.size()));
}

TEST(AbiFrame, MessagesBecomeTheirFrames) {
  // A poll request without data and a variant-0 command with three bytes.
  EXPECT_EQ(Wire(AbiMsg_Make(0x00, 0x90, 0x00)), (Bytes{0x02, 0x03, 0x03, 0x02, 0x00, 0x90, 0x00, 0x90, 0x03}));
  EXPECT_EQ(Wire(AbiMsg_Make(0x80, 0x88, 0x00, {0x10, 0x20, 0x02})),
            (Bytes{0x02, 0x06, 0x06, 0x02, 0x80, 0x88, 0x00, 0x10, 0x20, 0x02, 0x3A, 0x03}));
  const AbiMsg m = AbiMsg_Make(0x90, 0xAE, 0x02);
  EXPECT_EQ(m.count, 0);
  EXPECT_EQ(m.checksum, 0x40);  // (0x90 + 0xAE + 0x02) mod 256
  EXPECT_EQ(m.wire_length, 9);
}

TEST(AbiFrame, ReceivedFramesAreReadBackWhole) {
  Bytes data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const Bytes& d : {Bytes{}, Bytes{0x08}, data}) {
    const Bytes frame = PanelFrame(0x00, 0x27, 0x01, d);
    AbiMsg m;
    ASSERT_EQ(parse_abi_frame(frame.data(), frame.size(), m), AbiFrame::kOk) << d.size();
    EXPECT_EQ(m.F, 0x27);
    EXPECT_EQ(m.N, 0x01);
    EXPECT_EQ(Bytes(m.data, m.data + m.count), d);
  }
}

TEST(AbiFrame, MalformedFramesAreRefused) {
  const Bytes good = PanelFrame(0x00, 0x27, 0x00, {0x01, 0x02});
  auto with = [&](std::size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes two = good;
  two.insert(two.end(), good.begin(), good.end());
  // L = 68 announces 65 data bytes: one more than a message may carry.
  Bytes long_frame{0x02, 68, 68, 0x02, 0x00, 0x20, 0x00};
  long_frame.resize(7 + 65 + 2, 0);
  struct Case {
    const char* name;
    Bytes frame;
    AbiFrame result;
  } cases[] = {
      {"empty", {}, AbiFrame::kTooShort},
      {"header cut", Bytes(good.begin(), good.begin() + 6), AbiFrame::kTooShort},
      {"data cut", Bytes(good.begin(), good.begin() + 8), AbiFrame::kTooShort},
      {"no ETX", Bytes(good.begin(), good.end() - 1), AbiFrame::kTooShort},
      {"length bytes differ", with(2, 0x06), AbiFrame::kLengthMismatch},
      {"L below 3", {0x02, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03}, AbiFrame::kBadLength},
      {"L 68", long_frame, AbiFrame::kBadLength},
      {"checksum", with(9, 0x2B), AbiFrame::kBadChecksum},
      {"closing byte", with(10, 0x04), AbiFrame::kBadEnd},
      {"two frames in one buffer", two, AbiFrame::kTooLong},
  };
  for (const Case& c : cases) {
    AbiMsg m;
    m.F = 0x55;
    EXPECT_EQ(parse_abi_frame(c.frame.data(), c.frame.size(), m), c.result) << c.name;
    EXPECT_EQ(m.F, 0x55) << c.name << ": a refused frame stores nothing";
  }
}

TEST(AbiFrame, HeaderGivesTheAnnouncedDataEvenWhenRefused) {
  // The link reads the announced bytes before it answers NAK, so the line
  // stays in step with the panel.
  const uint8_t mismatch[7] = {0x02, 0x10, 0x11, 0x02, 0x00, 0x20, 0x00};
  AbiHeader h;
  EXPECT_EQ(parse_abi_header(mismatch, 7, h), AbiFrame::kLengthMismatch);
  EXPECT_EQ(h.announced, 13u);
  const uint8_t l3[7] = {0x02, 0x03, 0x03, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(parse_abi_header(l3, 7, h), AbiFrame::kOk);
  EXPECT_EQ(h.announced, 0u);
  const uint8_t l67[7] = {0x02, 67, 67, 0x02, 0x00, 0x20, 0x00};
  EXPECT_EQ(parse_abi_header(l67, 7, h), AbiFrame::kOk);
  EXPECT_EQ(h.announced, 64u);
}

TEST(AbiFrame, TraceLineNamesTheFunctionOnlyAtTheOlderRelease) {
  const AbiMsg with_data = AbiMsg_Make(0x80, 0x88, 0x00, {0x10, 0x20, 0x02});
  const AbiMsg without = AbiMsg_Make(0x00, 0x90, 0x00);
  if (qvtest::kRelease5308) {
    EXPECT_EQ(abi_trace_line("->ABI::", with_data),
              "->ABI::Telegramm MeldungenA:0x80,F:0x88,N:0x00, - length: 3, data: 10:20:02:\n");
    EXPECT_EQ(abi_trace_line("->ABI::", without), "->ABI::Sicherungsbereich\n");
  } else {
    EXPECT_EQ(abi_trace_line("->ABI::", with_data), "->ABI::A:0x80,F:0x88,N:0x00, - length: 3, data: 10:20:02:\n");
    EXPECT_EQ(abi_trace_line("<-ABI::", without), "<-ABI::\n");
  }
  EXPECT_STREQ(abi_function_name(0x3A), "Reserviert MC1200");
  EXPECT_STREQ(abi_function_name(0x41), "unknown");
}

}  // namespace
