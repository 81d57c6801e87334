// The key file: created private with the built-in keys, read back, and every
// malformed key falling back to its built-in value on its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/aes256.h"
#include "foundation/cipher_keys.h"
#include "foundation/inifile.h"
#include "foundation/xor_pad.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class CipherKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path().substr(0, tmp_.path().size() - 1);  // without the "/"
    path_ = tmp_.file(kCipherKeyFileName);
  }
  void TearDown() override {
    xor_pad_use(xor_pad_default());
    aes_use_key(aes_default_key());
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string read() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The pad in force, shown by ciphering zeros.
  static std::string pad_in_force() {
    std::vector<uint8_t> z(kXorPadTextSize, 0);
    xor_pad_crypt(z.data(), z.size());
    return std::string(z.begin(), z.end());
  }
  // Key in force, shown by one block under it compared with one under the given key.
  static bool aes_key_in_force(const uint8_t* key) {
    uint8_t a[16] = {1, 2, 3}, b[16];
    aes_context ctx;
    aes_set_key(&ctx, key, 256);
    aes_encrypt(&ctx, a, b);
    aes_encrypt_buf(a, sizeof a);
    return std::memcmp(a, b, 16) == 0;
  }

  TempDir tmp_{"qv_cipher_keys_"};
  std::string dir_, path_;
};

const std::string kPad(kXorPadTextSize, 'Q');
const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
const uint8_t kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

TEST_F(CipherKeys, MissingFileIsCreatedPrivateWithTheBuiltInKeys) {
  xor_pad_use(kPad.c_str());  // a previous load's keys must not survive
  aes_use_key(kKey);
  EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Created);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pad_in_force(), std::string(xor_pad_default(), kXorPadTextSize));
  EXPECT_TRUE(aes_key_in_force(aes_default_key()));

  // The written file reads back as complete and unchanged.
  xor_pad_use(kPad.c_str());
  EXPECT_EQ(cipher_keys_load(dir_ + "/"), CipherKeyFile::Loaded);
  EXPECT_EQ(pad_in_force(), std::string(xor_pad_default(), kXorPadTextSize));
  EXPECT_TRUE(aes_key_in_force(aes_default_key()));
}

TEST_F(CipherKeys, KeysFromTheFileAreInForce) {
  write("; site keys\n[Keys]\r\nXorPad = " + kPad + "\r\nAesKey=" + kKeyHex + "\n");
  EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Loaded);
  EXPECT_EQ(pad_in_force(), kPad);
  EXPECT_TRUE(aes_key_in_force(kKey));
  // The FIPS-197 AES-256 vector under the loaded key.
  uint8_t block[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  aes_encrypt_buf(block, 16);
  EXPECT_EQ(block[0], 0x8e);
  EXPECT_EQ(block[15], 0x89);
}

TEST_F(CipherKeys, EachMalformedKeyFallsBackOnItsOwn) {
  const std::string good_pad = "XorPad=" + kPad + "\n";
  const std::string good_key = std::string("AesKey=") + kKeyHex + "\n";
  const std::string keys = "[Keys]\n";
  const struct {
    const char* what;
    std::string text;
    bool pad_from_file;
    bool key_from_file;
  } cases[] = {
      {"pad one short", keys + "XorPad=" + kPad.substr(1) + "\n" + good_key, false, true},
      {"pad one long", keys + "XorPad=" + kPad + "Q\n" + good_key, false, true},
      {"pad foreign char", keys + "XorPad=" + kPad.substr(1) + "*\n" + good_key, false, true},
      {"pad missing", keys + good_key, false, true},
      {"key 63 digits", keys + good_pad + "AesKey=" + std::string(kKeyHex).substr(1) + "\n", true, false},
      {"key not hex", keys + good_pad + "AesKey=" + std::string(kKeyHex).substr(1) + "g\n", true, false},
      {"key missing", keys + good_pad, true, false},
      {"commented out", keys + ";" + good_pad + "#" + good_key, false, false},
      {"empty file", "", false, false},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Invalid) << c.what;
    EXPECT_EQ(pad_in_force() == kPad, c.pad_from_file) << c.what;
    EXPECT_EQ(aes_key_in_force(kKey), c.key_from_file) << c.what;
    EXPECT_TRUE(c.pad_from_file || pad_in_force() == std::string(xor_pad_default(), kXorPadTextSize)) << c.what;
    EXPECT_TRUE(c.key_from_file || aes_key_in_force(aes_default_key())) << c.what;
  }
}

