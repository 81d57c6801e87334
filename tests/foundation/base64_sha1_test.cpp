// Base64 and SHA-1 against RFC 4648 and RFC 3174, and the websocket
// handshake that combines them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/sha1.h"

namespace {

// Passes the string's bytes as they are, so embedded zero bytes and high bytes reach the encoder
// unchanged.
std::string b64(const std::string& s) {
  return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The digest is 20 bytes, and sha1_hex writes 40 hex digits plus a terminator, hence 41 chars.
std::string sha1_text(const std::string& s) {
  uint8_t digest[20];
  char hex[41];
  sha1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
  sha1_hex(digest, hex);
  return hex;
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* plain;
    const char* coded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
      {"ab", "YWI="},     {"a", "YQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(b64(c.plain), c.coded) << c.plain;
}

TEST(Base64, EveryByteValueIsEncodedAndTheAlphabetIsKnown) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Every byte from 0 to 255 in order, 256 bytes in all. That is 85 full groups of three with one
  // byte left, so the result ends in two padding characters.
  EXPECT_EQ(b64(all),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
            "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
            "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
            "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==");
  for (int c = 0; c < 256; ++c) {
    // The c < 128 guard keeps the expectation to ASCII letters and digits whatever the locale says
    // of higher values. The '=' used for padding is not counted as part of the alphabet.
    const bool expected = std::isalnum(c) && c < 128;
    EXPECT_EQ(is_base64(uint8_t(c)), expected || c == '+' || c == '/') << c;
  }
}

TEST(Sha1, Rfc3174TestsAndBlockBoundaries) {
  std::string rep;
  // 80 copies of eight digits make the 640-byte input of RFC 3174's fourth test.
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
  // The failure message carries each input's byte count, since printing the long inputs themselves
  // would be unreadable.
  for (const auto& c : cases) EXPECT_EQ(sha1_text(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha1, WebsocketAcceptKeyOfRfc6455) {
  // The client's key is joined with the fixed GUID of RFC 6455. The base64 of the 20-byte SHA-1 of
  // that text is the accept value, 28 characters long.
  const std::string key = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[20];
  sha1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  EXPECT_EQ(base64_encode(digest, sizeof digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
