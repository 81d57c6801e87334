// AES per FIPS-197 with 32-bit round tables. The tables are generated on the
// first key set-up from GF(2^8) arithmetic instead of being stored, which
// keeps the binary small and makes the tables checkable against the standard.
#include "foundation/aes256.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// The key table of the client protocol. Only the first 32 bytes are a key;
// the rest is kept so the table has the size peers know it by.
constexpr uint8_t kKeyTable[kAesKeyTableSize] = {
    0xd3, 0xea, 0x99, 0x5d, 0xdd, 0x9c, 0x91, 0x0c, 0x4a, 0x89, 0xba, 0x64,
    0x9d, 0x06, 0xf6, 0x6c, 0xe0, 0x94, 0xdd, 0xe8, 0x45, 0xbf, 0xb5, 0x27,
    0xff, 0x78, 0x3c, 0x5e, 0x8d, 0x6d, 0xbc, 0x75, 0x03, 0x6f, 0x64, 0x14,
    0xbf, 0x41, 0x59, 0x93, 0x0b, 0x65, 0x61, 0x13, 0x2e, 0xc1, 0xcc, 0x12,
    0x00, 0x3f, 0xe1, 0x3a, 0x63, 0x51, 0x8c, 0x80, 0xf1, 0x3f, 0x96, 0x04,
    0x24, 0xde, 0x29, 0x18, 0x77, 0x34, 0xbf, 0x8d, 0x0b, 0x52, 0xa9, 0x28,
    0xe3, 0x2b, 0x56, 0xaa, 0xd1, 0x6f, 0x41, 0x95, 0xb9, 0xe3, 0x38, 0x12,
    0xe0, 0x30, 0xa6, 0x28, 0xc5, 0x98, 0x50, 0xd1, 0x44, 0xe5, 0x08, 0x62,
    0xb4, 0xec, 0x0e, 0x42, 0xb1, 0xd8, 0x04, 0x2b, 0x47, 0xd8, 0x0e, 0x5a,
    0x29, 0x1e, 0x59, 0xab, 0x8a, 0x2e, 0xbe, 0xc9, 0x47, 0xa5, 0xcf, 0x64,
    0xe3, 0xb8, 0x0e, 0x5c, 0x9a, 0x36, 0x46, 0x0a, 0x82, 0xc2, 0xa7, 0x88,
    0x00, 0x12, 0xf7, 0xff, 0xde, 0x4f, 0x37, 0xb7, 0x5f, 0x65, 0x66, 0x13,
    0xd7, 0xd0, 0x41, 0xa5, 0x90, 0x9d, 0xd3, 0x58, 0xe9, 0xd5, 0x26, 0x9c,
    0x49, 0xac, 0x85, 0x51, 0x13, 0xe8, 0x67, 0x0b, 0x7c, 0xbc, 0x2f, 0x5d,
    0x1d, 0x81, 0x61, 0x62, 0x43, 0x88, 0xb3, 0x80, 0x7c, 0x11, 0xab, 0x87,
    0xbc, 0x67, 0xa2, 0x5e, 0xb6, 0x38, 0xc5, 0x5b, 0xa5, 0xd7, 0x6b, 0x9a,
    0x0f, 0xf9, 0xa3, 0x45, 0x6e, 0x72, 0x44, 0x29, 0x5b, 0xb0, 0x89, 0xdc,
    0x74, 0x77, 0x24, 0xa0, 0xb2, 0x9a, 0x25, 0xfb, 0x7f, 0x39, 0x8e, 0xdf,
    0xd5, 0xb0, 0x01, 0x04, 0x3c, 0x81, 0x7d, 0xcf, 0x7d, 0x4b, 0x2a, 0x47,
    0xcc, 0x67, 0xb8, 0x97, 0x0a, 0xda, 0x31, 0x8f, 0xaf, 0x03, 0xc2, 0xb3,
    0x56, 0xd9, 0xf1, 0x27, 0x9c, 0x60, 0xdb, 0x9c, 0xc5, 0x5f, 0x76, 0x39,
    0x64,
};

