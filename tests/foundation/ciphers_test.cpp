// MD5, AES and the XOR pad against the published vectors, and the buffer
// ciphers' edge cases the client protocol depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aes256.h"
#include "foundation/md5.h"
#include "foundation/xor_pad.h"

namespace {

// Reads two hex digits per byte, so an odd trailing digit is dropped: "abc" gives {0xab}. A pair
// that is not hex makes std::stoul throw, which fails the test.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lowercase digits, high nibble first (0x8e gives "8e"), because the expected vectors below
// are written in lowercase.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Restores the built-in AES key after a test that put another one in force.
struct DefaultAesKey {
  // The destructor also runs when an ASSERT leaves the test early, so the next test always starts
  // under the built-in key.
  ~DefaultAesKey() { aes_use_key(aes_default_key()); }
};

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // The buffer holds 32 hex digits and the terminating zero that EXPECT_STREQ reads.
    char hex[33];
    md5_string_hex(c.text, hex);
    EXPECT_STREQ(hex, c.digest) << '"' << c.text << '"';
  }
}

TEST(Md5, PiecewiseUpdatesAcrossBlockBoundariesMatchOneShot) {
  std::string text;
  // The 300 characters cycle through 57 values and span more than four 64-byte blocks, so every
  // step size below crosses block boundaries.
  for (int i = 0; i < 300; ++i) text += char('A' + i % 57);
  char whole[33];
  md5_string_hex(text.c_str(), whole);

  // The steps 63, 64 and 65 sit on either side of the 64-byte block, and 129 spans more than two
  // blocks in one update.
  for (size_t step : {1u, 7u, 55u, 63u, 64u, 65u, 129u}) {
    md5_context ctx;
    md5_init(&ctx);
    for (size_t pos = 0; pos < text.size(); pos += step) {
      // The min clamps the last piece. With step 129 the pieces are 129, 129 and 42 bytes.
      md5_update(&ctx, reinterpret_cast<const uint8_t*>(text.data()) + pos, std::min(step, text.size() - pos));
      md5_update(&ctx, nullptr, 0);  // an empty update must change nothing
    }
    uint8_t digest[16];
    char hex[33];
    md5_final(&ctx, digest);
    md5_to_hex(digest, hex);
    EXPECT_STREQ(hex, whole) << "step " << step;
  }
}

TEST(Aes, Fips197AppendixCForEveryKeySize) {
  const std::vector<uint8_t> plain = from_hex("00112233445566778899aabbccddeeff");
  const struct {
    int bits;
    const char* cipher;
  } cases[] = {
      {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "8ea2b7ca516745bfeafc49904b496089"},
  };
  // The key bytes are 00 to 1f. The 128-bit and 192-bit cases use the first 16 and 24 of them, as
  // the FIPS-197 Appendix C keys are built.
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  for (const auto& c : cases) {
    aes_context ctx;
    ASSERT_EQ(aes_set_key(&ctx, key, c.bits), 0);
    // The round count follows from the key size: 128 gives 10, 192 gives 12 and 256 gives 14.
    EXPECT_EQ(ctx.nr, c.bits / 32 + 6);
    uint8_t out[16], back[16];
    aes_encrypt(&ctx, plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), c.cipher) << c.bits;
    aes_decrypt(&ctx, out, back);
    EXPECT_EQ(to_hex(back, 16), to_hex(plain.data(), 16)) << c.bits;
  }
}

TEST(Aes, Fips197AppendixBKeyExpansion) {
  // The worked example of the AES-128 key 2b7e1516...: its cipher text rests on every round key.
  const std::vector<uint8_t> key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  aes_context ctx;
  ASSERT_EQ(aes_set_key(&ctx, key.data(), 128), 0);
  uint8_t out[16];
  aes_encrypt(&ctx, from_hex("3243f6a8885a308d313198a2e0370734").data(), out);
  EXPECT_EQ(to_hex(out, 16), "3925841d02dc09fbdc118597196a0b32");
}

TEST(Aes, UnsupportedKeyLengthIsRefusedAndLeavesContext) {
  uint8_t key[32] = {1, 2, 3};
  aes_context ctx;
  ASSERT_EQ(aes_set_key(&ctx, key, 256), 0);
  aes_context before;
  // The snapshot is copied with memcpy, so a byte-wise memcmp also matches any padding bytes, and
  // any write to the context would show.
  std::memcpy(&before, &ctx, sizeof ctx);
  // None of these is 128, 192 or 256, and 255 is one bit short of a valid size.
  for (int bits : {0, 64, 160, 255, 512}) {
    EXPECT_EQ(aes_set_key(&ctx, key, bits), 1) << bits;
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << bits;
  }
}

TEST(AesBuffer, SixteenBytesAreExactlyOneBlockUnderTheKeyInForce) {
  DefaultAesKey restore;
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  aes_use_key(key);
  std::vector<uint8_t> buf = from_hex("00112233445566778899aabbccddeeff");
  // Sixteen bytes are one block, so the buffer call must give exactly the Appendix C AES-256
  // cipher text under the key put in force above.
  aes_encrypt_buf(buf.data(), buf.size());
  EXPECT_EQ(to_hex(buf.data(), 16), "8ea2b7ca516745bfeafc49904b496089");

  // ECB: two equal blocks give two equal cipher blocks.
  std::vector<uint8_t> two = from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  aes_encrypt_buf(two.data(), two.size());
  EXPECT_EQ(to_hex(two.data(), 32), "8ea2b7ca516745bfeafc49904b4960898ea2b7ca516745bfeafc49904b496089");
}

