// The network, text-API and web-app files: a full file, the web
// users' list end, cut texts, the private mode of the written network
// file, and which passwords are none.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include <string>

#include "settings_fixture.h"

namespace {

// The network file gives a 70-character broadcast address. The web-app file gives a 300-character
// global password, a user with use_it 0, a user with use_it 5 and an 80-character name, and a
// unit_3 that comes after a gap where unit_2 would be.
TEST(NetworkFiles, FullFilesAreRead) {
  SettingsDir dir;
  dir.write_config("quorvan_network.ini",
                   "[Network]\nLocalIpAdress=192.168.1.5\nLocalIpAdress_Mask=255.255.255.0\nGateway=192.168.1.1\n"
                   "DNS1=192.168.1.2\nBroadcastIpAdress=" + std::string(70, 'b') + "\nPortBroadcast=16005\n"
                   "BroadcastSend=1\nBroadcastReceive=1\nBroadcast_Block_255_255_255=1\nCryptoMode=2\n"
                   "EncryptPassword=0\nPW_Server=geheim\n");
  dir.write_config("quorvan_api.ini", "[Global]\nm_use_it=1\nm_port=18005\nm_protokoll_net=2\nm_protokoll_api=3\n");
  dir.write_config("quorvan_webapp.ini",
                   "[Global]\nm_use_it=1\nm_port=17005\nm_show_user_tab=1\nm_str_passwd=" + std::string(300, 'p') +
                       "\n[unit_0]\nuse_it=0\nm_str_username=anna\nm_str_passwd=a1\nm_str_pages=1,2;3\n"
                       "[unit_1]\nuse_it=5\nm_str_username=" + std::string(80, 'u') + "\n"
                       "[unit_3]\nuse_it=1\nm_str_username=never\n");
  // Each reader loads one file into its own record on the settings object built over this
  // directory.
  auto s = dir.settings();
  s->Read_Network();
  s->Read_Api();
  s->Read_Webapp();

  // The reference n below binds to the object held by n_snapshot, which lives to the end of the
  // test, not to a temporary returned by Get.
  const auto n_snapshot = s->m_network_config.Get();

  const NetworkConfig& n = *n_snapshot;
  EXPECT_STREQ(n.LocalIpAdress, "192.168.1.5");
  EXPECT_STREQ(n.LocalIpAdress_Mask, "255.255.255.0");
  EXPECT_STREQ(n.Gateway, "192.168.1.1");
  EXPECT_STREQ(n.DNS1, "192.168.1.2");
  // The 70 'b's come back as 63, so the stored text leaves room for its terminating NUL.
  EXPECT_EQ(std::string(n.BroadcastIpAdress), std::string(63, 'b'));
  EXPECT_EQ(n.PortBroadcast, 16005);
  EXPECT_EQ(n.BroadcastSend, 1);
  EXPECT_EQ(n.BroadcastReceive, 1);
  EXPECT_EQ(n.Broadcast_Block_255_255_255, 1);
  EXPECT_EQ(n.CryptoMode, 2);
  EXPECT_EQ(n.EncryptPassword, 0);
  EXPECT_STREQ(n.PW_Server, "geheim");

  EXPECT_EQ(s->m_api_config.Get()->m_use_it, 1);
  EXPECT_EQ(s->m_api_config.Get()->m_port, 18005);
  EXPECT_EQ(s->m_api_config.Get()->m_protokoll_net, 2);  // anything but 0 is UDP
  EXPECT_EQ(s->m_api_config.Get()->m_protokoll_api, 3);

  const auto w_snapshot = s->m_webapp_config.Get();

  const WebappConfig& w = *w_snapshot;
  EXPECT_EQ(w.m_use_it, 1);
  EXPECT_EQ(w.m_port, 17005);
  EXPECT_EQ(w.m_show_user_tab, 1);
  // The 300-character global password is kept only up to 255 characters.
  EXPECT_EQ(std::strlen(w.m_str_passwd), 255u);
  // Reading stops at the first absent unit section, so unit_3, named "never", does not appear even
  // though its use_it is 1.
  ASSERT_EQ(w.users.size(), 2u);  // a "use_it" of 0 keeps the user; unit_2 is missing
  EXPECT_STREQ(w.users[0].m_str_username, "anna");
  EXPECT_STREQ(w.users[0].m_str_passwd, "a1");
  EXPECT_STREQ(w.users[0].m_str_pages, "1,2;3");
  // The 80-character name is cut to 63 characters, like the broadcast address.
  EXPECT_EQ(std::string(w.users[1].m_str_username), std::string(63, 'u'));
}

// unit_1 carries use_it -1, so the list ends before it; unit_2 is never reached even though its
// section exists.
TEST(NetworkFiles, WebUsersEndAtANegativeMarker) {
  SettingsDir dir;
  dir.write_config("quorvan_webapp.ini", "[unit_0]\nuse_it=1\nm_str_username=a\n[unit_1]\nuse_it=-1\n"
                                         "m_str_username=b\n[unit_2]\nuse_it=1\n");
  auto s = dir.settings();
  // If Read_Webapp appended to these three users instead of starting afresh, the size check below
  // would fail.
  s->m_webapp_config.Edit([](WebappConfig& c) { c.users.resize(3); });  // a reading replaces the old list
  s->Read_Webapp();
  ASSERT_EQ(s->m_webapp_config.Get()->users.size(), 1u);
  EXPECT_STREQ(s->m_webapp_config.Get()->users[0].m_str_username, "a");
}

// The file starts with mode 0644 and an extra [Stale] section. After the rewrite only the owner
// may read it, the stale section is gone, and every Network key is written, with defaults where
// the file gave none.
TEST(NetworkFiles, WrittenNetworkFileIsPrivateAndReadsBack) {
  SettingsDir dir;
  dir.write_config("quorvan_network.ini", "[Network]\nPW_Server=old\n[Stale]\nx=1\n");
  ASSERT_EQ(chmod(dir.config("quorvan_network.ini").c_str(), 0644), 0);
  auto s = dir.settings();
  s->Read_Network();
  // These are two separate Edit calls, and Write_Network must see both changes.
  s->m_network_config.Edit([&](auto& rec) { std::strcpy(rec.PW_Server, "neu"); });
  s->m_network_config.Edit([&](auto& rec) { rec.CryptoMode = 1; });
  ASSERT_EQ(s->Write_Network(), 1);

  struct stat st;
  ASSERT_EQ(stat(dir.config("quorvan_network.ini").c_str(), &st), 0);
  // Only the permission bits are compared: 0600 means read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The defaults written here are empty addresses, PortBroadcast 16001, broadcast flags 0 and
  // EncryptPassword 1. No ServiceCode line appears, since the file that was read had none.
  EXPECT_EQ(dir.read_file(dir.config("quorvan_network.ini")),
            "[Network]\nLocalIpAdress=\nLocalIpAdress_Mask=\nGateway=\nDNS1=\nBroadcastIpAdress=\n"
            "PortBroadcast=16001\nBroadcastSend=0\nBroadcastReceive=0\nBroadcast_Block_255_255_255=0\n"
            "PW_Server=neu\nCryptoMode=1\nEncryptPassword=1\n\n");

  // A fresh settings object proves that the values come back from disk, not from the first
  // object's record.
  auto again = dir.settings();
  again->Read_Network();
  EXPECT_STREQ(again->m_network_config.Get()->PW_Server, "neu");
  EXPECT_EQ(again->m_network_config.Get()->CryptoMode, 1);
}

// The service code: off by default, the installer's own, or switched off.
TEST(NetworkFiles, ServiceCodeIsRead) {
  struct Case {
    const char* file;
    const char* code;
  };
  // A missing key and an empty value both give an empty code; any other value is kept as its text.
  const Case cases[] = {
      {"[Network]\nPW_Server=x\n", ""},
      {"[Network]\nServiceCode=40917309\n", "40917309"},
      {"[Network]\nServiceCode=1234\n", "1234"},
      {"[Network]\nServiceCode=\n", ""},
  };
  for (const Case& c : cases) {
    SettingsDir dir;
    dir.write_config("quorvan_network.ini", c.file);
    auto s = dir.settings();
    s->Read_Network();
    // The file text goes into the failure message so a failing case can be told apart.
    EXPECT_STREQ(s->m_network_config.Get()->ServiceCode, c.code) << c.file;
  }
}

// A rewrite from the configuration tool keeps the installer's service code,
// also an empty one that switched it off.
TEST(NetworkFiles, RewriteKeepsTheInstallersServiceCode) {
  // Each round is a read, an edit of PW_Server, a write and a fresh read, for the code "1234" and
  // for an empty code.
  for (const char* code : {"1234", ""}) {
    SettingsDir dir;
    dir.write_config("quorvan_network.ini", std::string("[Network]\nServiceCode=") + code + "\n");
    auto s = dir.settings();
    s->Read_Network();
    s->m_network_config.Edit([&](auto& rec) { std::strcpy(rec.PW_Server, "neu"); });
    ASSERT_EQ(s->Write_Network(), 1);
    auto again = dir.settings();
    again->Read_Network();
    EXPECT_STREQ(again->m_network_config.Get()->ServiceCode, code);
    EXPECT_STREQ(again->m_network_config.Get()->PW_Server, "neu");
  }
}

// [Other] comes before [Global]. The writer drops it and writes the four Global keys in a fixed
// order: m_use_it as edited, m_port 1 as read, and 0 for the two keys the file lacked.
TEST(NetworkFiles, ApiWriterClearsAndKeepsKeyOrder) {
  SettingsDir dir;
  dir.write_config("quorvan_api.ini", "[Other]\ny=2\n[Global]\nm_port=1\n");
  auto s = dir.settings();
  s->Read_Api();
  s->m_api_config.Edit([&](auto& rec) { rec.m_use_it = 1; });
  ASSERT_EQ(s->Write_Api(), 1);
  EXPECT_EQ(dir.read_file(dir.config("quorvan_api.ini")),
            "[Global]\nm_use_it=1\nm_port=1\nm_protokoll_net=0\nm_protokoll_api=0\n\n");
}

// What counts as no password: the reader keeps these texts as they stand,
// and a client sending the same text would log in with them.
TEST(NetworkFiles, BlanksTabsAndEmptyQuotesAreNoPassword) {
  // Only blanks and tabs, optionally around a single pair of empty double or single quotes, count
  // as no password. A lone quote, two pairs, mixed quotes, a quoted blank, a carriage return or
  // quotes followed by text all count as a password.
  const struct {
    const char* text;
    bool none;
  } cases[] = {
      {"", true},        {" ", true},     {"\t", true},     {" \t  ", true}, {"\"\"", true},      {"''", true},
      {" \"\"\t", true}, {"\t'' ", true}, {"\"", false},    {"'", false},    {"\"\"\"\"", false}, {"\"'", false},
      {"a", false},      {" a ", false},  {"\" \"", false}, {"\r", false},   {"''x", false},
  };
  // The text is printed between brackets so blanks and tabs stay visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(Password_Is_None(c.text), c.none) << "[" << c.text << "]";
}

}  // namespace
