// MD5 after RFC 1321: 64-byte blocks, state and length little-endian.
#include "foundation/md5.h"

#include <cstring>

namespace {

// Assembles the word byte by byte, so the result does not depend on the board's byte order.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint32_t v, uint8_t* p) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Every shift used comes from kShift (4 to 23), so neither shift is by 0 or 32.
uint32_t rotl(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321 3.4.
constexpr unsigned kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Hashes one 64-byte block: four rounds of 16 steps, each round with its own mixing function and
// order of message words, then adds the result into the chained state.
void md5_process(md5_context* ctx, const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);

  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The word index steps by 5, so i = 17 takes word (85 + 1) % 16 = 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
    // Rotates the four registers one place so that b gets the new value.
    a = d;
    d = c;
    c = b;
    b = next;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
}

}  // namespace

void md5_init(md5_context* ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_update(md5_context* ctx, const uint8_t* input, size_t length) {
  if (length == 0) return;
  // Bytes of a partial block already waiting in buffer; after 70 bytes, 6 wait.
  size_t fill = ctx->total[0] & 63;

  // size_t is 32 bits on the board: carry into the high word by hand.
  const uint64_t total = (uint64_t(ctx->total[1]) << 32 | ctx->total[0]) + uint64_t(length);
  ctx->total[0] = uint32_t(total);
  ctx->total[1] = uint32_t(total >> 32);

  // Completes the waiting block first; input too short to complete it is only appended.
  if (fill != 0) {
    const size_t take = 64 - fill;
    if (length < take) {
      std::memcpy(ctx->buffer + fill, input, length);
      return;
    }
    std::memcpy(ctx->buffer + fill, input, take);
    md5_process(ctx, ctx->buffer);
    input += take;
    length -= take;
  }
  // Whole blocks are hashed straight from the input without copying.
  while (length >= 64) {
    md5_process(ctx, input);
    input += 64;
    length -= 64;
  }
  if (length > 0) std::memcpy(ctx->buffer, input, length);
}

void md5_final(md5_context* ctx, uint8_t digest[16]) {
  uint8_t bits[8];
  // The bit count is the byte count times 8; the high word takes the three bits shifted out of the
  // low word.
  store_le32(ctx->total[0] << 3, bits);
  store_le32(ctx->total[1] << 3 | ctx->total[0] >> 29, bits + 4);

  static const uint8_t kPadding[64] = {0x80};
  const size_t used = ctx->total[0] & 63;
  // Pads so that 56 bytes of the last block are used, leaving 8 for the length: used 55 adds only
  // 0x80, used 60 adds 60 bytes and spills into a second block.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  // The bit count was taken before these updates, which advance total as well.
  md5_update(ctx, kPadding, pad);
  md5_update(ctx, bits, 8);

  // The digest is the four state words little-endian, state[0] first.
  for (int i = 0; i < 4; ++i) store_le32(ctx->state[i], digest + 4 * i);
}

void md5_to_hex(const uint8_t digest[16], char hex[33]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[32] = '\0';
}

// text must be zero-terminated; strlen leaves the terminator out of the digest.
void md5_string_hex(const char* text, char hex[33]) {
  md5_context ctx;
  uint8_t digest[16];
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  md5_final(&ctx, digest);
  md5_to_hex(digest, hex);
}
