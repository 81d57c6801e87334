// Client-protocol framing: the bytes each cipher mode puts on the wire, and
// how the reader treats short, oversized, inconsistent and back-to-back input.
#include "foundation/network_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/aes256.h"
#include "foundation/xor_pad.h"

namespace {

// Each table-driven test runs once per cipher mode.
constexpr NetCryptoMode kModes[] = {NetCryptoMode::Plain, NetCryptoMode::XorPad, NetCryptoMode::Aes};

// Each byte depends on its index, so a shifted or swapped payload shows in a comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + 7);
  return v;
}

// A header with any field values, ciphered as a peer in that mode would send it.
std::vector<uint8_t> raw_header(uint32_t typ, uint32_t size, uint32_t cob_id, uint32_t size_org,
                                NetCryptoMode mode) {
  // Fields are set directly so tests can make headers net_msg_build never would; the 16 bytes are
  // then ciphered as a header in that mode goes on the wire.
  Network_Msg_Header h(typ, size);
  h.cob_id = cob_id;
  h.size_org = size_org;
  uint8_t raw[kNetworkMsgHeaderSize];
  h.Store(raw);
  if (mode == NetCryptoMode::XorPad) xor_pad_crypt(raw, sizeof raw);
  if (mode == NetCryptoMode::Aes) aes_encrypt_buf(raw, sizeof raw);
  return std::vector<uint8_t>(raw, raw + sizeof raw);
}

// Deciphers and reads the first 16 wire bytes, failing the test unless net_msg_read_header returns
// Ok.
Network_Msg_Header wire_header(const std::vector<uint8_t>& wire, NetCryptoMode mode) {
  uint8_t raw[kNetworkMsgHeaderSize];
  std::memcpy(raw, wire.data(), sizeof raw);
  Network_Msg_Header h;
  EXPECT_EQ(net_msg_read_header(raw, mode, h), NetFrameStatus::Ok);
  return h;
}

TEST(NetworkFraming, PlainMessageIsHeaderThenPayloadLittleEndian) {
  const std::vector<uint8_t> payload = pattern(24);
  std::vector<uint8_t> wire;
  ASSERT_EQ(net_msg_build(1, payload.data(), payload.size(), NetCryptoMode::Plain, wire), NetFrameStatus::Ok);
  // Four little-endian 32-bit fields: type 1, size 24, cob_id, then size_org 24; 16 header plus 24
  // payload bytes give the 40 checked below.
  const std::vector<uint8_t> header = {1, 0, 0, 0, 24, 0, 0, 0, 0x72, 0x21, 0, 0, 24, 0, 0, 0};
  ASSERT_EQ(wire.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 16), header);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 16, wire.end()), payload);
}

// Under AES the payload is padded up to a multiple of 16, with 0 and 16 unchanged and no extra
// block: 1 becomes 16, 24 becomes 32, 100 becomes 112; size_org carries the real length in every
// mode.
TEST(NetworkFraming, EveryModeRoundTripsWithItsPaddingRule) {
  const struct {
    size_t length;
    uint32_t aes_size;  // size under AES; the other modes send the length itself
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {24, 32}, {100, 112}, {1000, 1008}};
  for (NetCryptoMode mode : kModes) {
    for (const auto& c : cases) {
      const std::string what = "mode " + std::to_string(int(mode)) + ", " + std::to_string(c.length) + " bytes";
      const std::vector<uint8_t> payload = pattern(c.length);
      std::vector<uint8_t> wire;
      ASSERT_EQ(net_msg_build(77, payload.data(), payload.size(), mode, wire), NetFrameStatus::Ok) << what;
      const uint32_t size = mode == NetCryptoMode::Aes ? c.aes_size : uint32_t(c.length);
      ASSERT_EQ(wire.size(), 16 + size) << what;
      const Network_Msg_Header h = wire_header(wire, mode);
      EXPECT_EQ(h.size, size) << what;
      EXPECT_EQ(h.size_org, c.length) << what;
      // A ciphered payload must differ from the plain one, showing the cipher reached it.
      if (mode != NetCryptoMode::Plain && c.length > 0) {
        EXPECT_NE(std::vector<uint8_t>(wire.begin() + 16, wire.begin() + 16 + c.length), payload) << what;
      }

      Network_Msg_Item item;
      // 99 is never a right answer, so the check proves net_msg_parse wrote consumed.
      size_t consumed = 99;
      ASSERT_EQ(net_msg_parse(wire.data(), wire.size(), mode, item, consumed), NetFrameStatus::Ok) << what;
      EXPECT_EQ(consumed, wire.size()) << what;
      EXPECT_EQ(item.typ, 77) << what;
      EXPECT_EQ(item.len, int32_t(c.length)) << what;
      ASSERT_EQ(item.data.size(), size) << what;  // the padded buffer, len of it meaningful
      // A zero-length message gives a null Data(), whatever buffer came with it.
      EXPECT_EQ(item.Data() == nullptr, c.length == 0) << what;
      EXPECT_EQ(std::vector<uint8_t>(item.data.begin(), item.data.begin() + c.length), payload) << what;
    }
  }
}

