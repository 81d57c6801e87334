// The users file: the list and its rights, the default "root" user, the
// main file's user index, and the conversion of the older users file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include "foundation/md5.h"
#include "settings_fixture.h"

namespace {

// Returns the MD5 of the text as lowercase hex: the buffer holds the 32 hex digits and the
// terminating null.
std::string md5_hex(const char* text) {
  char hex[33];
  md5_string_hex(text, hex);
  return hex;
}

// Each test starts from a unit file with one unit, UserNum (EIS 6, write address 5/5/5), read
// before the test, so the users file can name it as its user number unit.
class UsersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini", "[UserNum]\nEis_Typ=6\nAddr_Write=5:5:5\n");
    s = dir.settings();
    s->Read_Eib_Units();
  }
  // Uses stat, so a directory at that path counts as existing too.
  bool exists(const char* name) const {
    struct stat st;
    return stat(dir.config(name).c_str(), &st) == 0;
  }
  const std::vector<UserRecord>& users() const { return s->m_user_logon_config.Get()->Users; }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
};

// Only sections with both Id=1 and a UserName are listed, so User_3 and User_4 drop out and three
// users remain. The first user is always renamed root and given right 2 on every page. Passwords
// are cut to 63 characters. ShowDlg digits give one right per page, and in bert's case the 'x'
// reads as 2.
TEST_F(UsersFile, ListsRightsAndTheRootUser) {
  dir.write_config("quorvan_user_logon.ini",
                   "[Global]\nVersion=1\nEibUnit_Usr_Num=UserNum\nEibUnit_Usr_Name=Nowhere\n"
                   "[User_0]\nId=1\nUserName=admin\nPassword=x\nShowDlg=000\n"
                   "[User_1]\nId=1\nUserName=anna\nPassword=" + std::string(80, 'p') + "\n"
                   "[User_2]\nId=1\nUserName=bert\nShowDlg=012x" + std::string(70, '0') + "\n"
                   "[User_3]\nUserName=no-id\n[User_4]\nId=1\n");
  s->Read_Users();
  const auto u_snapshot = s->m_user_logon_config.Get();
  const UserLogonConfig& u = *u_snapshot;
  EXPECT_EQ(u.EibUnit_Usr_Num.Eis_Typ, 6);
  EXPECT_EQ(u.EibUnit_Usr_Num.Addr_Write[0], 5);
  EXPECT_STREQ(u.EibUnit_Usr_Name.Name, "Nowhere");
  ASSERT_EQ(users().size(), 3u);
  EXPECT_STREQ(users()[0].UserName, "root");  // whatever the file says
  EXPECT_STREQ(users()[0].Password, "x");
  for (int p = 0; p < kUserPages; ++p) EXPECT_EQ(users()[0].Rights[p], 2);
  EXPECT_EQ(std::strlen(users()[1].Password), 63u);
  for (int p = 0; p < kUserPages; ++p) EXPECT_EQ(users()[1].Rights[p], 2);
  const int32_t expected[] = {0, 1, 2, 2, 0};
  for (int p = 0; p < 5; ++p) EXPECT_EQ(users()[2].Rights[p], expected[p]) << p;
  EXPECT_EQ(users()[2].Rights[63], 0);  // characters beyond page 63 are ignored
}

// Each case sets the main file's user index before reading. An index past the end of the list (3
// with one user, 5 with two) falls back to 0. An index inside the list (1 with two users) is kept.
TEST_F(UsersFile, EmptyListGetsRootAndTheUserIndexStaysInside) {
  struct Case {
    std::string file;
    int user_before;
    std::size_t users;
    int user_after;
  };
  const Case cases[] = {
      {"", 3, 1, 0},
      {"[Global]\nVersion=1\n[User_0]\nId=0\nUserName=x\n", 0, 1, 0},
      {"[Global]\nVersion=1\n[User_0]\nId=1\n[User_1]\nId=1\nUserName=b\n", 5, 2, 0},
      {"[Global]\nVersion=1\n[User_0]\nId=1\n[User_1]\nId=1\nUserName=b\n", 1, 2, 1},
  };
  for (const Case& c : cases) {
    if (c.file.empty()) {
      std::remove(dir.config("quorvan_user_logon.ini").c_str());
    } else {
      dir.write_config("quorvan_user_logon.ini", c.file);
    }
    s->m_main_config.Edit([&](MainConfig& m) { m.User = c.user_before; });
    s->Read_Users();
    ASSERT_EQ(users().size(), c.users) << c.file;
    EXPECT_STREQ(users()[0].UserName, "root");
    EXPECT_STREQ(users()[0].Password, "");
    EXPECT_EQ(s->m_main_config.Get()->User, c.user_after) << c.file;
    if (c.file.empty()) {
      EXPECT_FALSE(exists("quorvan_user_logon.ini"));  // reading writes nothing
    }
  }
}

