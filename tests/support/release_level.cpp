#include "tests/support/release_level.h"

#include "foundation/release.h"

namespace qvtest {
// Constant initialisation: set before any test file's own static objects.
const int kReleaseLevel = qv::kReleaseLevel;
const bool kRelease5308 = qv::kRelease5308;
}  // namespace qvtest
