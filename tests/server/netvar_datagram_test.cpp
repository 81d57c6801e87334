// Telegram datagrams between servers: the byte layout peers rely on, the
// checks a received datagram must pass, and the own-echo test.
#include "foundation/netvar_datagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TelegramRecord sample_telegram() {
  TelegramRecord t{};
  t.src_addr[0] = 1;
  t.src_addr[1] = 1;
  t.src_addr[2] = 250;
  t.eis_typ = 5;
  t.dst_addr[0] = 1;
  t.dst_addr[1] = 2;
  t.dst_addr[2] = 3;
  t.from = FROM_LOGIC;
  t.cmd = CMD_WRITE;
  t.len = 3;
  t.data[0] = 0x0C;
  t.data[1] = 0x1A;
  return t;
}

// The expected bytes put a 20-byte header before the telegram: 20 + 24 payload bytes gives the
// total length of 44 at offsets 14–15. Sender id and sequence are little-endian, so 0x12345678
// appears as 78 56 34 12. The telegram's data bytes after the first two stay 0 because
// sample_telegram zero-initialises the record; len 3 does not fill them.
TEST(NetvarDatagram, LayoutByOffset) {
  uint8_t d[kNetvarDatagramSize];
  NETVAR_build_datagram(sample_telegram(), 0x12345678u, 1, d);
  const std::vector<uint8_t> expected = {
      0x00, 'E',  'I',  'B',                     // identity
      0x78, 0x56, 0x34, 0x12,                    // sender id
      0,    0,    0,    0,                       // word 8, reserved
      24,   0,    44,   0,                       // payload size, total length
      1,    0,    0,    0,                       // sequence, reserved
      1,    1,    250,  5,    1, 2, 3, FROM_LOGIC, CMD_WRITE, 3,  // telegram
      0x0C, 0x1A, 0,    0,    0, 0, 0, 0,          0,         0, 0, 0, 0, 0,
  };
  EXPECT_EQ(std::vector<uint8_t>(d, d + sizeof(d)), expected);

  // A sequence of 0xFFFF fills both bytes 16 and 17, so the field holds the full 16 bits and is
  // not cut to one byte.
  NETVAR_build_datagram(sample_telegram(), 0, 0xFFFF, d);
  EXPECT_EQ(d[16], 0xFF);
  EXPECT_EQ(d[17], 0xFF);
}

TEST(NetvarDatagram, ReceivedTelegramsComeFromTheBroadcast) {
  uint8_t d[kNetvarDatagramSize];
  NETVAR_build_datagram(sample_telegram(), 0xCAFE8001u, 7, d);
  // Byte 0 is already 0x00 from the build, so only bytes 1–3 are overwritten. The trace gets
  // identity + 1 because the leading NUL would end the C string at once.
  for (const char* identity : {"\0EIB", "\0-S3"}) {
    SCOPED_TRACE(identity + 1);
    d[1] = static_cast<uint8_t>(identity[1]);
    d[2] = static_cast<uint8_t>(identity[2]);
    d[3] = static_cast<uint8_t>(identity[3]);
    NetvarDatagram got;
    ASSERT_EQ(NETVAR_parse_datagram(d, sizeof(d), got), NetvarParseResult::kOk);
    EXPECT_EQ(got.sender_id, 0xCAFE8001u);
    EXPECT_EQ(got.sequence, 7);
    EXPECT_EQ(got.telegram.from, FROM_BROADCAST);
    TelegramRecord want = sample_telegram();
    want.from = FROM_BROADCAST;
    // Apart from `from`, which parsing replaces whatever was sent (here FROM_LOGIC), the memcmp
    // over the whole record shows that every field comes through unchanged.
    EXPECT_EQ(std::memcmp(&got.telegram, &want, sizeof(want)), 0);
  }
}

TEST(NetvarDatagram, MalformedDatagramsAreDropped) {
  uint8_t good[kNetvarDatagramSize];
  NETVAR_build_datagram(sample_telegram(), 1, 1, good);
  // Copies the good datagram, then cuts it or pads it to `size` with 0xAA and sets byte 0. The
  // little-endian length field goes into bytes 14–15 only when the copy is at least 16 bytes long;
  // at size 15 the field is left cut after one byte.
  auto with = [&](std::size_t size, uint16_t length_field, uint8_t first = 0x00) {
    std::vector<uint8_t> v(good, good + sizeof(good));
    v.resize(size, 0xAA);
    if (size > 0) v[0] = first;
    if (size > 15) {
      v[14] = static_cast<uint8_t>(length_field & 0xFF);
      v[15] = static_cast<uint8_t>(length_field >> 8);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    NetvarParseResult result;
  } cases[] = {
      {"empty", {}, NetvarParseResult::kWrongHeader},
      {"identity cut", {0x00, 'E', 'I'}, NetvarParseResult::kWrongHeader},
      {"wrong identity", with(44, 44, 'X'), NetvarParseResult::kWrongHeader},
      {"other text", {0x00, 'K', 'N', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 0}, NetvarParseResult::kWrongHeader},
      {"length field cut", with(15, 0), NetvarParseResult::kWrongLength},
      {"length field says 45", with(44, 45), NetvarParseResult::kWrongLength},
      {"length field says 43", with(44, 43), NetvarParseResult::kWrongLength},
      {"header only", with(20, 20), NetvarParseResult::kTooShort},
      {"telegram cut", with(43, 43), NetvarParseResult::kTooShort},
      {"longer datagram with its length", with(60, 60), NetvarParseResult::kOk},
  };
  // The cases show the order of the checks: identity first, then whether the length field matches
  // the received size, then whether there is room for a whole telegram. "header only" has a
  // matching length of 20 and still fails as too short. A 60-byte datagram whose field says 60 is
  // accepted, so bytes past the telegram are allowed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetvarDatagram got;
    // The preset 99 shows that a rejected datagram leaves the output untouched.
    got.sender_id = 99;
    EXPECT_EQ(NETVAR_parse_datagram(c.datagram.data(), c.datagram.size(), got), c.result);
    if (c.result != NetvarParseResult::kOk) {
      EXPECT_EQ(got.sender_id, 99u);
    }
  }
  EXPECT_STREQ(NETVAR_parse_error_text(NetvarParseResult::kWrongHeader), "NETVAR::read udp wrong hdr\n");
  EXPECT_STREQ(NETVAR_parse_error_text(NetvarParseResult::kWrongLength), "NETVAR::read udp wrong length\n");
}

TEST(NetvarDatagram, OnlyTheOwnIdIsAnEcho) {
  const uint32_t own = 0x1234A5A5u;
  uint8_t d[kNetvarDatagramSize];
  NetvarDatagram got;

  NETVAR_build_datagram(sample_telegram(), own, 1, d);
  ASSERT_EQ(NETVAR_parse_datagram(d, sizeof(d), got), NetvarParseResult::kOk);
  EXPECT_TRUE(NETVAR_is_own_echo(got, own));

  // A second board whose id shares the low 16 bits is another sender.
  NETVAR_build_datagram(sample_telegram(), 0x5678A5A5u, 1, d);
  ASSERT_EQ(NETVAR_parse_datagram(d, sizeof(d), got), NetvarParseResult::kOk);
  EXPECT_FALSE(NETVAR_is_own_echo(got, own));

  // Ids are drawn at random and stay clear of the ids older servers use.
  const uint32_t a = NETVAR_new_sender_id();
  const uint32_t b = NETVAR_new_sender_id();
  EXPECT_NE(a, b);
  EXPECT_NE(a & 0x8000u, 0u);
  EXPECT_NE(b & 0x8000u, 0u);
}

}  // namespace
