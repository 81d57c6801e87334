// The settings object: defaults in an empty directory, the main file, the
// server core's files, the "-config" directory and change detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_level.h"

namespace {

// With no files present, defaults come from the code, and reading must create nothing beside the
// configuration directory.
TEST(Settings, EmptyDirectoryGivesMainDefaultsAndWritesNothing) {
  SettingsDir dir;
  auto s = dir.settings();
  s->Read_All();
  const auto m_snapshot = s->m_main_config.Get();
  const MainConfig& m = *m_snapshot;
  // m_base_dir is the directory that Read_Main_In was given.
  EXPECT_EQ(std::string(m.m_base_dir), dir.base());
  EXPECT_STREQ(m.m_path_config, "config_default/");
  EXPECT_STREQ(m.Locale, "en_US.utf8");
  EXPECT_EQ(m.ServerPort, 19001);
  EXPECT_EQ(m.LogToFileEnable, 0);
  EXPECT_EQ(m.LogToFileSize, 5000000);
  EXPECT_EQ(m.LogToFileMaxLogrotate, 100);
  EXPECT_EQ(m.ShowStartDlg, 1);
  EXPECT_EQ(m.BoardType, 1);
  EXPECT_STREQ(m.IpAdressServer, "127.0.0.1");
  EXPECT_STREQ(m.Fake_Version, "");
  // No unit file gives an empty unit table.
  EXPECT_TRUE(s->m_eib_units.empty());

  // Every module file's defaults: ModuleFiles/EveryModuleFile.
  EXPECT_EQ(dir.files_under_base(), std::vector<std::string>{"config_default"});
  // Numbers stay with "." whatever locale the main file names.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

// Write_Main writes [Global] and then [Network], each key in a fixed order and each section
// followed by a blank line.
TEST(Settings, WriteMainWritesGlobalThenNetwork) {
  SettingsDir dir;
  auto s = dir.settings();
  // Edit changes the configuration through a lambda that gets it by reference.
  s->m_main_config.Edit([&](MainConfig& m) { m.ServerPort = 19005; });
  s->m_main_config.Edit([&](MainConfig& m) { std::strcpy(m.Fake_Version, "9.9"); });
  ASSERT_EQ(s->Write_Main(), 1);
  // Fake_Version is written only when kRelease5308 is not set.
  const std::string fake = qvtest::kRelease5308 ? "" : "Fake_Version=9.9\n";
  EXPECT_EQ(dir.read_file(dir.base() + "quorvan.ini"),
            "[Global]\nLocale=en_US.utf8\nPathConfig=config_default/\nLanguage_Sys=deutsch\n"
            "Language_Usr=deutsch\nEditMode=0\nShowStartDlg=1\nLogToFileEnable=0\nLogToFileSize=5000000\n"
            "LogToFileMaxLogrotate=100\nUser=0\nBoardType=1\n" + fake + "\n"
            "[Network]\nIpAdressVPNServer=\nIpAdressServer=127.0.0.1\nVPN_Serial=\n"
            "VPN_Use_VPN_From_App=0\nServerPort=19005\nVPN_Relay_Fallback=\nVPN_Relay_Host=\n"
            "VPN_Relay_Public=\n\n");
  // A fresh settings object reads the main file from disk, so the written port must come back.
  auto again = dir.settings();
  EXPECT_EQ(again->m_main_config.Get()->ServerPort, 19005);
  EXPECT_STREQ(again->m_main_config.Get()->Fake_Version, qvtest::kRelease5308 ? "" : "9.9");
}

TEST(Settings, MainFileValuesAndTheConfigOverride) {
  SettingsDir dir;
  std::ofstream(dir.base() + "quorvan.ini") << "[Global]\nPathConfig=cfg/\nLogToFileSize=123\nFake_Version=7.1\n"
                                               "Locale=" << std::string(300, 'x') << "\n"
                                               "[Network]\nServerPort=20000\n";
  auto s = dir.settings();
  EXPECT_STREQ(s->m_main_config.Get()->m_path_config, "cfg/");
  EXPECT_EQ(s->m_main_config.Get()->LogToFileSize, 123);
  EXPECT_EQ(s->m_main_config.Get()->ServerPort, 20000);
  // The 300-character locale is expected to be cut to 254 characters.
  EXPECT_EQ(std::strlen(s->m_main_config.Get()->Locale), 254u);
  EXPECT_STREQ(s->m_main_config.Get()->Fake_Version, qvtest::kRelease5308 ? "" : "7.1");

  // "other" and "other/" both give "other/", so a missing trailing slash is added.
  for (const char* arg : {"other", "other/"}) {
    ASSERT_EQ(s->Set_Config_Override(arg), 1);
    s->Read_Main_In(dir.base());  // the override survives every re-read of the main file
    EXPECT_STREQ(s->m_main_config.Get()->m_path_config, "other/") << arg;
  }
  // A 300-character override is refused with 0, and the earlier "other/" stays in force, as the
  // next line shows.
  EXPECT_EQ(s->Set_Config_Override(std::string(300, 'd').c_str()), 0);
  EXPECT_EQ(s->Config_Path("x.ini"), dir.base() + "other/x.ini");
}

// The configuration directory must lie in the base directory, whatever
// leads out of it: a "..", an absolute path or a symbolic link. Otherwise
// the default is used and the line says why.
TEST(Settings, PathConfigStaysInTheBaseDirectory) {
  SettingsDir dir;
  // A directory next to the base directory, named with the process id so that parallel runs do not
  // collide; it is removed at the end because it lies outside the temporary directory.
  const std::string outside = dir.base() + "../qv_outside_" + std::to_string(getpid());
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dir.base() + "inner");
  std::filesystem::create_directory_symlink(outside, dir.base() + "link_out");
  std::filesystem::create_directory_symlink(dir.base() + "inner", dir.base() + "link_in");
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"cfg/", "cfg/"},
      {"link_in/", "link_in/"},
      {"", ""},
      {"../cfg/", "config_default/"},
      {"/etc/", "config_default/"},
      {"link_out/", "config_default/"},
      {"link_out/sub/", "config_default/"},
      {"a\x01b/", "config_default/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    std::ofstream(dir.base() + "quorvan.ini") << "[Global]\nPathConfig=" << c.path << "\n";
    auto s = dir.settings();
    EXPECT_STREQ(s->m_main_config.Get()->m_path_config, c.want);
    // A line is expected exactly when the path was replaced by the default; kept paths, the empty
    // one included, log nothing.
    EXPECT_EQ(log.Count("leaves the base directory"), std::strcmp(c.path, c.want) == 0 ? 0 : 1);
  }
  // The "-config" directory too.
  auto s = dir.settings();
  // Set_Config_Override accepts a link that leads out, and it is the next Read_Main_In that
  // replaces it with the default.
  ASSERT_EQ(s->Set_Config_Override("link_out"), 1);
  s->Read_Main_In(dir.base());
  EXPECT_STREQ(s->m_main_config.Get()->m_path_config, "config_default/");
  std::filesystem::remove_all(outside);
}

