// The module file table: the one source of the load order, the watch list
// and each file's reload.
#include "settings/module_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
