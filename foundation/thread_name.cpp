// Thread names; see thread_name.h.
#include "foundation/thread_name.h"

#include <cstring>

namespace qv {

void name_thread(pthread_t thread, const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  // Sixteen bytes hold 15 characters and the closing zero.
  char cut[16];
  std::size_t n = 0;
  while (n < sizeof cut - 1 && name[n] != '\0' && std::strncmp(name + n, "::", 2) != 0) {
    cut[n] = name[n];
    ++n;
  }
  cut[n] = '\0';
  // A name that starts with "::" cuts to nothing, and the thread keeps its name.
  if (n > 0) pthread_setname_np(thread, cut);
}

}  // namespace qv
