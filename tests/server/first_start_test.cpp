// The first start's edit of an INI file: the key lands where the server's
// reader looks (the first section of the name, as the reader finds
// headers: CR dropped, the name up to the last ']'), and every other line
// stays as it was.
#include "server/first_start.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/inifile.h"

namespace {

TEST(FirstStartEdit, TheKeyLandsInTheSectionTheServerReads) {
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"no file", "", "[Network]\nPW_Server=pw\n"},
      {"CR LF, empty key", "[Network]\r\nPW_Server=\r\nCryptoMode=0\r\n",
       "[Network]\r\nPW_Server=pw\r\nCryptoMode=0\r\n"},
      {"blanks after the header", "[Network]  \r\nBroadcastSend=0\r\n",
       "[Network]  \r\nPW_Server=pw\r\nBroadcastSend=0\r\n"},
      {"comment after the header", "; c\n[Network] ; network\nPW_Server=\n",
       "; c\n[Network] ; network\nPW_Server=pw\n"},
      {"a ']' in the comment names another section", "[Network] ; see [x]\nPW_Server=\n",
       "[Network] ; see [x]\nPW_Server=\n[Network]\nPW_Server=pw\n"},
      {"CR LF, no such section", "[Other]\r\nx=1\r\n", "[Other]\r\nx=1\r\n[Network]\r\nPW_Server=pw\r\n"},
      {"the first of two sections", "[Network]\nPW_Server=\n[Network]\nPW_Server=old\n",
       "[Network]\nPW_Server=pw\n[Network]\nPW_Server=old\n"},
      {"the key in another section, no last line end", "[Other]\nPW_Server=x\n[Network]\nCryptoMode=0",
       "[Other]\nPW_Server=x\n[Network]\nPW_Server=pw\nCryptoMode=0\n"},
      {"a broken header ends the section", "[Network]\n[Broken\nPW_Server=x\n",
       "[Network]\nPW_Server=pw\n[Broken\nPW_Server=x\n"},
      {"a commented key", "[Network]\n;PW_Server=\n", "[Network]\nPW_Server=pw\n;PW_Server=\n"},
      {"CR inside the names", "[Net\rwork]\nPW_Ser\rver=\n", "[Net\rwork]\nPW_Server=pw\n"},
  };
  for (const auto& c : cases) {
    const std::string out = ini_text_with_key(c.in, "Network", "PW_Server", "pw");
    EXPECT_EQ(out, c.out) << c.what;
    CMyIniFileMem ini;
    ini.LoadFromBuffer(out.data(), out.size());
    const CMyIniFileMem::Section* section = ini.FindSection("Network");
    ASSERT_NE(section, nullptr) << c.what;
    const std::string* value = section->Find("PW_Server");
    ASSERT_NE(value, nullptr) << c.what;
    EXPECT_EQ(*value, "pw") << c.what;
  }
}

}  // namespace
