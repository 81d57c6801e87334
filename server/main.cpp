// quorvan4 entry point. Start-up, the main loop and the daemons are filled in
// by the server core; until then the program only reports its release level.
#include <cstdio>

#include "foundation/release.h"

int main(int, char**) {
  std::printf("quorvan4 release %d.%03d\n", qv::kReleaseLevel / 1000, qv::kReleaseLevel % 1000);
  return 0;
}
