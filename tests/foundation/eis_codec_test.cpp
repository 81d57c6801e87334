// The KNX value codec against the byte patterns that bus devices and panels
// send, at the release level this build is made for.
#include "foundation/eis_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tests/support/release_level.h"

namespace {

// Infinities and NaN feed the saturation and NaN cases, where each encoder must still produce a
// defined byte pattern.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills a kEisDataSize field with 0xAA before encoding and returns its first n bytes, so any byte
// the encoder leaves unwritten shows up as 0xAA instead of passing as zero.
std::vector<uint8_t> encoded(unsigned eis, double value, std::size_t n) {
  uint8_t buf[kEisDataSize];
  std::memset(buf, 0xAA, sizeof buf);
  eis_encode(eis, buf, value);
  return std::vector<uint8_t>(buf, buf + n);
}

// Copies the given bytes into a zeroed field, so a short byte list decodes as if the remaining
// bytes were 0; callers pass at most kEisDataSize bytes.
double decoded(unsigned eis, std::vector<uint8_t> bytes, uint8_t is_signed) {
  uint8_t buf[kEisDataSize] = {};
  std::memcpy(buf, bytes.data(), bytes.size());
  return eis_decode(eis, buf, is_signed);
}

struct FloatCase {
  double value;
  uint16_t word;
  double back;  // the word decoded again
};

TEST(KnxFloat, EncodesAndDecodesTruncatingToOneDecimal) {
  const FloatCase cases[] = {
      {21.5, 0x0C33, 21.5},
      {21.56, 0x0C36, 21.5},    // hundredths kept on the wire, dropped on decode
      {-21.56, 0x8BCA, -21.5},
      {-1.0, 0x879C, -1.0},
      {0.0, 0x0000, 0.0},
      {20.47, 0x0BFF, 20.4},    // 2047 hundredths are halved already
      {0.29, 0x001C, 0.2},      // 0.29 * 100 lies just below 29
      {-0.005, 0x8000, 0.0},    // sign bit without mantissa
      {670433.28, 0x7FFE, 670433.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The word holds a sign, a 4-bit exponent E and an 11-bit mantissa M worth M·2^E hundredths:
    // 0x0C33 has E = 1 and M = 0x433 = 1075, so 2150 hundredths, which is 21.5.
    const uint16_t w = knx_float_encode(c.value);
    EXPECT_EQ(w, c.word);
    // The bus carries the word high byte first, so bytes[0] is w >> 8.
    const uint8_t bytes[2] = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    EXPECT_DOUBLE_EQ(knx_float_decode(bytes), c.back);
  }
}

TEST(KnxFloat, DecodesWordsFromTheBus) {
  const struct {
    uint8_t b0, b1;
    int32_t raw;
    double value;
  } cases[] = {
      {0x0C, 0x35, 2154, 21.5},
      {0x7F, 0xFF, 67076096, 670760.9},
      {0x80, 0x00, 0, 0.0},
      {0xF8, 0x02, -67043328, -670433.2},
      {0x87, 0x9C, -100, -1.0},
  };
  for (const auto& c : cases) {
    const uint8_t bytes[2] = {c.b0, c.b1};
    // knx_float_raw gives the untruncated value in hundredths: 0x0C35 has M = 0x435 = 1077 and E =
    // 1, so 2154. knx_float_decode then truncates to one decimal, giving 21.5.
    EXPECT_EQ(knx_float_raw(bytes), c.raw);
    EXPECT_DOUBLE_EQ(knx_float_decode(bytes), c.value);
  }
}

// Beyond the 2-byte float's range the exponent would need a fifth bit and
// spill into the sign: a huge temperature must not arrive as a negative one.
TEST(KnxFloat, OutOfRangeSaturatesAtTheLargestWordAndNaNGivesZero) {
  const struct {
    double value;
    uint16_t word;
  } cases[] = {
      {670760.95, 0x7FFE}, {670760.96, 0x7FFE},  {670761.0, 0x7FFE},     {1e12, 0x7FFE},
      {1e308, 0x7FFE},     {kInf, 0x7FFE},       {-670760.96, 0xF802},   {-1e308, 0xF802},
      {-kInf, 0xF802},     {kNaN, 0x0000},       {-kNaN, 0x0000},
  };
  // Positive overflow and +infinity saturate at 0x7FFE, one below 0x7FFF, which the decoder still
  // reads as 670760.9. Negative overflow stops at 0xF802, and NaN of either sign encodes as zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(knx_float_encode(c.value), c.word);
  }
}

TEST(EisCodec, LengthByteOfEveryType) {
  const uint8_t expected[] = {1, 1, 1, 4, 4, 3, 2, 1, 1, 5, 3, 5, 5, 2, 2, 15};
  // Types above 15, including 0x105, report length 1, so the length lookup does not reduce the
  // type to its low byte the way eis_encode and eis_decode do (0x105 encodes as EIS_5 below).
  for (unsigned eis = 0; eis < 16; ++eis) EXPECT_EQ(eis_get_len(eis), expected[eis]) << "EIS " << eis;
  EXPECT_EQ(eis_get_len(16), 1);
  EXPECT_EQ(eis_get_len(255), 1);
  EXPECT_EQ(eis_get_len(0x105), 1);
}

struct EncodeCase {
  unsigned eis;
  double value;
  std::vector<uint8_t> bytes;  // followed by zeros up to 14
};

void expect_encodes(const EncodeCase& c) {
  SCOPED_TRACE(testing::Message() << "EIS " << c.eis << " value " << c.value);
  std::vector<uint8_t> want = c.bytes;
  // The expected bytes are padded with zeros to kEisDataSize, so each case also checks that the
  // encoder clears the whole field behind its value, which the 0xAA prefill would otherwise
  // expose.
  want.resize(kEisDataSize, 0);
  EXPECT_EQ(encoded(c.eis, c.value, kEisDataSize), want);
}

// Integer types keep the low bytes after clamping: 300 is 0x12C, so EIS_2 writes 0x2C, and
// 16777221 is 0x1000005, so EIS_3 writes 00 00 05.
TEST(EisCodec, EncodesEveryTypeAtBothLevels) {
  const EncodeCase cases[] = {
      {EIS_NONE, 21.5, {0x0C, 0x33}},
      {EIS_1, 0.5, {0x01}},
      {EIS_1, -3, {0x01}},
      {EIS_1, 0, {0x00}},
      {EIS_1, kNaN, {0x00}},
      {EIS_2, 300, {0x2C}},
      {EIS_2, -1, {0x00}},
      {EIS_2, 1e12, {0xFF}},   // saturates at 4294967295 before the low byte is taken
      {EIS_2, kNaN, {0x00}},
      {EIS_3, 0x123456, {0x12, 0x34, 0x56}},
      {EIS_3, 16777221, {0x00, 0x00, 0x05}},
      {EIS_3, -7, {0x00, 0x00, 0x00}},
      {EIS_4, 12345, {}},
      {EIS_5, -21.56, {0x8B, 0xCA}},
      {EIS_5, 1e9, {0x7F, 0xFE}},
      {EIS_6, 100, {0xFF}},
      {EIS_6, 50, {0x80}},
      {EIS_6, 0.1, {0x01}},
      {EIS_6, 100.5, {0xFF}},
      {EIS_6, -3, {0x00}},
      {EIS_6, kNaN, {0x00}},
      {EIS_6, kInf, {0xFF}},
      {EIS_7, 0, {0x00}},
      {EIS_9, 21.5, {0x41, 0xAC, 0x00, 0x00}},
      {EIS_9, -2.0, {0xC0, 0x00, 0x00, 0x00}},
      {EIS_9, 1e300, {0x7F, 0x80, 0x00, 0x00}},   // beyond single precision: infinity, as IEEE rounds
      {EIS_9, -1e300, {0xFF, 0x80, 0x00, 0x00}},
      {EIS_10, 70000, {0x11, 0x70}},
      {EIS_10, -5, {0x00, 0x00}},
      {EIS_10, 65535.9, {0xFF, 0xFF}},
      {EIS_11, 123456789, {0x07, 0x5B, 0xCD, 0x15}},
      {EIS_11, kNaN, {0x00, 0x00, 0x00, 0x00}},
      {EIS_12, 21.5, {0x0C, 0x33}},
      {EIS_13, 65.7, {0x41}},
      {EIS_14, 255, {0xFF}},
      {EIS_14, -5, {0x00}},
      {EIS_15, 266, {}},
      {16, 21.5, {0x0C, 0x33}},
      {0x105, -21.56, {0x8B, 0xCA}},   // only the low byte of the type counts
  };
  for (const auto& c : cases) expect_encodes(c);
}

TEST(EisCodec, EncodingsThatDifferBetweenReleases) {
  // kRelease5308 picks the bytes for the release level the build targets. At the newer level
  // EIS_11 writes a clamped signed 32-bit value (-5 as FFFFFFFB, 3e9 as 7FFFFFFF). At the older
  // level it writes an unsigned value clamped at 0 (3e9 as B2D05E00, -5 as 0).
  const bool old = qvtest::kRelease5308;
  const EncodeCase cases[] = {
      {EIS_7, 5, {static_cast<uint8_t>(old ? 0x01 : 0x05)}},
      {EIS_8, 200, {static_cast<uint8_t>(old ? 0x01 : 0xC8)}},
      {EIS_8, kNaN, {0x00}},
      {EIS_11, -5, old ? std::vector<uint8_t>{0, 0, 0, 0} : std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFB}},
      {EIS_11, 3e9, old ? std::vector<uint8_t>{0xB2, 0xD0, 0x5E, 0x00} : std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF}},
      {EIS_11, -1e12, old ? std::vector<uint8_t>{0, 0, 0, 0} : std::vector<uint8_t>{0x80, 0x00, 0x00, 0x00}},
      {EIS_11, 1e12, old ? std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF} : std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) expect_encodes(c);
}

