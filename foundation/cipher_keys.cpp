// Loader of the client-protocol key file; see cipher_keys.h for the format.
#include "foundation/cipher_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foundation/aes256.h"
#include "foundation/base64.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/xor_pad.h"

namespace {

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_pad(const std::string& v) {
  if (v.size() != kXorPadTextSize) return false;
  for (char c : v) {
    if (!is_base64(uint8_t(c)) && c != '=') return false;
  }
  return true;
}

bool parse_key(const std::string& v, uint8_t key[kAesKeySize]) {
  if (v.size() != 2 * kAesKeySize) return false;
  for (size_t i = 0; i < kAesKeySize; ++i) {
    const int hi = hex_digit(v[2 * i]), lo = hex_digit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// What the key file says of a key: the value of its first pair, in
// whichever section, read by the reader of every configuration file. Blanks
// around a name or a value have never counted in this file, and do not.
struct KeyValues {
  std::optional<std::string> pad;
  std::optional<std::string> key;
};

KeyValues key_values(CIniReader& reader) {
  KeyValues found;
  CIniReader::Entry e;
  while (reader.Next(e)) {
    if (e.header) continue;
    const std::string name = trim(std::string(e.key));
    std::optional<std::string>* slot = name == "XorPad" ? &found.pad : name == "AesKey" ? &found.key : nullptr;
    if (slot != nullptr && !*slot) *slot = trim(std::string(e.value));
  }
  return found;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Written to a private temporary file and renamed, so a power cut never
// leaves a torn key file that would silently fall back to the defaults.
// Returns 0 or the errno of the failing step.
int write_defaults(const std::string& path) {
  static const char kDigits[] = "0123456789abcdef";
  std::string key_hex;
  for (size_t i = 0; i < kAesKeySize; ++i) {
    key_hex += kDigits[aes_default_key()[i] >> 4];
    key_hex += kDigits[aes_default_key()[i] & 15];
  }
  const std::string text =
      "; Cipher keys of the client protocol. Keep this file private (mode 0600);\n"
      "; every server and panel that talks to this one must hold the same values.\n"
      "[Keys]\n"
      "XorPad=" + std::string(xor_pad_default(), kXorPadTextSize) + "\n"
      "AesKey=" + key_hex + "\n";

  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // A leftover temporary file keeps its old mode through O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  int err = ok ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

CipherKeyFile cipher_keys_load(const std::string& base_dir) {
  const std::string path = join(base_dir, kCipherKeyFileName);
  CIniReader reader(path);

  if (!reader.Opened() && !reader.Unreadable()) {
    xor_pad_use(xor_pad_default());
    aes_use_key(aes_default_key());
    if (const int err = write_defaults(path)) {
      log_printf("CIPHER_KEYS::load - cannot create %s: %s, built-in keys in force\n", path.c_str(),
                 std::strerror(err));
      return CipherKeyFile::CreateFailed;
    }
    log_printf("CIPHER_KEYS::load - %s created with the built-in keys\n", path.c_str());
    return CipherKeyFile::Created;
  }

  const KeyValues values = key_values(reader);
  if (reader.Unreadable()) {
    // Whatever was read of it may be a torn part: none of it counts.
    log_printf("CIPHER_KEYS::load - cannot read %s: %s, built-in keys in force\n", path.c_str(),
               reader.Reason().c_str());
    xor_pad_use(xor_pad_default());
    aes_use_key(aes_default_key());
    return CipherKeyFile::Invalid;
  }

  bool complete = true;
  if (values.pad && valid_pad(*values.pad)) {
    xor_pad_use(values.pad->c_str());
  } else {
    log_printf("CIPHER_KEYS::load - %s: XorPad missing or malformed, built-in pad in force\n", path.c_str());
    xor_pad_use(xor_pad_default());
    complete = false;
  }

  uint8_t key[kAesKeySize];
  if (values.key && parse_key(*values.key, key)) {
    aes_use_key(key);
  } else {
    log_printf("CIPHER_KEYS::load - %s: AesKey missing or malformed, built-in key in force\n", path.c_str());
    aes_use_key(aes_default_key());
    complete = false;
  }
  std::memset(key, 0, sizeof key);
  return complete ? CipherKeyFile::Loaded : CipherKeyFile::Invalid;
}
