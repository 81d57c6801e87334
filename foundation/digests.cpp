// MD5 and SHA-1 from libcrypto, and their hexadecimal texts. Each algorithm is
// fetched from the library once; a digest then costs one context at most.
#include <openssl/evp.h>

#include <cstring>

#include "foundation/md5.h"
#include "foundation/sha1.h"

namespace {

// Null when the library does not offer it (MD5 in a FIPS-only configuration).
const EVP_MD* fetched_md5() {
  // The function-local static is set up once, even when several threads call at the same time. Its
  // result, null included, is kept for the program's life, so an MD5 the library lacks is never
  // fetched again.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* fetched_sha1() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

// Writes two lowercase digits per byte, high nibble first, then a terminating NUL, so `hex` needs
// 2*size+1 chars: 33 for MD5, 41 for SHA-1. Byte 0xA7 gives "a7".
void to_hex(const uint8_t* bytes, size_t size, char* hex) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  hex[2 * size] = '\0';
}

}  // namespace

md5_context::~md5_context() { EVP_MD_CTX_free(evp); }

void md5_init(md5_context* ctx) {
  // The context is created on the first init only and reused by later inits of the same
  // md5_context; the destructor frees it.
  if (!ctx->evp) ctx->evp = EVP_MD_CTX_new();
  // Any failure here sets `failed`. That makes update do nothing and makes final zero the digest
  // and return false.
  ctx->failed = !ctx->evp || !fetched_md5() || EVP_DigestInit_ex(ctx->evp, fetched_md5(), nullptr) != 1;
}

void md5_update(md5_context* ctx, const uint8_t* input, size_t length) {
  if (length == 0 || ctx->failed) return;
  ctx->failed = EVP_DigestUpdate(ctx->evp, input, length) != 1;
}

bool md5_final(md5_context* ctx, uint8_t digest[16]) {
  unsigned int size = 0;
  // A size other than 16 is treated like a failed call.
  if (ctx->failed || EVP_DigestFinal_ex(ctx->evp, digest, &size) != 1 || size != 16) {
    ctx->failed = true;
    std::memset(digest, 0, 16);
    return false;
  }
  return true;
}

void md5_to_hex(const uint8_t digest[16], char hex[33]) { to_hex(digest, 16, hex); }

bool md5_string_hex(const char* text, char hex[33]) {
  md5_context ctx;
  uint8_t digest[16];
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  if (!md5_final(&ctx, digest)) {
    // On failure the text is "-" instead of 32 hex digits.
    std::strcpy(hex, "-");
    return false;
  }
  md5_to_hex(digest, hex);
  return true;
}

bool sha1(const uint8_t* data, size_t length, uint8_t digest[20]) {
  unsigned int size = 0;
  // A one-shot digest that keeps no context; on any failure the 20 bytes are zeroed.
  if (!fetched_sha1() || EVP_Digest(data, length, digest, &size, fetched_sha1(), nullptr) != 1 || size != 20) {
    std::memset(digest, 0, 20);
    return false;
  }
  return true;
}

void sha1_hex(const uint8_t digest[20], char hex[41]) { to_hex(digest, 20, hex); }
