// The module file table: the one source of the load order, the watch list
// and each file's reload; and, walked row by row, what an empty
// configuration directory gives every module.
#include "settings/module_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "settings_fixture.h"
#include "tests/support/release_level.h"

// A row in a test's output: its file name.
void PrintTo(const ModuleFile& f, std::ostream* os) { *os << f.name; }

namespace {

TEST(ModuleFiles, TheTableGivesOneLoadOrderAndAConsistentReloadPerFile) {
  std::size_t count = 0;
  const ModuleFile* files = Module_Files(count);
  std::set<std::string> names;
  std::set<int> loads;
  int readers = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ModuleFile& f = files[i];
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second);
    // A file in the load order has a reader, and only once.
    if (f.load != 0) {
      EXPECT_NE(f.read, nullptr);
      EXPECT_TRUE(loads.insert(f.load).second);
    }
    if (f.read != nullptr) ++readers;
    // A restart names the daemon it restarts and the reader it runs first.
    if (f.reload == ModuleReload::Restart) {
      EXPECT_NE(f.daemon, kNoDaemon);
      EXPECT_NE(f.read, nullptr);
    }
    // A key table belongs to a file that has a reader.
    if (f.keys != nullptr) {
      EXPECT_NE(f.read, nullptr);
    }
    EXPECT_EQ(Find_Module_File(f.name), &f);
  }
  // Positions 1..n without a gap, one per reader.
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(*loads.begin(), 1);
  EXPECT_EQ(*loads.rbegin(), static_cast<int>(loads.size()));
  EXPECT_EQ(static_cast<int>(loads.size()), readers);
  // The timers come first, then the units (their names resolve in later
  // readers), and the network file before csysd.
  EXPECT_EQ(Find_Module_File("quorvan_timers.ini")->load, 1);
  EXPECT_EQ(Find_Module_File("quorvan_eib_units.ini")->load, 2);
  EXPECT_LT(Find_Module_File("quorvan_network.ini")->load, Find_Module_File("quorvan_csysd.ini")->load);
  EXPECT_EQ(Find_Module_File("nothing.ini"), nullptr);
  EXPECT_EQ(count, 46u);
}

// Every row: its reader, alone in an empty directory, writes nothing and
// leaves the module with the defaults of its key table.
class EveryModuleFile : public ::testing::TestWithParam<ModuleFile> {};

TEST_P(EveryModuleFile, EmptyDirectoryGivesItsDefaultsAndWritesNothing) {
  const ModuleFile& f = GetParam();
  SettingsDir dir;
  auto s = dir.settings();
  if (f.read != nullptr) ((*s).*f.read)();
  EXPECT_EQ(dir.files_under_base(), std::vector<std::string>{"config_default"});
  if (f.keys == nullptr) return;
  const ModuleKeys keys = ((*s).*f.keys)();
  EXPECT_NE(keys.defaults, "");
  EXPECT_EQ(keys.held, keys.defaults);
}

std::vector<ModuleFile> module_file_rows() {
  std::size_t count = 0;
  const ModuleFile* files = Module_Files(count);
  return std::vector<ModuleFile>(files, files + count);
}

INSTANTIATE_TEST_SUITE_P(ModuleFiles, EveryModuleFile, ::testing::ValuesIn(module_file_rows()),
                         [](const ::testing::TestParamInfo<ModuleFile>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Defaults that installers and peers rely on, and those that differ by
// release level, after the server's own reading of an empty directory.
TEST(ModuleFiles, DefaultsThatMatterToUsers) {
  SettingsDir dir;
  auto s = dir.settings();
  s->Read_All();
  const bool r5308 = qvtest::kRelease5308;
  struct Case {
    const char* what;
    std::function<long long()> value;
    long long want;
  };
  const Case cases[] = {
      {"broadcast port", [&] { return s->m_network_config.Get()->PortBroadcast; }, 16001},
      {"text API port", [&] { return s->m_api_config.Get()->m_port; }, 18001},
      {"web-app port", [&] { return s->m_webapp_config.Get()->m_port; }, 17001},
      {"CODESYS port", [&] { return s->m_csysd_config.Get()->PortCodeSys; }, 17001},
      {"mail server port", [&] { return s->m_mail_config.Get()->MailserverPort; }, 25},
      {"watchdog off", [&] { return s->m_watchdog_config.Get()->m_use_it1; }, 0},
      {"watchdog time-out", [&] { return s->m_watchdog_config.Get()->m_timeout; }, 300},
      {"logger's record limit", [&] { return static_cast<long long>(s->m_logging_config.Get()->MaxRecords); }, 1000000},
      // The logger shows view 0 whatever the file holds.
      {"logger views", [&] { return static_cast<long long>(s->m_logging_config.Get()->views.size()); }, 1},
      // No account of the maker is built in.
      {"built-in mail account",
       [&] {
         const auto m = s->m_mail_config.Get();
         return static_cast<long long>(std::strlen(m->Builtin_MailSmtpSvr) + std::strlen(m->Builtin_User) +
                                       std::strlen(m->Builtin_Password) + std::strlen(m->Builtin_AddrSender));
       },
       0},
      {"built-in mail port", [&] { return s->m_mail_config.Get()->Builtin_MailserverPort; }, r5308 ? 0 : 587},
      // Release 5.308 had linked addresses on unless a file switched them off.
      {"KNX linked addresses", [&] { return s->m_eibd_config.Get()->TestLinkedAddress; }, r5308 ? 1 : 0},
      {"Modbus time-out", [&] { return s->m_modbus_config_master.Get()->m_timeout; }, r5308 ? 0 : 1000},
      {"recorded days of the presence simulation", [&] { return s->m_aw_sim_config.Get()->m_record_days; },
       r5308 ? 1 : 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value(), c.want) << c.what;
}

}  // namespace
