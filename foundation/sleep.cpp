// Relative sleeps; see sleep.h.
#include "foundation/sleep.h"

#include <errno.h>
#include <time.h>

namespace qv {

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // A signal handler interrupting the nap must not cut it short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace qv