// A file larger than any configuration file may be is not read, and not
// rewritten either (a sparse file: nothing of it is read).
TEST_F(CipherKeys, OversizedFileIsRefusedAndNotRewritten) {
  const std::string keys = "[Keys]\nXorPad=" + kPad + "\nAesKey=" + kKeyHex + "\n";
  write(keys);
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(CMyIniFileMem::kMaxFileSize + 1)), 0);
  EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Invalid);
  EXPECT_TRUE(aes_key_in_force(aes_default_key()));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), CMyIniFileMem::kMaxFileSize + 1);
  std::ifstream in(path_);
  std::string head(keys.size(), '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, keys);
}

// The file as the first start wrote it, with the keys of a site put in
// its place, reads the same whatever an editor made of it: CR LF, comments,
// blank lines, blanks around the names and the values.
TEST_F(CipherKeys, TheFirstStartsFileReadsTheSameAfterAnEditor) {
  ASSERT_EQ(cipher_keys_load(dir_), CipherKeyFile::Created);
  std::string written = read();
  const std::string pad_line = "XorPad=" + std::string(xor_pad_default(), kXorPadTextSize) + "\n";
  const std::size_t at = written.find(pad_line);
  ASSERT_NE(at, std::string::npos) << written;
  written.replace(at, pad_line.size(), "XorPad=" + kPad + "\n");
  const std::size_t key_at = written.find("AesKey=");
  ASSERT_NE(key_at, std::string::npos) << written;
  written.replace(key_at, written.find('\n', key_at) - key_at, std::string("AesKey=") + kKeyHex);

  auto crlf = [](std::string text) {
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 2)) text.insert(i, "\r");
    return text;
  };
  auto around = [](std::string text, const char* key) {
    const std::size_t k = text.find(key);
    const std::size_t eq = text.find('=', k);
    const std::size_t end = text.find('\n', eq);
    text.insert(end, " \t");
    text.insert(eq + 1, "  ");
    text.insert(eq, " ");
    text.insert(k, "\t");
    return text;
  };
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"as written", written},
      {"CR LF", crlf(written)},
      {"comments and blank lines", "; site keys, set 2026-12-17\n\n" + written + "\n; end\n\n"},
      {"blanks around names and values", around(around(written, "XorPad"), "AesKey")},
      {"all of it", crlf("; site keys\n\n" + around(around(written, "XorPad"), "AesKey") + "\n")},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Loaded) << c.what;
    EXPECT_EQ(pad_in_force(), kPad) << c.what;
    EXPECT_TRUE(aes_key_in_force(kKey)) << c.what;
    EXPECT_EQ(read(), c.text) << c.what;  // never rewritten
  }
}

// One reader decides what a configuration file says, the key file's too:
// a line it ignores is named with the file and the line, and a pair before
// the first section header is no pair of the file.
TEST_F(CipherKeys, TheKeyFileIsReadAsEveryConfigurationFile) {
  LogCapture log;
  const std::string pad = "XorPad=" + kPad + "\n";
  const std::string key = std::string("AesKey=") + kKeyHex + "\n";
  write("[Keys]\n" + pad + "AesKey " + kKeyHex + "\n" + key);
  EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Loaded);
  EXPECT_TRUE(aes_key_in_force(kKey));
  EXPECT_EQ(log.Count("CMyIniFileMem::read " + path_ + ":3: no key=value, line ignored\n"), 1);

  write(pad + "[Keys]\n" + key);
  EXPECT_EQ(cipher_keys_load(dir_), CipherKeyFile::Invalid);
  EXPECT_EQ(pad_in_force(), std::string(xor_pad_default(), kXorPadTextSize));
  EXPECT_TRUE(aes_key_in_force(kKey));
  EXPECT_EQ(log.Count("CMyIniFileMem::read " + path_ + ":1: line before the first [section], ignored\n"), 1);
  EXPECT_EQ(log.Count("CIPHER_KEYS::load - " + path_ + ": XorPad missing or malformed, built-in pad in force\n"), 1);
}

TEST_F(CipherKeys, UnwritableDirectoryKeepsTheBuiltInKeys) {
  aes_use_key(kKey);
  EXPECT_EQ(cipher_keys_load(dir_ + "/no_such_dir"), CipherKeyFile::CreateFailed);
  EXPECT_TRUE(aes_key_in_force(aes_default_key()));
}

}  // namespace
