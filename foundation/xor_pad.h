// XOR pad cipher of the client protocol: bytes are combined with a shared pad
// of 812 Base64 characters and one zero byte. It only hides the traffic from
// a casual look; every peer must hold the same pad. The built-in pad is the
// default of the key file (foundation/cipher_keys.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Pad positions: the text and its terminating zero, so position 812 leaves a byte unchanged.
inline constexpr size_t kXorPadTextSize = 812;
inline constexpr size_t kXorPadSize = kXorPadTextSize + 1;

// Byte i of the buffer is XORed with pad position i mod 813; the same call
// ciphers and deciphers.
void xor_pad_crypt(uint8_t* buf, size_t length);

// The built-in pad text (812 characters and a zero).
const char* xor_pad_default();
// Puts a pad text of exactly kXorPadTextSize characters in force for every
// later xor_pad_crypt call; the caller has checked it.
void xor_pad_use(const char text[kXorPadTextSize]);
