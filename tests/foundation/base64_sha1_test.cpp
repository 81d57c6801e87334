// Base64 and SHA-1 against RFC 4648 and RFC 3174, and the websocket
// handshake that combines them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/sha1.h"

namespace {

std::string b64(const std::string& s) {
  return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string sha1_text(const std::string& s) {
  uint8_t digest[20];
  char hex[41];
  sha1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
  sha1_hex(digest, hex);
  return hex;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const struct {
    const char* plain;
    const char* coded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
      {"ab", "YWI="},     {"a", "YQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64(c.plain), c.coded) << c.plain;
    EXPECT_EQ(base64_decode(c.coded), c.plain) << c.coded;
  }
}

TEST(Base64, DecoderStopsAtPaddingOrForeignCharacters) {
  const struct {
    const char* coded;
    const char* plain;
  } cases[] = {
      {"YW Jj", "a"},       // a blank ends the data after one full pair
      {"YWJj=YWJj", "abc"}, // nothing after "=" is read
      {"Y", ""},            // a single trailing character gives nothing
      {"YWJjY", "abc"},
      {"YWJjYW", "abca"},
      {"\xff" "YWJj", ""},  // bytes above ASCII are outside the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.coded), c.plain) << c.coded;
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n : {254u, 255u, 256u}) EXPECT_EQ(base64_decode(b64(all.substr(0, n))), all.substr(0, n));
  for (int c = 0; c < 256; ++c) {
    const bool expected = std::isalnum(c) && c < 128;
    EXPECT_EQ(is_base64(uint8_t(c)), expected || c == '+' || c == '/') << c;
  }
}

TEST(Sha1, Rfc3174TestsAndBlockBoundaries) {
  std::string rep;
  for (int i = 0; i < 80; ++i) rep += "01234567";
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {rep, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // one final block
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},  // length spills into a second
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1_text(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha1, WebsocketAcceptKeyOfRfc6455) {
  const std::string key = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[20];
  sha1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  EXPECT_EQ(base64_encode(digest, sizeof digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