struct DecodeCase {
  unsigned eis;
  std::vector<uint8_t> bytes;
  uint8_t is_signed;
  double value;
};

// EIS_6 scales 0..255 to 0..100 and truncates: 127·100/255 is 49.8, so 49. EIS_15 sums the first
// four bytes: 65+66+67+68 gives 266, and four 0xFF give 1020. 0x10A decodes as EIS_10.
TEST(EisCodec, DecodesEveryType) {
  const bool old = qvtest::kRelease5308;
  const DecodeCase cases[] = {
      {EIS_NONE, {0x0C, 0x33}, 0, 12},  // first byte only, although it encodes a float
      {EIS_1, {0x41}, 0, 1},
      {EIS_1, {0x00}, 0, 0},
      {EIS_2, {0xFE}, 1, 254},
      {EIS_3, {0x12, 0x34, 0x56, 0x78}, 0, 0x123456},
      {EIS_4, {0xFF, 0xFF, 0xFF}, 0, 0},
      {EIS_5, {0x0C, 0x36}, 0, 21.5},
      {EIS_5, {0x8B, 0xCA}, 1, -21.5},
      {EIS_6, {255}, 0, 100},
      {EIS_6, {128}, 0, 50},
      {EIS_6, {127}, 0, 49},
      {EIS_7, {0x80}, 1, 128},
      {EIS_9, {0x41, 0xAC, 0x00, 0x00}, 0, 21.5},
      {EIS_10, {0xFF, 0xFB}, 1, -5},
      {EIS_10, {0xFF, 0xFB}, 0, 65531},
      {EIS_11, {0xFF, 0xFF, 0xFF, 0xFB}, 1, -5},
      {EIS_11, {0xFF, 0xFF, 0xFF, 0xFB}, 0, 4294967291.0},
      {EIS_12, {0x0C, 0x33}, 0, 12},
      {EIS_13, {0x41, 0x42}, 0, 65},
      {EIS_14, {0xFB}, 0, 251},
      {EIS_14, {0xFB}, 1, old ? 251.0 : -5.0},  // the older level ignores the signed flag here
      {EIS_15, {'A', 'B', 'C', 'D', 'E'}, 0, 266},
      {EIS_15, {0xFF, 0xFF, 0xFF, 0xFF}, 1, 1020},
      {200, {0x0C, 0x33}, 0, 12},
      {0x10A, {0xFF, 0xFB}, 1, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "EIS " << c.eis << " signed " << int(c.is_signed));
    EXPECT_DOUBLE_EQ(decoded(c.eis, c.bytes, c.is_signed), c.value);
  }
}

