// Paths below the base directory: plain relative texts, and links that
// lead out of it, resolved before they are trusted and checked again on
// the open descriptor.
#include "foundation/base_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(BasePath, PlainRelativeTexts) {
  // Empty text counts as plain, and ".." is refused only as a whole component, so "a..b" and
  // "..a/b" pass. Control characters such as newline, tab and DEL are refused.
  for (const char* ok : {"", "a", "a/b.ini", "./a", "a/./b", "a..b", "..a/b", "a/b/"})
    EXPECT_TRUE(qv::path_is_plain_relative(ok)) << ok;
  for (const char* bad : {"/a", "..", "../a", "a/../b", "a/..", "a\nb", "a\x7f", "a\tb"})
    EXPECT_FALSE(qv::path_is_plain_relative(bad)) << bad;
}

class BasePathLinks : public ::testing::Test {
 protected:
  // Builds a base in which cfg/out links to a directory outside it, cfg/leak.ini links to a file
  // outside it, and cfg/alias.ini links to a file inside it.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qv_base_path_XXXXXX").string();
    root = mkdtemp(&t[0]);
    base = root + "/base/";
    fs::create_directories(base + "cfg");
    fs::create_directories(root + "/outside");
    std::ofstream(root + "/outside/secret") << "outside";
    std::ofstream(base + "cfg/inside.ini") << "inside";
    fs::create_directory_symlink(root + "/outside", base + "cfg/out");
    fs::create_symlink(root + "/outside/secret", base + "cfg/leak.ini");
    fs::create_symlink(base + "cfg/inside.ini", base + "cfg/alias.ini");
  }
  void TearDown() override { fs::remove_all(root); }
  std::string root, base;
};

TEST_F(BasePathLinks, ResolvedPathsMustStayInside) {
  EXPECT_TRUE(qv::path_inside(base, base + "cfg/inside.ini"));
  EXPECT_TRUE(qv::path_inside(base, base + "cfg/alias.ini"));
  EXPECT_TRUE(qv::path_inside(base, base + "cfg/new/dir/file.ini"));  // not there yet
  EXPECT_TRUE(qv::path_inside(base, base));
  EXPECT_FALSE(qv::path_inside(base, base + "cfg/leak.ini"));
  EXPECT_FALSE(qv::path_inside(base, base + "cfg/out/secret"));
  // A name that is not there yet is judged by its existing prefix once that is resolved, so a new
  // file under cfg/out lies outside.
  EXPECT_FALSE(qv::path_inside(base, base + "cfg/out/new.ini"));
  EXPECT_FALSE(qv::path_inside(base, root + "/base2/x"));  // a name that only begins like the base
  // The expected side is made canonical too, since path_resolve follows every link, while the
  // missing tail a/b is kept as plain text.
  EXPECT_EQ(qv::path_resolve(base + "cfg/out/a/b"), fs::canonical(root + "/outside").string() + "/a/b");
}

TEST_F(BasePathLinks, OpenChecksTheFileItOpened) {
  int fd = qv::open_inside(base, base + "cfg/alias.ini", O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  for (const char* rel : {"cfg/leak.ini", "cfg/out/secret"}) {
    // errno is cleared first so that a value left by an earlier call cannot satisfy the check. A
    // file reached through a link leading outside fails with EXDEV, and a missing one fails with
    // ENOENT.
    errno = 0;
    EXPECT_EQ(qv::open_inside(base, base + rel, O_RDONLY), -1) << rel;
    EXPECT_EQ(errno, EXDEV) << rel;
  }
  errno = 0;
  EXPECT_EQ(qv::open_inside(base, base + "cfg/missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
