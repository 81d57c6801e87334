// AMS/TCP packets and ADS data: the bytes of our requests, the checks every
// received part must pass, and the Net ID text.
#include "bus/ads/ams_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, low byte first, as AMS fields are.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A received packet: head with the given AMS/TCP length and data length.
Bytes ReceivedPacket(uint16_t command, const Bytes& data, int64_t tcp_length = -1, int64_t data_length = -1) {
  // Invoke id 7 is what ReceivedPackets expects back after parsing.
  AmsHeader h;
  h.command = command;
  h.invoke_id = 7;
  uint8_t buf[kAdsPacketSize];
  const std::size_t n = ams_build_packet(h, data.data(), data.size(), buf);
  Bytes p(buf, buf + n);
  // Offset 2 is the AMS/TCP length and offset 26 the AMS data length, per the byte layout in
  // ReadRequestByOffset. Overriding them without changing the bytes builds heads that disagree
  // with their packet.
  if (tcp_length >= 0) qv::put_u32le(p.data() + 2, static_cast<uint32_t>(tcp_length));
  if (data_length >= 0) qv::put_u32le(p.data() + 26, static_cast<uint32_t>(data_length));
  return p;
}

// Notification data: `stamps` stamps, each with the samples given.
Bytes Notification(const std::vector<std::pair<uint32_t, Bytes>>& samples, uint32_t stamps = 1,
                   int64_t length = -1) {
  // Per stamp: an 8-byte timestamp filled with 0x11, a sample count, then handle, size and data
  // for each sample.
  Bytes body;
  for (uint32_t s = 0; s < stamps; ++s) {
    for (int i = 0; i < 8; ++i) body.push_back(0x11);
    put32(body, static_cast<uint32_t>(samples.size()));
    for (const auto& [handle, data] : samples) {
      put32(body, handle);
      put32(body, static_cast<uint32_t>(data.size()));
      body.insert(body.end(), data.begin(), data.end());
    }
  }
  Bytes n;
  // The length counts the 4-byte stamp count plus the body, unless `length` overrides it.
  put32(n, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(body.size() + 4));
  put32(n, stamps);
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

// 50 bytes in all: 6 for the AMS/TCP head, 32 for the AMS header and 12 for the read data. Port
// 851 = 0x0353 is stored as 53 03, and invoke id 0x01020304 as 04 03 02 01.
TEST(AmsFrames, ReadRequestByOffset) {
  AmsHeader h;
  ParseAmsNetId("192.168.1.101.1.1", h.target, 851);
  ParseAmsNetId("192.168.1.100.1.1", h.source, 851);
  h.source.port = 0x8123;
  h.command = ADSSRVID_READ;
  h.state_flags = kAmsStateRequest;
  h.invoke_id = 0x01020304;
  uint8_t data[12];
  ads_read_request_data(0x4020, 100, 4, data);
  uint8_t p[kAdsPacketSize];
  ASSERT_EQ(ams_build_packet(h, data, sizeof data, p), 50u);
  const Bytes expected = {
      0,    0,    44,   0,    0,    0,                 // reserved, AMS/TCP length 32 + 12
      192,  168,  1,    101,  1,    1,    0x53, 0x03,  // target Net ID, port 851
      192,  168,  1,    100,  1,    1,    0x23, 0x81,  // source Net ID, port
      2,    0,    4,    0,                             // Read, request
      12,   0,    0,    0,    0,    0,    0,    0,     // data length, error code
      4,    3,    2,    1,                             // invoke id
      0x20, 0x40, 0,    0,    100,  0,    0,    0,    4, 0, 0, 0,  // group, offset, length
  };
  EXPECT_EQ(Bytes(p, p + 50), expected);
}

// Write data is group, offset and length (12 bytes) followed by the value, giving 14.
// Add-notification data is group, offset, length, then 4, 1000 (E8 03) and 1000 again, zero to 40
// bytes.
TEST(AmsFrames, WriteAndSubscriptionData) {
  uint8_t w[kAdsMaxData];
  const uint8_t value[2] = {0x34, 0x12};
  ASSERT_EQ(ads_write_request_data(0x4020, 104, 2, value, w), 14u);
  EXPECT_EQ(Bytes(w, w + 14), (Bytes{0x20, 0x40, 0, 0, 104, 0, 0, 0, 2, 0, 0, 0, 0x34, 0x12}));

  uint8_t add[40];
  ads_add_notification_data(0x4020, 8, 4, add);
  Bytes want = {0x20, 0x40, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0xE8, 0x03, 0, 0, 0xE8, 0x03, 0, 0};
  want.resize(40, 0);
  EXPECT_EQ(Bytes(add, add + 40), want);
}

// Each dot-separated number sets the next Net ID byte. Bytes without a number keep their old
// value, and the port is set in every case. In "300.1..2", 300 keeps its low 8 bits, 44, and the
// empty part is skipped. The overflowing number gives 255.
TEST(AmsFrames, NetIdText) {
  struct Case {
    const char* text;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
  } cases[] = {
      {"192.168.1.101.1.1", {0, 0, 0, 0, 0, 0}, {192, 168, 1, 101, 1, 1}},
      {"10.0.0.7", {9, 9, 9, 9, 9, 9}, {10, 0, 0, 7, 9, 9}},           // four numbers: four bytes
      {"1.2.3.4.5.6.7.8", {0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},     // the seventh is ignored
      {"300.1..2", {0, 0, 0, 0, 0, 0}, {44, 1, 2, 0, 0, 0}},           // low 8 bits; empty parts skipped
      {"", {5, 5, 5, 5, 5, 5}, {5, 5, 5, 5, 5, 5}},
      {"99999999999999999999.1", {0, 0, 0, 0, 0, 0}, {255, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AmsAddr a;
    // Prefilled so the check shows which bytes the parser left alone.
    std::memcpy(a.netId, c.before.data(), 6);
    const std::string copy = c.text;
    ParseAmsNetId(copy.c_str(), a, 801);
    EXPECT_EQ(std::vector<uint8_t>(a.netId, a.netId + 6), c.after);
    EXPECT_EQ(a.port, 801);
    // The parser leaves its text unchanged.
    EXPECT_EQ(copy, c.text);
  }
}

// parse_ams_packet wants exactly one whole packet. Two packets back to back, or an AMS/TCP length
// other than 32 plus the data (here 34), give kLengthMismatch. A data length of 2049 is already
// kTooLong.
TEST(AmsFrames, ReceivedPackets) {
  const Bytes read = ReceivedPacket(ADSSRVID_READ, {0, 0, 0, 0, 2, 0, 0, 0, 0x34, 0x12});
  Bytes two = read;
  two.insert(two.end(), read.begin(), read.end());
  Bytes cut_head(read.begin(), read.begin() + 30);
  struct Case {
    const char* name;
    Bytes packet;
    AmsResult result;
  } cases[] = {
      {"whole", read, AmsResult::kOk},
      {"no data", ReceivedPacket(ADSSRVID_READSTATE, {}), AmsResult::kOk},
      {"head cut", cut_head, AmsResult::kTooShort},
      {"data cut", Bytes(read.begin(), read.end() - 1), AmsResult::kTooShort},
      {"two packets in one", two, AmsResult::kLengthMismatch},
      {"AMS/TCP length one more", ReceivedPacket(ADSSRVID_READ, {1, 2}, 35), AmsResult::kLengthMismatch},
      {"AMS/TCP length without the head", ReceivedPacket(ADSSRVID_READ, {1, 2}, 2), AmsResult::kLengthMismatch},
      {"data length 3000", ReceivedPacket(ADSSRVID_READ, {}, 3032, 3000), AmsResult::kTooLong},
      {"data length 2049", ReceivedPacket(ADSSRVID_READ, {}, 2081, 2049), AmsResult::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmsPacket p;
    EXPECT_EQ(parse_ams_packet(c.packet.data(), c.packet.size(), p), c.result);
    if (c.result == AmsResult::kOk) {
      // `size` counts only the data bytes after the head: 10 for the read.
      EXPECT_EQ(p.size, c.packet.size() - kAmsHeadSize);
      EXPECT_EQ(p.header.invoke_id, 7u);
    }
  }
  // The head alone, as the reader takes it before the data arrive.
  AmsHeader h;
  // The head alone parses and yields the data length (10), which tells the reader how much more to
  // wait for.
  EXPECT_EQ(parse_ams_head(read.data(), kAmsHeadSize, h), AmsResult::kOk);
  EXPECT_EQ(h.data_length, 10u);
}

// Read responses hold a 4-byte result, a 4-byte length, then the value. The length must match the
// remaining bytes exactly, so 200, 1 and 0xFFFFFFFF all fail. An error with length 0 parses. Fewer
// than 8 bytes is kTooShort.
TEST(AmsFrames, Responses) {
  struct Case {
    const char* name;
    Bytes data;
    AmsResult result;
    uint32_t length;
  } reads[] = {
      {"value", {0, 0, 0, 0, 2, 0, 0, 0, 0x34, 0x12}, AmsResult::kOk, 2},
      {"error, no value", {0x10, 0x07, 0, 0, 0, 0, 0, 0}, AmsResult::kOk, 0},
      {"length beyond the bytes", {0, 0, 0, 0, 200, 0, 0, 0, 0x34, 0x12}, AmsResult::kLengthMismatch, 0},
      {"length short of the bytes", {0, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12}, AmsResult::kLengthMismatch, 0},
      {"length 4 GiB", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, AmsResult::kLengthMismatch, 0},
      {"no length", {0, 0, 0, 0, 2, 0}, AmsResult::kTooShort, 0},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    AdsReadResponse r;
    EXPECT_EQ(parse_ads_read_response(c.data.data(), c.data.size(), r), c.result);
    if (c.result == AmsResult::kOk) {
      EXPECT_EQ(r.length, c.length);
    }
  }

  // Preset to 9 so the check shows the parse wrote 0.
  uint32_t result = 9;
  EXPECT_EQ(parse_ads_write_response(Bytes{0, 0, 0, 0}.data(), 4, result), AmsResult::kOk);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(parse_ads_write_response(Bytes{0, 0}.data(), 2, result), AmsResult::kTooShort);
  // A write response must be exactly 4 bytes: 2 is too short and 5 is a mismatch.
  EXPECT_EQ(parse_ads_write_response(Bytes(5, 0).data(), 5, result), AmsResult::kLengthMismatch);

  AdsStateResponse s;
  // The result (0) comes first, then the state (5).
  const Bytes state = {0, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(parse_ads_state_response(state.data(), state.size(), s), AmsResult::kOk);
  EXPECT_EQ(s.ads_state, 5);
  EXPECT_EQ(parse_ads_state_response(state.data(), 6, s), AmsResult::kTooShort);

  AdsAddNotificationResponse a;
  const Bytes add = {0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(parse_ads_add_notification_response(add.data(), add.size(), a), AmsResult::kOk);
  EXPECT_EQ(a.handle, 3u);
  EXPECT_EQ(parse_ads_add_notification_response(add.data(), 7, a), AmsResult::kTooShort);
}

// Samples of all stamps are flattened into one list, so two stamps of two samples give 4. The
// stamp count must be 1 to 1000, and a length of 0 also reports kBadStamps. Bytes past the length
// are ignored. A length below the 4-byte stamp count, or beyond the bytes, is kLengthMismatch. A
// sample, sample count or stamp reaching past the length is kOverrun.
TEST(AmsFrames, Notifications) {
  const Bytes four = {1, 2, 3, 4};
  Bytes with_tail = Notification({{1, four}});
  with_tail.push_back(0xEE);  // beyond its length: not read
  Bytes overrun = Notification({{1, four}});
  // Offset 8 + 8 + 4 + 4 skips the length and stamp count, the timestamp, the sample count and the
  // handle, landing on the sample size.
  qv::put_u32le(overrun.data() + 8 + 8 + 4 + 4, 5);  // sample size 5, 4 bytes there
  Bytes many = Notification({{1, four}});
  // Offset 16 lands on the sample count of the first stamp.
  qv::put_u32le(many.data() + 8 + 8, 0x40000000);  // sample count far beyond the bytes
  struct Case {
    const char* name;
    Bytes data;
    AmsResult result;
    std::size_t samples;
  } cases[] = {
      {"one sample", Notification({{1, four}}), AmsResult::kOk, 1},
      {"two samples, two stamps", Notification({{1, four}, {2, {9}}}, 2), AmsResult::kOk, 4},
      {"1000 stamps", Notification({{1, {7}}}, 1000), AmsResult::kOk, 1000},
      {"1001 stamps", Notification({{1, {7}}}, 1001), AmsResult::kBadStamps, 0},
      {"no stamps", Notification({}, 0), AmsResult::kBadStamps, 0},
      {"length 0", Notification({{1, four}}, 1, 0), AmsResult::kBadStamps, 0},
      {"length beyond the bytes", Notification({{1, four}}, 1, 200), AmsResult::kLengthMismatch, 0},
      {"length short of the stamp count", Notification({{1, four}}, 1, 3), AmsResult::kLengthMismatch, 0},
      {"bytes beyond the length", with_tail, AmsResult::kOk, 1},
      {"sample past the end", overrun, AmsResult::kOverrun, 0},
      {"sample count past the end", many, AmsResult::kOverrun, 0},
      {"stamp count, no stamp", Notification({}, 2, 4), AmsResult::kOverrun, 0},
      {"cut in the header", Bytes{8, 0, 0}, AmsResult::kTooShort, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdsNotification n;
    EXPECT_EQ(parse_ads_notification(c.data.data(), c.data.size(), n), c.result);
    // In each failing case the parse leaves no samples.
    EXPECT_EQ(n.samples.size(), c.samples);
  }
  AdsNotification n;
  const Bytes d = Notification({{1, four}, {2, {9}}});
  // Samples keep their packet order, and each `data` points at that sample's bytes in `d`.
  ASSERT_EQ(parse_ads_notification(d.data(), d.size(), n), AmsResult::kOk);
  EXPECT_EQ(n.samples[1].handle, 2u);
  ASSERT_EQ(n.samples[1].size, 1u);
  EXPECT_EQ(n.samples[1].data[0], 9);
  EXPECT_EQ(Bytes(n.samples[0].data, n.samples[0].data + 4), four);
}

}  // namespace