struct AesTables {
  uint8_t fsb[256];  // S-box
  uint8_t rsb[256];  // inverse S-box
  // Each entry is the S-box output times the MixColumns column (2, 1, 1, 3). Each further k
  // rotates right by 8 bits, so one lookup per byte covers SubBytes, ShiftRows and MixColumns.
  uint32_t ft[4][256];
  // The same as ft for decryption, built from the inverse S-box and the column (14, 9, 13, 11).
  uint32_t rt[4][256];
  uint32_t kt[4][256];  // InvMixColumns of a raw byte, for the decryption key schedule
  // Round constants in the top byte: 0x01, 0x02, 0x04, up to 0x80, then 0x1b and 0x36.
  uint32_t rcon[10];
};

uint32_t rotr8(uint32_t v) { return (v >> 8) | (v << 24); }
uint8_t rotl_byte(uint8_t v, unsigned s) { return uint8_t((v << s) | (v >> (8 - s))); }
// Doubling in GF(2^8) reduced by 0x11b: xtime(0x57) = 0xae and xtime(0x80) = 0x1b.
uint8_t xtime(uint8_t v) { return uint8_t((v << 1) ^ ((v & 0x80) ? 0x1b : 0x00)); }

AesTables make_tables() {
  AesTables t{};
  uint8_t pow[256], log[256];
  uint8_t x = 1;
  // The powers of 3 run through every non-zero byte. The 256th step returns to 1, so log[1] ends
  // as 255, which the modulo 255 in mul treats as 0.
  for (int i = 0; i < 256; ++i) {
    pow[i] = x;
    log[x] = uint8_t(i);
    x = uint8_t(x ^ xtime(x));  // times the generator 3
  }
  auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
    // Zero has no logarithm, so a product with zero is zero without a lookup.
    return (a && b) ? pow[(log[a] + log[b]) % 255] : 0;
  };

  x = 1;
  for (int i = 0; i < 10; ++i) {
    t.rcon[i] = uint32_t(x) << 24;
    x = xtime(x);
  }

  // 0 has no inverse; its S-box value is fixed at 0x63.
  t.fsb[0] = 0x63;
  t.rsb[0x63] = 0;
  for (int i = 1; i < 256; ++i) {
    // The inverse is pow[255 - log[i]], followed by the affine map: the XOR of the byte, its
    // rotations by 1 to 4 and 0x63. For i = 1, 1 ^ 2 ^ 4 ^ 8 ^ 0x10 ^ 0x63 = 0x7c.
    const uint8_t inv = pow[255 - log[i]];
    const uint8_t s = uint8_t(inv ^ rotl_byte(inv, 1) ^ rotl_byte(inv, 2) ^ rotl_byte(inv, 3) ^
                              rotl_byte(inv, 4) ^ 0x63);
    t.fsb[i] = s;
    t.rsb[s] = uint8_t(i);
  }

  // Words are big-endian: row 0 of a column is the top byte.
  for (int i = 0; i < 256; ++i) {
    const uint8_t f = t.fsb[i];
    t.ft[0][i] = uint32_t(mul(2, f)) << 24 | uint32_t(f) << 16 | uint32_t(f) << 8 | mul(3, f);
    const uint8_t r = t.rsb[i];
    t.rt[0][i] = uint32_t(mul(14, r)) << 24 | uint32_t(mul(9, r)) << 16 |
                 uint32_t(mul(13, r)) << 8 | mul(11, r);
    for (int k = 1; k < 4; ++k) {
      t.ft[k][i] = rotr8(t.ft[k - 1][i]);
      t.rt[k][i] = rotr8(t.rt[k - 1][i]);
    }
  }
  for (int i = 0; i < 256; ++i) {
    // rt applies the inverse S-box, so indexing it by fsb[i] cancels the substitution. What
    // remains is InvMixColumns of the raw byte i.
    for (int k = 0; k < 4; ++k) t.kt[k][i] = t.rt[k][t.fsb[i]];
  }
  return t;
}

