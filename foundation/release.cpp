// Records the release level in the binary, where `strings` shows it on the board.
#include "foundation/release.h"

#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

namespace qv {
extern const char kReleaseTag[];
const char kReleaseTag[] = "quorvan4 release level " QV_STR(QV_RELEASE_LEVEL);
}  // namespace qv
