// AES block cipher (FIPS-197) and the AES-256 ECB buffer cipher of the client
// protocol. Every peer must hold the same 256-bit key; the built-in key is only
// the default of the key file (foundation/cipher_keys.h).
//
// The process-wide key is held as an immutable context behind a shared
// pointer, so aes_free_key and a key change never pull the round keys from
// under a thread that is ciphering: that thread finishes with the copy it took.
#pragma once

#include <cstddef>
#include <cstdint>

struct aes_context {
  uint32_t erk[60];  // encryption round keys
  uint32_t drk[60];  // decryption round keys (equivalent inverse cipher)
  int nr;            // rounds: 10, 12 or 14
};

// 128, 192 or 256 bits: fills both schedules and returns 0. Any other length
// returns 1 and leaves the context as it was.
int aes_set_key(aes_context* ctx, const uint8_t* key, int nbits);
void aes_encrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]);
void aes_decrypt(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]);

// Size of the built-in key table; the AES-256 key is its first 32 bytes.
inline constexpr size_t kAesKeyTableSize = 253;
inline constexpr size_t kAesKeySize = 32;

enum class AesDirection { Encrypt, Decrypt };

// Builds the process-wide context from the key in force (releasing the old one).
void aes_setup_key();
// Drops the process-wide context; the next cipher call sets it up again.
void aes_free_key();
// AES-256 ECB in place: whole 16-byte blocks, no chaining, no IV. A tail of 1
// to 15 bytes is ciphered as a zero-filled block of which only the tail's
// bytes are kept, so it cannot be deciphered; the client protocol pads to
// whole blocks and never relies on it.
void aes_crypt_buf(uint8_t* buf, size_t length, AesDirection direction);
void aes_encrypt_buf(uint8_t* buf, size_t length);
void aes_decrypt_buf(uint8_t* buf, size_t length);

// The built-in key (first 32 bytes of the key table).
const uint8_t* aes_default_key();
// Puts a key in force for every later aes_crypt_buf call.
void aes_use_key(const uint8_t key[kAesKeySize]);