// The pad restarts at index 0 for the header and again for the payload; payload bytes 0 to 811 use
// the pad at their own position, byte 812 passes unchanged and byte 813 takes pad index 0 again,
// so the pad repeats every 813 bytes.
TEST(NetworkFraming, XorPadStartsAfreshForHeaderAndPayload) {
  const std::vector<uint8_t> payload = pattern(1000);
  std::vector<uint8_t> wire;
  ASSERT_EQ(net_msg_build(5, payload.data(), payload.size(), NetCryptoMode::XorPad, wire), NetFrameStatus::Ok);
  uint8_t header[16];
  Network_Msg_Header(5, 1000).Store(header);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(wire[i] ^ header[i], uint8_t(xor_pad_default()[i])) << i;
  for (size_t i : {0u, 15u, 16u, 811u}) {
    EXPECT_EQ(wire[16 + i] ^ payload[i], uint8_t(xor_pad_default()[i])) << i;
  }
  EXPECT_EQ(wire[16 + 812], payload[812]);  // the pad's zero position
  EXPECT_EQ(wire[16 + 813] ^ payload[813], uint8_t(xor_pad_default()[0]));
}

// kNetworkMsgMaxPayload is 4194288; with the 16-byte header the wire is 4194304, 4 MiB, in every
// mode, so the maximum needs no AES padding.
TEST(NetworkFraming, SizeLimitIsFourMebibytesWithHeader) {
  for (NetCryptoMode mode : kModes) {
    std::vector<uint8_t> payload(kNetworkMsgMaxPayload, 0xa5);
    std::vector<uint8_t> wire;
    ASSERT_EQ(net_msg_build(60, payload.data(), payload.size(), mode, wire), NetFrameStatus::Ok);
    EXPECT_EQ(wire.size(), 4194304u);
    Network_Msg_Item item;
    size_t consumed = 0;
    EXPECT_EQ(net_msg_parse(wire.data(), wire.size(), mode, item, consumed), NetFrameStatus::Ok);
    EXPECT_EQ(item.len, 4194288);

    payload.push_back(0);
    // wire is filled first so the check below proves a refused build clears it.
    wire.assign(3, 1);
    EXPECT_EQ(net_msg_build(60, payload.data(), payload.size(), mode, wire), NetFrameStatus::MessageTooBig);
    EXPECT_TRUE(wire.empty());
  }
}

