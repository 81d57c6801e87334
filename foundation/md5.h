// MD5 digest (RFC 1321) and its lower-case hexadecimal text. The password
// check of the client protocol and the migration of the old users file
// compare passwords in this form; it is not used for anything secret-keeping.
// The digest is libcrypto's; should it fail (no memory, or MD5 switched off
// in the library's configuration), the result says so.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

// One digest in progress; md5_init starts it (again).
struct md5_context {
  md5_context() = default;
  md5_context(const md5_context&) = delete;
  md5_context& operator=(const md5_context&) = delete;
  ~md5_context();

  evp_md_ctx_st* evp = nullptr;
  bool failed = false;  // a step failed: md5_final gives no digest
};

void md5_init(md5_context* ctx);
// A length of 0 does nothing.
void md5_update(md5_context* ctx, const uint8_t* input, size_t length);
// False, and a digest of zeros, when a step of this digest failed.
bool md5_final(md5_context* ctx, uint8_t digest[16]);

// 32 lower-case hexadecimal characters, first digest byte first, and a zero.
void md5_to_hex(const uint8_t digest[16], char hex[33]);
// MD5 of the text's bytes (without its terminating zero) as md5_to_hex text.
// Should the digest fail, hex is "-", which equals no digest text, and the
// result false: a caller that compares it with text from a peer refuses then.
bool md5_string_hex(const char* text, char hex[33]);
