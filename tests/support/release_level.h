// The release level of the code under test, read when the test runs. A test
// that only compares with the level includes this header, not
// foundation/release.h: it then compiles alike at both levels, and a tree of
// the other level takes its object from the compiler cache. The values come
// from release_level.cpp, compiled at the tree's level into every test
// program.
#pragma once

namespace qvtest {
extern const int kReleaseLevel;
extern const bool kRelease5308;
}  // namespace qvtest
