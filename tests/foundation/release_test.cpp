#include "foundation/release.h"

#include <gtest/gtest.h>

namespace qv {
extern const char kReleaseTag[];
}

TEST(Release, TagNamesTheLevelTheBuildAskedFor) {
  const std::string tag = qv::kReleaseTag;
  EXPECT_NE(tag.find(std::to_string(qv::kReleaseLevel)), std::string::npos) << tag;
  EXPECT_EQ(qv::kRelease5308, qv::kReleaseLevel == 5308);
}
