// AES on libcrypto's EVP ciphers. The buffer cipher runs on the client
// server's reader and writer threads and on every client link's: each thread
// keeps one context a direction, set up again only when the key in force
// changes, so a message costs neither an allocation nor a key schedule.
#include "foundation/aes256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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

// The key in force and its generation: a thread whose contexts carry an older
// generation keys them again before its next block.
std::mutex g_key_mutex;
std::array<uint8_t, kAesKeySize> g_key = [] {
  std::array<uint8_t, kAesKeySize> k{};
  std::memcpy(k.data(), kKeyTable, kAesKeySize);
  return k;
}();
std::atomic<uint64_t> g_key_generation{1};

void next_key_generation_locked() { g_key_generation.fetch_add(1, std::memory_order_release); }

const EVP_CIPHER* ecb_cipher(int nbits) {
  switch (nbits) {
    case 128:
      return EVP_aes_128_ecb();
    case 192:
      return EVP_aes_192_ecb();
    case 256:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

bool init_ecb(EVP_CIPHER_CTX* ctx, int nbits, const uint8_t* key, AesDirection direction) {
  const int encrypt = direction == AesDirection::Encrypt ? 1 : 0;
  return EVP_CipherInit_ex(ctx, ecb_cipher(nbits), nullptr, key, nullptr, encrypt) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// Whole blocks in place; EVP counts in int, so a long buffer goes in parts.
bool crypt_blocks(EVP_CIPHER_CTX* ctx, uint8_t* buf, size_t length) {
  constexpr size_t kMaxPart = size_t(1) << 30;
  while (length > 0) {
    const int part = int(std::min(length, kMaxPart));
    int written = 0;
    if (EVP_CipherUpdate(ctx, buf, &written, buf, part) != 1 || written != part) return false;
    buf += part;
    length -= size_t(part);
  }
  return true;
}

struct ThreadCipher {
  EVP_CIPHER_CTX* ctx[2] = {nullptr, nullptr};  // by AesDirection
  uint64_t generation[2] = {0, 0};

  ThreadCipher() = default;
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;
  ~ThreadCipher() { Release(); }

  void Release() {
    for (int d = 0; d < 2; ++d) {
      EVP_CIPHER_CTX_free(ctx[d]);  // clears the round keys
      ctx[d] = nullptr;
      generation[d] = 0;
    }
  }

  // The context of this direction under the key in force, or null.
  EVP_CIPHER_CTX* Keyed(AesDirection direction) {
    const int d = direction == AesDirection::Encrypt ? 0 : 1;
    if (ctx[d] && generation[d] == g_key_generation.load(std::memory_order_acquire)) return ctx[d];
    if (!ctx[d]) ctx[d] = EVP_CIPHER_CTX_new();
    if (!ctx[d]) return nullptr;
    uint8_t key[kAesKeySize];
    uint64_t generation_of_key;
    {
      std::lock_guard<std::mutex> lock(g_key_mutex);
      std::memcpy(key, g_key.data(), sizeof key);
      generation_of_key = g_key_generation.load(std::memory_order_relaxed);
    }
    const bool keyed = init_ecb(ctx[d], 256, key, direction);
    OPENSSL_cleanse(key, sizeof key);
    generation[d] = keyed ? generation_of_key : 0;
    return keyed ? ctx[d] : nullptr;
  }
};

thread_local ThreadCipher t_cipher;

void crypt_block(const aes_context* ctx, const uint8_t input[16], uint8_t output[16], AesDirection direction) {
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  std::memcpy(output, input, 16);
  if (!evp || !init_ecb(evp, ctx->nbits, ctx->key, direction) || !crypt_blocks(evp, output, 16)) {
    std::memset(output, 0, 16);
  }
  EVP_CIPHER_CTX_free(evp);
}

}  // namespace

int aes_set_key(aes_context* ctx, const uint8_t* key, int nbits) {
  if (!ecb_cipher(nbits)) return 1;
  std::memset(ctx->key, 0, sizeof ctx->key);
  std::memcpy(ctx->key, key, size_t(nbits / 8));
  ctx->nbits = nbits;
  ctx->nr = nbits / 32 + 6;
  return 0;
}

void aes_encrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]) {
  crypt_block(ctx, input, output, AesDirection::Encrypt);
}

void aes_decrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]) {
  crypt_block(ctx, input, output, AesDirection::Decrypt);
}

void aes_setup_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  next_key_generation_locked();
}

void aes_free_key() {
  t_cipher.Release();
  std::lock_guard<std::mutex> lock(g_key_mutex);
  next_key_generation_locked();
}

bool aes_crypt_buf(uint8_t* buf, size_t length, AesDirection direction) {
  EVP_CIPHER_CTX* ctx = t_cipher.Keyed(direction);
  const size_t whole = length - length % 16;
  bool ok = ctx && crypt_blocks(ctx, buf, whole);
  if (ok && whole < length) {
    uint8_t tail[16] = {};
    std::memcpy(tail, buf + whole, length - whole);
    ok = crypt_blocks(ctx, tail, sizeof tail);
    std::memcpy(buf + whole, tail, length - whole);
  }
  if (!ok && length > 0) std::memset(buf, 0, length);
  return ok;
}

bool aes_encrypt_buf(uint8_t* buf, size_t length) { return aes_crypt_buf(buf, length, AesDirection::Encrypt); }

bool aes_decrypt_buf(uint8_t* buf, size_t length) { return aes_crypt_buf(buf, length, AesDirection::Decrypt); }

const uint8_t* aes_default_key() { return kKeyTable; }

void aes_use_key(const uint8_t key[kAesKeySize]) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  std::memcpy(g_key.data(), key, kAesKeySize);
  next_key_generation_locked();
}