TEST(AesBuffer, RoundTripsWholeBlocksAndLeavesEmptyBuffersAlone) {
  aes_free_key();
  uint8_t none = 0x5a;
  aes_encrypt_buf(&none, 0);  // sets the key up again, touches nothing
  EXPECT_EQ(none, 0x5a);

  // 160 bytes are ten whole blocks, so no tail handling takes part in this round trip.
  std::vector<uint8_t> plain(160);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
  std::vector<uint8_t> buf = plain;
  aes_encrypt_buf(buf.data(), buf.size());
  EXPECT_NE(buf, plain);
  aes_free_key();  // a fresh set-up must give the same key
  aes_decrypt_buf(buf.data(), buf.size());
  EXPECT_EQ(buf, plain);
}

TEST(AesBuffer, TailIsAZeroFilledBlockCutToTheTailLength) {
  std::vector<uint8_t> buf(20, 0x11);
  std::vector<uint8_t> head(16, 0x11);
  // The last 12 bytes are zero-initialised, so tail is the 4 tail bytes of buf padded with zeros
  // to one block.
  uint8_t tail[16] = {0x11, 0x11, 0x11, 0x11};
  aes_encrypt_buf(buf.data(), buf.size());
  aes_encrypt_buf(head.data(), head.size());
  aes_encrypt_buf(tail, sizeof tail);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), head);
  // Only the first 4 bytes of the tail's cipher block go back into the 20-byte buffer.
  EXPECT_EQ(to_hex(buf.data() + 16, 4), to_hex(tail, 4));
}

// Each thread keys a context of its own on its first block: a key put in
// force later must still reach it.
TEST(AesBuffer, KeyChangeReachesAThreadThatCipheredBefore) {
  DefaultAesKey restore;
  std::promise<void> keyed, changed;
  std::future<void> key_changed = changed.get_future();
  std::vector<uint8_t> block = from_hex("00112233445566778899aabbccddeeff");
  std::thread worker([&] {
    std::vector<uint8_t> first = block;
    // This first block keys the worker's own context under the built-in key, before the key
    // change.
    aes_encrypt_buf(first.data(), first.size());
    keyed.set_value();
    key_changed.wait();
    aes_encrypt_buf(block.data(), block.size());
  });
  // The promises order the steps: the key changes only after the worker has ciphered once, and the
  // worker ciphers again only after the change.
  keyed.get_future().wait();
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  aes_use_key(key);
  changed.set_value();
  worker.join();
  // The expected text is the Appendix C 256-bit vector under key 00..1f, so it matches only if the
  // new key reached the worker's context.
  EXPECT_EQ(to_hex(block.data(), 16), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(AesBuffer, KeyChangesAndReleaseDoNotDisturbThreadsThatCipher) {
  DefaultAesKey restore;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      std::vector<uint8_t> plain(64, uint8_t(t));
      while (!stop) {
        // A key change between the two calls may garble this round trip, so
        // only a torn or freed key is caught here, by the sanitizers.
        std::vector<uint8_t> buf = plain;
        aes_encrypt_buf(buf.data(), buf.size());
        aes_decrypt_buf(buf.data(), buf.size());
        std::vector<uint8_t> x = plain;
        xor_pad_crypt(x.data(), x.size());
        xor_pad_crypt(x.data(), x.size());
        // The pad is put in force again with the same text, so ciphering twice must still restore
        // the plain text. A mismatch counts as bad.
        if (x != plain) ++bad;
      }
    });
  }
  // The other key is 9 followed by 31 zero bytes.
  uint8_t other[32] = {9};
  // The 300 rounds alternate between the two keys, and each round frees the key and sets it up
  // again while the workers cipher.
  for (int i = 0; i < 300; ++i) {
    aes_free_key();
    aes_use_key(i % 2 ? other : aes_default_key());
    aes_setup_key();
    xor_pad_use(xor_pad_default());  // same pad again: round trips must hold
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad, 0);
}

TEST(XorPad, TwiceRestoresAndThePadRepeatsEvery813Bytes) {
  std::vector<uint8_t> buf(2 * kXorPadSize + 5, 0);
  xor_pad_crypt(buf.data(), buf.size());
  // Ciphering zeros shows the pad itself: the text, one zero, then again.
  EXPECT_EQ(std::memcmp(buf.data(), xor_pad_default(), kXorPadTextSize), 0);
  // The indices below take the period as 813 bytes, with the zero pad byte at index 812.
  EXPECT_EQ(buf[812], 0);
  EXPECT_EQ(buf[813], buf[0]);
  EXPECT_EQ(buf[813 + 812], 0);
  // 2 * 813 + 4 = 1630 is the last byte of buf, the fifth byte of the third period.
  EXPECT_EQ(buf[2 * 813 + 4], buf[4]);

  std::vector<uint8_t> plain(1000);
  // The values are i * 13 + 1, kept to 8 bits.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13 + 1);
  std::vector<uint8_t> x = plain;
  xor_pad_crypt(x.data(), x.size());
  // Byte 812 meets the zero pad byte, so it passes through unchanged.
  EXPECT_EQ(x[812], plain[812]);
  EXPECT_NE(x, plain);
  xor_pad_crypt(x.data(), x.size());
  EXPECT_EQ(x, plain);
}

}  // namespace