const AesTables& tables() {
  // C++ initialises a function-local static once, even under concurrent first calls.
  static const AesTables t = make_tables();  // generated once, thread-safe
  return t;
}

uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void store_be32(uint32_t v, uint8_t* p) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t sub_word(const AesTables& t, uint32_t w) {
  return uint32_t(t.fsb[w >> 24]) << 24 | uint32_t(t.fsb[(w >> 16) & 0xff]) << 16 |
         uint32_t(t.fsb[(w >> 8) & 0xff]) << 8 | t.fsb[w & 0xff];
}

// The process-wide key: the 32 bytes in force and the context built from them.
std::mutex g_key_mutex;
// The key in force starts as the first kAesKeySize bytes of the table.
std::array<uint8_t, kAesKeySize> g_key = [] {
  std::array<uint8_t, kAesKeySize> k{};
  std::memcpy(k.data(), kKeyTable, kAesKeySize);
  return k;
}();
// Stays empty until aes_setup_key or the first aes_crypt_buf builds it.
std::shared_ptr<const aes_context> g_context;

// The caller must hold g_key_mutex, since this reads g_key.
std::shared_ptr<const aes_context> build_context_locked() {
  auto ctx = std::make_shared<aes_context>();
  aes_set_key(ctx.get(), g_key.data(), 256);
  return ctx;
}

}  // namespace

// Unsupported sizes return 1 and leave ctx untouched. For 256 bits, nk = 8, nr = 14 and 60
// round-key words.
int aes_set_key(aes_context* ctx, const uint8_t* key, int nbits) {
  int nk;
  switch (nbits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return 1;
  }
  const AesTables& t = tables();
  const int nr = nk + 6;
  const int words = 4 * (nr + 1);

  uint32_t* w = ctx->erk;
  for (int i = 0; i < nk; ++i) w[i] = load_be32(key + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t tmp = w[i - 1];
    if (i % nk == 0) {
      // Every nk-th word gets RotWord, SubWord and the round constant. For nk = 8, i = 8 takes
      // rcon[0] and i = 56 takes rcon[6]; for nk = 4, i = 40 takes rcon[9], the last entry.
      tmp = sub_word(t, (tmp << 8) | (tmp >> 24)) ^ t.rcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      tmp = sub_word(t, tmp);
    }
    w[i] = w[i - nk] ^ tmp;
  }

  // Equivalent inverse cipher: reversed round keys, InvMixColumns on the inner ones.
  uint32_t* d = ctx->drk;
  // The first and last decryption round keys are the last and first encryption keys, unchanged.
  for (int j = 0; j < 4; ++j) {
    d[j] = w[4 * nr + j];
    d[4 * nr + j] = w[j];
  }
  for (int r = 1; r < nr; ++r) {
    for (int j = 0; j < 4; ++j) {
      const uint32_t v = w[4 * (nr - r) + j];
      // InvMixColumns through kt lets the decryption rounds use the same table pattern as the
      // encryption rounds.
      d[4 * r + j] = t.kt[0][v >> 24] ^ t.kt[1][(v >> 16) & 0xff] ^ t.kt[2][(v >> 8) & 0xff] ^
                     t.kt[3][v & 0xff];
    }
  }
  // Encryption and decryption run nr - 1 table rounds, then a final round without MixColumns.
  ctx->nr = nr;
  return 0;
}