TEST(EisCodec, Eis1DecodeNormalisesTheCallersByteOnlyWhenWritable) {
  uint8_t buf[kEisDataSize] = {0x41, 0x41};
  // The writable overload rewrites the caller's byte 0 to exactly 0x01 and leaves byte 1 alone.
  EXPECT_EQ(eis_decode(EIS_1, buf, 0), 1.0);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x41);

  // A const buffer selects the read-only overload, which returns the same value without changing
  // the byte.
  const uint8_t ro[kEisDataSize] = {0x41};
  EXPECT_EQ(eis_decode(EIS_1, ro, 0), 1.0);
  EXPECT_EQ(ro[0], 0x41);
}

TEST(EisCodec, RoundTripsWhatEachTypeCanHold) {
  const struct {
    unsigned eis;
    double value;
  } cases[] = {{EIS_1, 1}, {EIS_2, 200}, {EIS_3, 16777215}, {EIS_5, -27.3}, {EIS_6, 100},
               {EIS_9, 0.25}, {EIS_10, 65535}, {EIS_11, 2147483647}, {EIS_13, 90}, {EIS_14, 7}};
  // The listed values survive each type's clamping and the one-decimal truncation, so the decoded
  // value equals the input exactly.
  for (const auto& c : cases) {
    uint8_t buf[kEisDataSize];
    eis_encode(c.eis, buf, c.value);
    EXPECT_DOUBLE_EQ(eis_decode(c.eis, buf, 0), c.value) << "EIS " << c.eis;
  }
}

