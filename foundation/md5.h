// MD5 digest (RFC 1321) and its lower-case hexadecimal text. The password
// check of the client protocol and the migration of the old users file
// compare passwords in this form; it is not used for anything secret-keeping.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_context {
  uint32_t total[2];  // bytes processed: low word, then high word
  uint32_t state[4];
  uint8_t buffer[64];
};

void md5_init(md5_context* ctx);
// A length of 0 does nothing.
void md5_update(md5_context* ctx, const uint8_t* input, size_t length);
void md5_final(md5_context* ctx, uint8_t digest[16]);

// 32 lower-case hexadecimal characters, first digest byte first, and a zero.
void md5_to_hex(const uint8_t digest[16], char hex[33]);
// MD5 of the text's bytes (without its terminating zero) as md5_to_hex text.
void md5_string_hex(const char* text, char hex[33]);
