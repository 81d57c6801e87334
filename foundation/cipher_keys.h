// The XOR pad and the AES key of the client protocol are read at start-up
// from "quorvan_keys.ini" in the base directory, outside the configuration
// directory, so configuration transfer never carries them. Every server and
// panel that talk to each other need the same values.
//
//   [Keys]
//   XorPad=<812 Base64 characters>
//   AesKey=<64 hexadecimal digits: the 32-byte AES-256 key>
//
// The file is read as every configuration file is (CIniReader,
// foundation/inifile.h: CR LF, blank and ";" lines, what it says of a line
// it ignores); each key is its first pair in the file, in whichever
// section, blanks around its name and value left out. A missing file is
// created with the built-in values and mode 0600, so peers that hold the
// built-in values keep working. A key that is missing or malformed in an
// existing file is logged and its built-in value is used; the file itself
// is never rewritten.
#pragma once

#include <string>

inline constexpr char kCipherKeyFileName[] = "quorvan_keys.ini";

enum class CipherKeyFile {
  Loaded,        // both keys from the file
  Created,       // no file: built-in keys, file written (mode 0600)
  CreateFailed,  // no file and it could not be written: built-in keys
  Invalid,       // unreadable file, or a key missing or malformed there: built-in value for it
};

// Puts the keys in force for xor_pad_crypt and aes_crypt_buf. Call it once at
// start-up, before any client connects.
CipherKeyFile cipher_keys_load(const std::string& base_dir);
