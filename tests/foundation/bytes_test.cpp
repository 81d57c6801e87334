// The byte-order helpers: every width in both orders against hand-written
// images, and the cursors refusing to pass the end of their span.
#include "foundation/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using qv::ByteReader;
using qv::ByteWriter;

// One value, its little-endian image; the big-endian image is the reverse.
struct Image {
  // Names the case in failure traces.
  const char* what;
  // The value's bytes in little-endian order.
  std::vector<uint8_t> le;
};

// Takes its vector by value, so the caller's image is never changed.
std::vector<uint8_t> reversed(std::vector<uint8_t> v) { return std::vector<uint8_t>(v.rbegin(), v.rend()); }

TEST(Bytes, EveryWidthInBothOrders) {
  const Image u16{"u16", {0x34, 0x12}};
  const Image u32{"u32", {0x78, 0x56, 0x34, 0x12}};
  const Image u64{"u64", {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}};
  const Image i16{"i16 -2", {0xFE, 0xFF}};
  const Image i32{"i32 min", {0x00, 0x00, 0x00, 0x80}};
  const Image i64{"i64 -1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  const Image f32{"f32 1.5", {0x00, 0x00, 0xC0, 0x3F}};
  const Image f64{"f64 -2.25", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0}};

  uint8_t b[8];
  // Each check reads both images, then writes both into b over a 0xAA fill. Since put_be writes
  // over put_le's bytes at the same width, the byte just past that width stays 0xAA unless either
  // writer overran.
  auto check = [&](const Image& img, auto get_le, auto get_be, auto put_le, auto put_be, auto value) {
    SCOPED_TRACE(img.what);
    const std::vector<uint8_t> be = reversed(img.le);
    EXPECT_EQ(get_le(img.le.data()), value);
    EXPECT_EQ(get_be(be.data()), value);
    std::memset(b, 0xAA, sizeof b);
    put_le(b, value);
    EXPECT_EQ(std::vector<uint8_t>(b, b + img.le.size()), img.le);
    put_be(b, value);
    EXPECT_EQ(std::vector<uint8_t>(b, b + be.size()), be);
    if (img.le.size() < sizeof b) {
      EXPECT_EQ(b[img.le.size()], 0xAA) << "wrote past its width";
    }
  };
  check(u16, qv::get_u16le, qv::get_u16be, qv::put_u16le, qv::put_u16be, uint16_t{0x1234});
  check(u32, qv::get_u32le, qv::get_u32be, qv::put_u32le, qv::put_u32be, uint32_t{0x12345678});
  check(u64, qv::get_u64le, qv::get_u64be, qv::put_u64le, qv::put_u64be, uint64_t{0x0123456789ABCDEF});
  check(i16, qv::get_i16le, qv::get_i16be, qv::put_i16le, qv::put_i16be, int16_t{-2});
  // The i32 minimum, 0x80000000, is the case in which the sign bit alone is set.
  check(i32, qv::get_i32le, qv::get_i32be, qv::put_i32le, qv::put_i32be, std::numeric_limits<int32_t>::min());
  check(i64, qv::get_i64le, qv::get_i64be, qv::put_i64le, qv::put_i64be, int64_t{-1});
  check(f32, qv::get_f32le, qv::get_f32be, qv::put_f32le, qv::put_f32be, 1.5f);
  check(f64, qv::get_f64le, qv::get_f64be, qv::put_f64le, qv::put_f64be, -2.25);
}

TEST(Bytes, FloatsTravelByBitCopy) {
  uint8_t b[8];
  // Negative zero, NaN and infinity must survive as bits. NaN is checked with isnan because it
  // never compares equal, and -0.0 with signbit because it equals 0.0.
  qv::put_f64le(b, -0.0);
  EXPECT_TRUE(std::signbit(qv::get_f64le(b)));
  qv::put_f64be(b, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(qv::get_f64be(b)));
  qv::put_f32le(b, std::numeric_limits<float>::infinity());
  EXPECT_EQ(qv::get_f32le(b), std::numeric_limits<float>::infinity());
}

TEST(ByteReader, ReadsFieldsInOrder) {
  // Traced: 0x01; then 02 03 little-endian is 0x0302; 04 05 big-endian is 0x0405; 06 is skipped;
  // 07 is taken as a one-byte view; 00 00 C0 3F is 1.5 as a float; and 0xAA is left as the one
  // remaining byte.
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00, 0xC0, 0x3F, 0xAA};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16le(), 0x0302);
  EXPECT_EQ(r.u16be(), 0x0405);
  r.skip(1);
  const uint8_t* seven = r.bytes(1);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(*seven, 0x07);
  EXPECT_EQ(r.f32le(), 1.5f);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.done());
  EXPECT_EQ(r.u8(), 0xAA);
  EXPECT_TRUE(r.done());
}

// Every kind of read at the end of a short span: nothing is read, the
// reader fails and stays failed even for a read that would fit.
TEST(ByteReader, NeverPassesTheEnd) {
  // Only three bytes, so every read below asks for four or more and must fail.
  const uint8_t data[] = {0x11, 0x22, 0x33};
  struct Case {
    const char* what;
    void (*read)(ByteReader&);
  } cases[] = {
      {"u32le", [](ByteReader& r) { EXPECT_EQ(r.u32le(), 0u); }},
      {"u32be", [](ByteReader& r) { EXPECT_EQ(r.u32be(), 0u); }},
      {"u64le", [](ByteReader& r) { EXPECT_EQ(r.u64le(), 0u); }},
      {"i64be", [](ByteReader& r) { EXPECT_EQ(r.i64be(), 0); }},
      {"f64le", [](ByteReader& r) { EXPECT_EQ(r.f64le(), 0.0); }},
      {"bytes", [](ByteReader& r) { EXPECT_EQ(r.bytes(4), nullptr); }},
      {"skip", [](ByteReader& r) { r.skip(4); }},
      {"huge skip", [](ByteReader& r) { r.skip(static_cast<std::size_t>(-1)); }},
      {"copy", [](ByteReader& r) {
         // copy must leave the destination untouched when it fails.
         uint8_t out[4] = {9, 9, 9, 9};
         EXPECT_FALSE(r.copy(out, 4));
         EXPECT_EQ(out[0], 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteReader r(data, sizeof data);
    c.read(r);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    // After a failure remaining is 0, so even a one-byte read yields 0, though three bytes were
    // there.
    EXPECT_EQ(r.u8(), 0) << "a failed reader reads on";
    EXPECT_FALSE(r.ok());
  }
  // A null span with a nonzero size is treated as empty: nothing remains and the first read fails.
  ByteReader empty(nullptr, 5);
  EXPECT_EQ(empty.remaining(), 0u);
  EXPECT_EQ(empty.u8(), 0);
  EXPECT_FALSE(empty.ok());
}

TEST(ByteWriter, WritesInOrderAndRefusesToOverflow) {
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  // Capacity is 7 of an 8-byte buffer. The fields take 1 + 2 + 4 bytes and fill it exactly, so
  // out[7] keeps its 0xEE fill.
  ByteWriter w(out, 7);
  w.u8(0x01);
  w.u16be(0x0203);
  w.i32le(-1);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 7u);
  const uint8_t want[] = {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
  // One more byte does not fit: the writer fails, writes nothing past its capacity and keeps its
  // size.
  w.u8(0x55);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out[7], 0xEE);
  EXPECT_EQ(w.size(), 7u);
}

}  // namespace
