/*
 * Checks that the built release tag contains the requested level, and that the 5308 flag holds
 * exactly at that level.
 */
#include "tests/support/release_level.h"

#include <gtest/gtest.h>

namespace qv {
extern const char kReleaseTag[];
}

TEST(Release, TagNamesTheLevelTheBuildAskedFor) {
  const std::string tag = qv::kReleaseTag;
  EXPECT_NE(tag.find(std::to_string(qvtest::kReleaseLevel)), std::string::npos) << tag;
  EXPECT_EQ(qvtest::kRelease5308, qvtest::kReleaseLevel == 5308);
}
