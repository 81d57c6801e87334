// SHA-1 (FIPS 180-1 / RFC 3174) of a whole buffer. Used by the websocket
// handshake; nothing here needs it to resist collisions.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 20-byte digest, most significant byte of each word first.
void sha1(const uint8_t* data, size_t length, uint8_t digest[20]);
// 40 lower-case hexadecimal digits and a terminating NUL.
void sha1_hex(const uint8_t digest[20], char hex[41]);
// The 80-round compression of one 64-byte block (sixteen big-endian words).
void sha1_transform(uint32_t state[5], const uint32_t block[16]);
uint32_t sha1_rotl(uint32_t value, unsigned shift);
void sha1_clear_block(uint32_t block[16]);
