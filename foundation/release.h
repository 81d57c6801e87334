// The release level this program is built at. Both levels come from the same
// sources; every place where they behave differently reads kReleaseLevel, so
// both branches are compiled and checked in either build.
// The level comes from a header that the build writes (QV_RELEASE), so that
// a file that does not include this one compiles alike at both levels.
#pragma once

#include "qv_release_level.h"

namespace qv {
inline constexpr int kReleaseLevel = QV_RELEASE_LEVEL;
static_assert(kReleaseLevel == 5403 || kReleaseLevel == 5308, "unknown release level");
// The build date the release reports (its version reply, "sysinfo.ini"),
// "DD.MM.YYYY". A wall clock before it is a clock that nobody has set.
inline constexpr const char* kReleaseDate = kReleaseLevel == 5308 ? "07.03.2015" : "10.03.2018";
inline constexpr bool kRelease5308 = kReleaseLevel == 5308;
// The release as the program names it.
inline constexpr const char* kReleaseText = kRelease5308 ? "5.308" : "5.403";
// The day the program was built, "yyyy-mm-dd": written by the build into the
// program alone (cmake/build_date.cmake), so only main may name it.
extern const char kBuildDate[];
}  // namespace qv