TEST(NetworkFraming, MalformedInputGetsItsOwnStatus) {
  using M = NetCryptoMode;
  using S = NetFrameStatus;
  // 48 body bytes cover the largest payload any case announces or cuts short.
  const std::vector<uint8_t> body(48, 0x33);
  const struct {
    const char* what;
    M mode;
    std::vector<uint8_t> header;
    size_t body_bytes;
    S status;
    size_t consumed;
    int32_t len;
  } cases[] = {
      {"empty buffer", M::Plain, {}, 0, S::NeedMore, 0, 0},
      {"header cut short", M::Plain, std::vector<uint8_t>(15, 0), 0, S::NeedMore, 0, 0},
      {"payload cut short", M::Plain, raw_header(1, 40, 8562, 40, M::Plain), 39, S::NeedMore, 0, 0},
      {"wrong cob_id", M::Plain, raw_header(1, 40, 8561, 40, M::Plain), 40, S::BadCobId, 16, 0},
      {"wrong cob_id, xor", M::XorPad, raw_header(1, 0, 0, 0, M::XorPad), 0, S::BadCobId, 16, 0},
      {"size one over the limit", M::Plain, raw_header(1, 4194289, 8562, 0, M::Plain), 0, S::SizeOverLimit, 0, 0},
      {"size all ones", M::Aes, raw_header(1, 0xffffffff, 8562, 0, M::Aes), 0, S::SizeOverLimit, 0, 0},
      {"size at the limit, waits for it", M::Plain, raw_header(1, 4194288, 8562, 0, M::Plain), 48, S::NeedMore, 0, 0},
      {"size_org above size", M::Plain, raw_header(1, 8, 8562, 9, M::Plain), 8, S::SizeOrgMismatch, 0, 0},
      {"size_org below size", M::XorPad, raw_header(1, 8, 8562, 7, M::XorPad), 8, S::SizeOrgMismatch, 0, 0},
      {"size_org without payload", M::Plain, raw_header(1, 0, 8562, 4, M::Plain), 0, S::SizeOrgMismatch, 0, 0},
      {"size_org 0 takes size", M::Plain, raw_header(1, 40, 8562, 0, M::Plain), 40, S::Ok, 56, 40},
      {"aes last block", M::Aes, raw_header(1, 32, 8562, 17, M::Aes), 32, S::Ok, 48, 17},
      {"aes whole padding block", M::Aes, raw_header(1, 32, 8562, 16, M::Aes), 32, S::SizeOrgMismatch, 0, 0},
      {"aes size_org above size", M::Aes, raw_header(1, 32, 8562, 33, M::Aes), 32, S::SizeOrgMismatch, 0, 0},
  };
  // Under AES size_org must lie above size minus 16 and at most size: with size 32, 17 passes
  // while 16, a whole padding block, and 33 fail; other modes need size_org equal to size, 0
  // standing for size.
  for (const auto& c : cases) {
    std::vector<uint8_t> buf = c.header;
    buf.insert(buf.end(), body.begin(), body.begin() + c.body_bytes);
    Network_Msg_Item item;
    // Preset so each status must write it: 0 for NeedMore and the size refusals, 16 for BadCobId,
    // which skips only the header, and header plus size for Ok.
    size_t consumed = 99;
    EXPECT_EQ(net_msg_parse(buf.data(), buf.size(), c.mode, item, consumed), c.status) << c.what;
    EXPECT_EQ(consumed, c.consumed) << c.what;
    EXPECT_EQ(item.len, c.len) << c.what;
  }
}

TEST(NetworkFraming, BackToBackMessagesAndSkippedHeadersStayInStep) {
  for (NetCryptoMode mode : kModes) {
    // A foreign header announcing 32 bytes: its header and payload are three
    // 16-byte units that each fail the cob_id test before the real messages.
    std::vector<uint8_t> stream = raw_header(9, 32, 1234, 32, mode);
    stream.insert(stream.end(), 32, 0x00);
    std::vector<uint8_t> first, second;
    const std::vector<uint8_t> p1 = pattern(24), p2 = pattern(5);
    ASSERT_EQ(net_msg_build(1, p1.data(), p1.size(), mode, first), NetFrameStatus::Ok);
    ASSERT_EQ(net_msg_build(2, p2.data(), p2.size(), mode, second), NetFrameStatus::Ok);
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());

    std::vector<NetFrameStatus> seen;
    std::vector<int32_t> types;
    size_t pos = 0, consumed = 0;
    for (;;) {
      Network_Msg_Item item;
      const NetFrameStatus s = net_msg_parse(stream.data() + pos, stream.size() - pos, mode, item, consumed);
      seen.push_back(s);
      if (s == NetFrameStatus::Ok) types.push_back(item.typ);
      // NeedMore at the end of the stream consumes nothing, which ends the loop.
      if (consumed == 0) break;
      pos += consumed;
    }
    using S = NetFrameStatus;
    EXPECT_EQ(seen, (std::vector<S>{S::BadCobId, S::BadCobId, S::BadCobId, S::Ok, S::Ok, S::NeedMore}))
        << int(mode);
    EXPECT_EQ(types, (std::vector<int32_t>{1, 2})) << int(mode);
    // Every byte was consumed: 48 skipped in three 16-byte steps, then both messages whole.
    EXPECT_EQ(pos, stream.size());
  }
}

// Modes 0 to 2 are known; 3 and -1 fall back to Plain instead of failing.
TEST(NetworkFraming, UnknownCryptoModeBehavesAsPlain) {
  EXPECT_EQ(net_crypto_mode(0), NetCryptoMode::Plain);
  EXPECT_EQ(net_crypto_mode(1), NetCryptoMode::XorPad);
  EXPECT_EQ(net_crypto_mode(2), NetCryptoMode::Aes);
  EXPECT_EQ(net_crypto_mode(3), NetCryptoMode::Plain);
  EXPECT_EQ(net_crypto_mode(-1), NetCryptoMode::Plain);
}

}  // namespace
