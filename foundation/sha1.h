// SHA-1 (FIPS 180-1 / RFC 3174) of a whole buffer, on libcrypto. Used by the
// websocket handshake; nothing here needs it to resist collisions.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 20-byte digest, most significant byte of each word first. Should
// the library fail (no memory), the digest is all zeros and the result false;
// a handshake answered with it is refused by the peer.
bool sha1(const uint8_t* data, size_t length, uint8_t digest[20]);
// 40 lower-case hexadecimal digits and a terminating NUL.
void sha1_hex(const uint8_t digest[20], char hex[41]);
