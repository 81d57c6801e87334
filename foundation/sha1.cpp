// One-shot SHA-1 over a buffer in memory.
#include "foundation/sha1.h"

#include <cstring>

// The shift is masked to 0..31, and a shift of 0 returns the value as is because `value >> 32` on
// a 32-bit word is undefined in C++.
uint32_t sha1_rotl(uint32_t value, unsigned shift) {
  shift &= 31;
  return shift == 0 ? value : (value << shift) | (value >> (32 - shift));
}

// The tail code below ORs bytes into the block, so it must start from all-zero words.
void sha1_clear_block(uint32_t block[16]) { std::memset(block, 0, 16 * sizeof(uint32_t)); }

// Mixes one 64-byte block, given as 16 big-endian words, into the five-word running state.
void sha1_transform(uint32_t state[5], const uint32_t block[16]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = block[i];
  // Each later schedule word is the XOR of four earlier ones rotated left by 1, giving the 80
  // words the 80 steps consume.
  for (int i = 16; i < 80; ++i) w[i] = sha1_rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    // Four rounds of 20 steps, each with its own bit function and constant.
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t t = sha1_rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = sha1_rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding the round result back into the state chains each block into the next.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1(const uint8_t* data, size_t length, uint8_t digest[20]) {
  uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  uint32_t block[16];

  size_t pos = 0;
  for (; pos + 64 <= length; pos += 64) {
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = data + pos + 4 * i;
      // Big-endian: the first byte becomes the top 8 bits of the word.
      block[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    sha1_transform(state, block);
  }

  sha1_clear_block(block);
  const size_t rest = length - pos;
  // Tail bytes go in big-endian too. For rest = 5, bytes 0..3 fill block[0] and byte 4 sits in
  // block[1] at shift 24.
  for (size_t i = 0; i < rest; ++i) block[i / 4] |= uint32_t(data[pos + i]) << (24 - 8 * (i % 4));
  // The 0x80 marker follows the last byte: for rest = 5 it lands in block[1] at shift 16.
  block[rest / 4] |= 0x80u << (24 - 8 * (rest % 4));
  // The bit count needs bytes 56..63. For rest 56..63 the marker already sits there, so this block
  // is mixed alone and the count goes into a fresh zeroed block.
  if (rest > 55) {
    sha1_transform(state, block);
    sha1_clear_block(block);
  }
  // The full 64-bit bit count, so long inputs still give the standard digest.
  const uint64_t bits = uint64_t(length) * 8;
  block[14] = uint32_t(bits >> 32);
  block[15] = uint32_t(bits);
  sha1_transform(state, block);

  // Each state word is written most significant byte first.
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = uint8_t(state[i] >> 24);
    digest[4 * i + 1] = uint8_t(state[i] >> 16);
    digest[4 * i + 2] = uint8_t(state[i] >> 8);
    digest[4 * i + 3] = uint8_t(state[i]);
  }
}

void sha1_hex(const uint8_t digest[20], char hex[41]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 20; ++i) {
    // High nibble first, so the digest byte 0x0f becomes "0f".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[40] = '\0';
}