// The sized forms serve buffers that are not a 14-byte value field (a short
// frame payload); they must stay inside them. Exact-size heap buffers let
// AddressSanitizer catch a single byte too many.
TEST(EisCodec, SizedDecodeNeverReadsPastTheGivenLength) {
  const struct {
    unsigned eis;
    std::vector<uint8_t> bytes;
    double value;  // missing bytes count as 0
  } cases[] = {
      {EIS_11, {0xFF, 0xFF}, 4294901760.0},
      {EIS_9, {0x41}, 8.0},
      {EIS_3, {0x01, 0x02}, 0x010200},
      {EIS_5, {0x0C}, 20.4},
      {EIS_15, {'A', 'B'}, 131},
      {EIS_10, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "EIS " << c.eis);
    // The empty case still allocates one byte, so the decoder gets a non-null pointer with length
    // 0. Missing bytes read as zero: EIS_11 FF FF becomes 0xFFFF0000 = 4294901760, and EIS_5 0x0C
    // alone is the word 0x0C00, 2048 hundredths, truncated to 20.4.
    std::unique_ptr<uint8_t[]> heap(new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    if (!c.bytes.empty()) std::memcpy(heap.get(), c.bytes.data(), c.bytes.size());
    // Both the const and the writable overloads run against the same exact-size buffer, since the
    // writable one may rewrite bytes.
    const uint8_t* ro = heap.get();
    EXPECT_DOUBLE_EQ(eis_decode(c.eis, ro, c.bytes.size(), 0), c.value);
    EXPECT_DOUBLE_EQ(eis_decode(c.eis, heap.get(), c.bytes.size(), 0), c.value);
  }
  // A null buffer with length 0 is accepted and decodes to 0.
  EXPECT_EQ(eis_decode(EIS_1, static_cast<uint8_t*>(nullptr), 0, 0), 0.0);
}

TEST(EisCodec, SizedEncodeWritesOnlyTheGivenLength) {
  std::unique_ptr<uint8_t[]> heap(new uint8_t[2]);
  // With length 2, only the high two bytes of the big-endian 123456789 (0x075BCD15) are written.
  eis_encode(EIS_11, heap.get(), 2, 123456789);
  EXPECT_EQ(heap[0], 0x07);
  EXPECT_EQ(heap[1], 0x5B);

  uint8_t wide[20];
  std::memset(wide, 0xAA, sizeof wide);
  eis_encode(EIS_5, wide, sizeof wide, 21.5);
  EXPECT_EQ(wide[0], 0x0C);
  // Inside a larger buffer the sized encode still clears every byte up to the end of the 14-byte
  // encoding.
  EXPECT_EQ(wide[13], 0x00);
  EXPECT_EQ(wide[14], 0xAA);  // the encoding is 14 bytes, the rest is the caller's
}

}  // namespace