void aes_encrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]) {
  const AesTables& t = tables();
  const uint32_t* rk = ctx->erk;
  uint32_t s[4], n[4];
  for (int j = 0; j < 4; ++j) s[j] = load_be32(input + 4 * j) ^ rk[j];
  for (int r = 1; r < ctx->nr; ++r) {
    rk += 4;
    for (int j = 0; j < 4; ++j) {
      // Row r of column j comes from column j + r, which is ShiftRows done inside the lookup.
      n[j] = t.ft[0][s[j] >> 24] ^ t.ft[1][(s[(j + 1) & 3] >> 16) & 0xff] ^
             t.ft[2][(s[(j + 2) & 3] >> 8) & 0xff] ^ t.ft[3][s[(j + 3) & 3] & 0xff] ^ rk[j];
    }
    std::memcpy(s, n, sizeof s);
  }
  rk += 4;
  for (int j = 0; j < 4; ++j) {
    // Final round: the S-box and ShiftRows only, then the last round key.
    const uint32_t v = uint32_t(t.fsb[s[j] >> 24]) << 24 |
                       uint32_t(t.fsb[(s[(j + 1) & 3] >> 16) & 0xff]) << 16 |
                       uint32_t(t.fsb[(s[(j + 2) & 3] >> 8) & 0xff]) << 8 |
                       t.fsb[s[(j + 3) & 3] & 0xff];
    store_be32(v ^ rk[j], output + 4 * j);
  }
}

void aes_decrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]) {
  const AesTables& t = tables();
  const uint32_t* rk = ctx->drk;
  uint32_t s[4], n[4];
  for (int j = 0; j < 4; ++j) s[j] = load_be32(input + 4 * j) ^ rk[j];
  for (int r = 1; r < ctx->nr; ++r) {
    rk += 4;
    for (int j = 0; j < 4; ++j) {
      // The inverse shift takes row r from column j - r, written as j + 3, j + 2 and j + 1.
      n[j] = t.rt[0][s[j] >> 24] ^ t.rt[1][(s[(j + 3) & 3] >> 16) & 0xff] ^
             t.rt[2][(s[(j + 2) & 3] >> 8) & 0xff] ^ t.rt[3][s[(j + 1) & 3] & 0xff] ^ rk[j];
    }
    std::memcpy(s, n, sizeof s);
  }
  rk += 4;
  for (int j = 0; j < 4; ++j) {
    const uint32_t v = uint32_t(t.rsb[s[j] >> 24]) << 24 |
                       uint32_t(t.rsb[(s[(j + 3) & 3] >> 16) & 0xff]) << 16 |
                       uint32_t(t.rsb[(s[(j + 2) & 3] >> 8) & 0xff]) << 8 |
                       t.rsb[s[(j + 1) & 3] & 0xff];
    store_be32(v ^ rk[j], output + 4 * j);
  }
}

void aes_setup_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_context = build_context_locked();
}

// Callers that still hold the old context keep it alive; the next aes_crypt_buf builds a new one.
void aes_free_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_context.reset();
}

void aes_crypt_buf(uint8_t* buf, size_t length, AesDirection direction) {
  // The context is copied under the lock and used outside it, so a concurrent aes_use_key does not
  // change the key of a call already running.
  std::shared_ptr<const aes_context> ctx;
  {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    if (!g_context) g_context = build_context_locked();
    ctx = g_context;
  }
  auto cipher = direction == AesDirection::Encrypt ? aes_encrypt : aes_decrypt;
  uint8_t block[16];
  // Each whole 16-byte block is enciphered on its own, in place, with no chaining between blocks.
  while (length >= 16) {
    cipher(ctx.get(), buf, block);
    std::memcpy(buf, block, 16);
    buf += 16;
    length -= 16;
  }
  if (length > 0) {
    uint8_t tail[16] = {};
    std::memcpy(tail, buf, length);
    cipher(ctx.get(), tail, block);
    std::memcpy(buf, block, length);
  }
}

void aes_encrypt_buf(uint8_t* buf, size_t length) { aes_crypt_buf(buf, length, AesDirection::Encrypt); }

void aes_decrypt_buf(uint8_t* buf, size_t length) { aes_crypt_buf(buf, length, AesDirection::Decrypt); }

const uint8_t* aes_default_key() { return kKeyTable; }

// Contexts already taken by a running aes_crypt_buf keep the previous key.
void aes_use_key(const uint8_t key[kAesKeySize]) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  std::memcpy(g_key.data(), key, kAesKeySize);
  // Only swap the context when one is in force, so a lazily set-up key stays lazy.
  if (g_context) g_context = build_context_locked();
}