// When the older users file exists, its users replace those in the logon file, and "ignored" and
// "lost" never appear. Passwords are upper-cased before hashing, and a user with an empty name is
// skipped. Rights come from ShowDlg_n and OperateDlg_n: show 1 with operate 0 gives 1, show 0
// gives 0, and an unset page gives 2.
TEST_F(UsersFile, LegacyFileIsConvertedOnceAndThenRemoved) {
  dir.write_config("quorvan_user_logon.ini", "[User_0]\nId=1\nUserName=ignored\n[User_1]\nId=1\nUserName=lost\n");
  dir.write_config("quorvan_users.ini",
                   "[User_1]\nUserName=anna\nPassword=Secret\nShowDlg_4=1\nOperateDlg_4=0\nShowDlg_5=0\n"
                   "[User_2]\nUserName=\nPassword=skip\n"
                   "[User_3]\nUserName=bert\nPassword=SECRET\n");
  s->Read_Users();
  ASSERT_EQ(users().size(), 3u);
  EXPECT_STREQ(users()[0].UserName, "root");
  EXPECT_EQ(users()[0].Password, md5_hex("TULPENHOF"));
  EXPECT_STREQ(users()[1].UserName, "anna");
  EXPECT_EQ(users()[1].Password, md5_hex("SECRET"));
  EXPECT_STREQ(users()[1].Password, users()[2].Password);  // case does not count
  EXPECT_EQ(users()[1].Rights[3], 2);
  EXPECT_EQ(users()[1].Rights[4], 1);
  EXPECT_EQ(users()[1].Rights[5], 0);
  EXPECT_STREQ(users()[2].UserName, "bert");

  EXPECT_FALSE(exists("quorvan_users.ini"));
  struct stat st;
  ASSERT_EQ(stat(dir.config("quorvan_user_logon.ini").c_str(), &st), 0);
  // The converted file holds password hashes and is written readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = dir.read_file(dir.config("quorvan_user_logon.ini"));
  // rfind with start 0 is a starts-with check on the whole head of the file.
  EXPECT_EQ(text.rfind("[Global]\nVersion=1\nEibUnit_Usr_Num=\nEibUnit_Usr_Name=\n\n[User_0]\nId=1\nUserName=root\n"
                       "Password=" + md5_hex("TULPENHOF") + "\nShowDlg=" + std::string(64, '2') + "\n",
                       0),
            0u);
  // anna's rights string: pages 0 to 3 at 2, page 4 at 1, page 5 at 0, then 58 more 2s, 64
  // characters in all.
  EXPECT_NE(text.find("ShowDlg=2222" + std::string("10") + std::string(58, '2') + "\n"), std::string::npos);

  // The written file is read as it stands: the same users, no new conversion.
  dir.write_config("quorvan_users.ini", "[User_1]\nUserName=again\n");
  // The rewritten logon file now carries Version=1, and an older file put back beside it is
  // neither read nor removed.
  s->Read_Users();
  ASSERT_EQ(users().size(), 3u);
  EXPECT_EQ(users()[1].Rights[4], 1);
  EXPECT_TRUE(exists("quorvan_users.ini"));
}

// Legacy_Root_Password replaces the default root password and is upper-cased before hashing too.
// The old file's User_0 adds no user beside root.
TEST_F(UsersFile, DefaultRootPasswordOfTheOldFileIsASetting) {
  dir.write_config("quorvan_user_logon.ini", "[Global]\nLegacy_Root_Password=other\n");
  dir.write_config("quorvan_users.ini", "[User_0]\nUserName=x\n");
  s->Read_Users();
  ASSERT_EQ(users().size(), 1u);
  EXPECT_EQ(users()[0].Password, md5_hex("OTHER"));
}

TEST_F(UsersFile, WithoutTheOldFileTheUsersAreKept) {
  const std::string content = "[User_0]\nId=1\n[User_1]\nId=1\nUserName=anna\nPassword=a\n";
  dir.write_config("quorvan_user_logon.ini", content);
  s->Read_Users();
  ASSERT_EQ(users().size(), 2u);
  EXPECT_STREQ(users()[1].UserName, "anna");
  EXPECT_EQ(dir.read_file(dir.config("quorvan_user_logon.ini")), content);
}

// Caps file size at 16 bytes so that writing the converted file fails. Ignoring SIGXFSZ turns the
// oversized write into an error instead of ending the process.
TEST_F(UsersFile, OldFileStaysWhenTheNewOneCannotBeWritten) {
  dir.write_config("quorvan_user_logon.ini", "[User_0]\nId=1\n");
  dir.write_config("quorvan_users.ini", "[User_1]\nUserName=anna\n");
  // Writes beyond 16 bytes fail, even for root.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 16;
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  s->Read_Users();
  // Limit and handler are restored before any check that could stop the test.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(exists("quorvan_users.ini"));
  EXPECT_EQ(dir.read_file(dir.config("quorvan_user_logon.ini")), "[User_0]\nId=1\n");
  ASSERT_EQ(users().size(), 2u);  // the converted users serve until the next reading
  EXPECT_STREQ(users()[1].UserName, "anna");
}

// stat succeeds on the directory but reading it fails, so nothing is converted and only root is
// listed.
TEST_F(UsersFile, UnreadableFileIsNotConverted) {
  // A directory in the users file's place exists but cannot be read.
  std::filesystem::create_directory(dir.config("quorvan_user_logon.ini"));
  dir.write_config("quorvan_users.ini", "[User_1]\nUserName=anna\n");
  s->Read_Users();
  EXPECT_TRUE(exists("quorvan_users.ini"));
  ASSERT_EQ(users().size(), 1u);
  EXPECT_STREQ(users()[0].UserName, "root");
}

}  // namespace
