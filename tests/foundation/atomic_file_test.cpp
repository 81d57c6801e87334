// The left-overs of the atomic writer: which names are its temporary files,
// and the start-up cleanup that removes exactly those from one directory.
#include "foundation/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Lists a directory's entries without "." and "..". A directory that cannot be opened gives an
// empty list rather than a failure.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d ? readdir(d) : nullptr) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  return out;
}

class AtomicLeftovers : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX and creates the directory. The trailing slash lets every name be
  // appended directly.
  void SetUp() override {
    char tmpl[] = "/tmp/qv_atomic_XXXXXX";
    m_dir = std::string(mkdtemp(tmpl)) + "/";
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + m_dir).c_str()), 0); }
  void plant(const std::string& name) { std::ofstream(m_dir + name) << "x"; }
  // Uses lstat rather than stat, so a planted symlink counts as present by itself and is never
  // followed to its target.
  bool exists(const std::string& name) {
    struct stat st;
    return lstat((m_dir + name).c_str(), &st) == 0;
  }
  std::string m_dir;
};

TEST(AtomicFileNames, OnlyTheWritersOwnTemporaryForm) {
  struct Case {
    const char* name;
    bool temp;
  };
  // The writer's form is a non-empty name, then a lowercase ".tmp", then exactly six letters or
  // digits, with nothing after them.
  const Case cases[] = {
      {"quorvan.ini.tmpAb12Cd", true},
      {"quorvan_debit_values.ini.tmp000000", true},
      {"x.tmpZZZZZZ", true},
      {".tmpAb12Cd", false},           // no name in front
      {"quorvan.ini.tmp", false},       // no random part
      {"quorvan.ini.tmpAb12C", false},  // five characters
      {"quorvan.ini.tmpAb12Cde", false},
      {"quorvan.ini.tmpAb_2Cd", false},
      {"quorvan.ini.TMPAb12Cd", false},
      {"quorvan_keys.tmp", false},
      {"quorvan.ini", false},
      {"notes.tmpAb12Cd.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::is_temp_file_name(c.name), c.temp) << c.name;
}

// Ties the pattern to the writer: what Open creates is what the cleanup takes.
TEST_F(AtomicLeftovers, TheWritersTemporaryFileHasThatForm) {
  qv::AtomicFile f;
  // Open leaves exactly one entry, the temporary, and not yet the target name. Abort removes it
  // again, so the directory ends up empty.
  ASSERT_TRUE(f.Open(m_dir + "quorvan.ini"));
  const std::vector<std::string> names = names_in(m_dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(qv::is_temp_file_name(names[0])) << names[0];
  f.Abort();
  EXPECT_TRUE(names_in(m_dir).empty());
}

TEST_F(AtomicLeftovers, CleanupRemovesOnlyTemporaryRegularFilesOfThatDirectory) {
  plant("quorvan.ini");
  plant("quorvan.ini.tmpAb12Cd");
  plant("quorvan_scene.ini.tmpQ1w2E3");
  plant("quorvan.ini.tmp");
  plant("quorvan_keys.tmp");
  // A subdirectory holding a temporary, plus a directory and a symlink that both have the
  // temporary form. Cleanup looks only at regular files at the top level, so all three stay.
  ASSERT_EQ(mkdir((m_dir + "controls").c_str(), 0755), 0);
  plant("controls/page.ini.tmpAb12Cd");      // below the directory: not ours to judge
  ASSERT_EQ(mkdir((m_dir + "dir.tmpAb12Cd").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc/hostname", (m_dir + "link.tmpAb12Cd").c_str()), 0);

  LogCapture log;
  // Two of the planted names have the form. The return value counts the removed files, and each
  // removal is logged under the given prefix with its full path.
  EXPECT_EQ(qv::remove_temp_leftovers(m_dir, "main - "), 2);
  EXPECT_FALSE(exists("quorvan.ini.tmpAb12Cd"));
  EXPECT_FALSE(exists("quorvan_scene.ini.tmpQ1w2E3"));
  for (const char* kept : {"quorvan.ini", "quorvan.ini.tmp", "quorvan_keys.tmp", "controls/page.ini.tmpAb12Cd",
                           "dir.tmpAb12Cd", "link.tmpAb12Cd"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(log.Count("main - removed left-over temporary file "), 2);
  EXPECT_TRUE(log.Contains("main - removed left-over temporary file " + m_dir + "quorvan.ini.tmpAb12Cd\n"));

  // A directory that is not there is no error.
  EXPECT_EQ(qv::remove_temp_leftovers(m_dir + "missing/", "main - "), 0);
}

}  // namespace