TEST(Settings, SecretFilesByName) {
  for (const char* name : {"quorvan_network.ini", "quorvan_user_logon.ini", "quorvan_users.ini", "quorvan_webapp.ini",
                           "quorvan_mail.ini", "quorvan_inter_svr.ini", "quorvan_keys.ini"})
    EXPECT_TRUE(Is_Secret_File_Name(name)) << name;
  // Only the exact names count; "network.ini" without the prefix and the empty name are not
  // secret.
  for (const char* name : {"quorvan_api.ini", "quorvan_dlg_0.ini", "network.ini", ""}) EXPECT_FALSE(Is_Secret_File_Name(name));
}

TEST(Settings, ServerCoreFiles) {
  SettingsDir dir;
  dir.write_config("quorvan_watchdog.ini", "[Global]\nm_use_it1=1\nm_use_it1=0\nm_typ=1\nm_use_vpn=1\n");
  dir.write_config("quorvan_daemon.ini", "[Logging]\nLogKNXIn=1\nSENTIOTEC=3\n");
  dir.write_config("quorvan_system.ini",
                   "[Global]\nScreenWidth=100\nScreenHeight=239\nAutoSwitchUserTime=59\nAutoSwitchPageTime=0\n"
                   "ShowTooltipps=0\n");
  auto s = dir.settings();
  s->Read_All();
  // m_use_it1 appears twice, and the test expects the first value.
  EXPECT_EQ(s->m_watchdog_config.Get()->m_use_it1, 1);  // first occurrence counts
  EXPECT_EQ(s->m_watchdog_config.Get()->m_typ, 1);
  // m_use_vpn is taken only when kRelease5308 is not set.
  EXPECT_EQ(s->m_watchdog_config.Get()->m_use_vpn, qvtest::kRelease5308 ? 0 : 1);
  // The daemon switches are atomics and are read with load(); LogKNXOut is absent from the file
  // and stays 0.
  EXPECT_EQ(s->m_daemon_config.LogKNXIn.load(), 1);
  EXPECT_EQ(s->m_daemon_config.SENTIOTEC.load(), 3);
  EXPECT_EQ(s->m_daemon_config.LogKNXOut.load(), 0);
  const auto sys_snapshot = s->m_system_config.Get();
  const SystemConfig& sys = *sys_snapshot;
  // Out-of-range values are replaced: width 100 gives 480, height 239 gives 240, and both switch
  // times 59 and 0 give 60.
  EXPECT_EQ(sys.ScreenWidth, 480);
  EXPECT_EQ(sys.ScreenHeight, 240);
  EXPECT_EQ(sys.AutoSwitchUserTime, 60);
  EXPECT_EQ(sys.AutoSwitchPageTime, 60);
  EXPECT_EQ(sys.ShowTooltipps, 0);
  // LoadQVNOnChange is not in the file and is expected to be 1.
  EXPECT_EQ(sys.LoadQVNOnChange, 1);

  // A changed trace switch is taken by re-reading the file alone.
  dir.write_config("quorvan_daemon.ini", "[Logging]\nLogKNXIn=0\n");
  s->Read_Daemon();
  EXPECT_EQ(s->m_daemon_config.LogKNXIn.load(), 0);
  // SENTIOTEC is absent from the new file and falls back to 0, so a re-read does not keep values
  // from the earlier reading.
  EXPECT_EQ(s->m_daemon_config.SENTIOTEC.load(), 0);

  // Writers keep what the file holds and set every key.
  ASSERT_EQ(s->Write_Watchdog(), 1);
  const std::string w = dir.read_file(dir.config("quorvan_watchdog.ini"));
  // A key the file lacked is written with its value, and both duplicate m_use_it1 lines stay as
  // they were.
  EXPECT_NE(w.find("m_activate_net_svr_send=0\n"), std::string::npos);
  EXPECT_NE(w.find("m_use_it1=1\nm_use_it1=0\n"), std::string::npos);
}

