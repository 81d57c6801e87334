// AES block cipher (FIPS-197) and the AES-256 ECB buffer cipher of the client
// protocol, on the system's libcrypto. Every peer must hold the same 256-bit
// key; the built-in key is only the default of the key file
// (foundation/cipher_keys.h).
//
// Each thread ciphers with contexts of its own, keyed from the process-wide
// key when that changes, so a key change or aes_free_key never pulls a key
// from under a thread that is ciphering, and the cipher calls share no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// A key for single blocks: its bytes and the round count they give.
struct aes_context {
  uint8_t key[32];
  int nbits;  // 128, 192 or 256
  int nr;     // rounds: 10, 12 or 14
};

// 128, 192 or 256 bits: takes the key and returns 0. Any other length
// returns 1 and leaves the context as it was.
int aes_set_key(aes_context* ctx, const uint8_t* key, int nbits);
// One block; should the library fail, the output is all zeros.
void aes_encrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]);
void aes_decrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]);

// Size of the built-in key table; the AES-256 key is its first 32 bytes.
inline constexpr size_t kAesKeyTableSize = 253;
inline constexpr size_t kAesKeySize = 32;

enum class AesDirection { Encrypt, Decrypt };

// Sets every thread's key up again from the key in force.
void aes_setup_key();
// Releases the calling thread's contexts; every thread sets its key up again
// on its next cipher call.
void aes_free_key();
// AES-256 ECB in place: whole 16-byte blocks, no chaining, no IV. A tail of 1
// to 15 bytes is ciphered as a zero-filled block of which only the tail's
// bytes are kept, so it cannot be deciphered; the client protocol pads to
// whole blocks and never relies on it. Should the library fail (no memory for
// a context), the buffer is wiped to zeros, so no clear text goes out, and the
// result is false.
bool aes_crypt_buf(uint8_t* buf, size_t length, AesDirection direction);
bool aes_encrypt_buf(uint8_t* buf, size_t length);
bool aes_decrypt_buf(uint8_t* buf, size_t length);

// The built-in key (first 32 bytes of the key table).
const uint8_t* aes_default_key();
// Puts a key in force for every later aes_crypt_buf call.
void aes_use_key(const uint8_t key[kAesKeySize]);