// Each test watches the modbus file in its own configuration directory; write truncates it, and
// set_mtime sets both access and modification time to the given seconds and nanoseconds.
class ChangeDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    s = dir.settings();
    path = dir.config("quorvan_modbus.ini");
  }
  void write(const std::string& content) { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
  void set_mtime(time_t sec, long nsec) {
    const timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
  std::string path;
};

// The expected results: 0 while the file is missing and on first sight, then 1 once for each new
// time or size, and 0 again until the next change.
TEST_F(ChangeDetection, SeenOnceForEveryChange) {
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 0);  // missing
  write("[Global]\n");
  set_mtime(1000, 0);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 0);  // first sight
  set_mtime(1001, 0);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 1);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 0);
  // Only the nanoseconds differ from the time already seen, and that still counts as a change.
  set_mtime(1001, 500);  // a second write within the same second
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 1);
  write("[Global]\nm_use_it=1\n");
  // The time is the same as before, but the longer content changes the size, and that alone is
  // reported.
  set_mtime(1001, 500);  // same time, other size
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 1);

  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 0);  // gone: the old state is kept
  write("[Global]\nm_use_it=1\n");
  set_mtime(2000, 0);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 1);

  // A name that does not exist reports 0.
  EXPECT_EQ(s->File_Changed("quorvan_unknown.ini"), 0);
}

TEST_F(ChangeDetection, RecordingAllReportsOnlyLaterChanges) {
  write("[Global]\n");
  set_mtime(1000, 0);
  // File_Changed(nullptr) records the current state of the files, so the first call by name
  // afterwards reports 0 and only a later change reports 1.
  EXPECT_EQ(s->File_Changed(nullptr), 0);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 0);
  set_mtime(1000, 1);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 1);

  // A FileTimeCell of its own: the first call records and returns 0, a new nanosecond returns 1,
  // and a missing path returns 0.
  FileTimeCell cell;
  EXPECT_EQ(file_changed(path.c_str(), cell), 0);
  set_mtime(1000, 2);
  EXPECT_EQ(file_changed(path.c_str(), cell), 1);
  EXPECT_EQ(file_changed((path + ".none").c_str(), cell), 0);
}

TEST_F(ChangeDetection, EmptyConfigDirectorySeesNothing) {
  write("[Global]\n");
  set_mtime(1000, 0);
  // With the configuration directory emptied, nothing is recorded and no later change is reported.
  s->m_main_config.Edit([&](MainConfig& m) { m.m_path_config[0] = '\0'; });
  EXPECT_EQ(s->File_Changed(nullptr), 0);
  set_mtime(1001, 0);
  EXPECT_EQ(s->File_Changed("quorvan_modbus.ini"), 0);
}

}  // namespace
