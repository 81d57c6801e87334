// Heap settings and trimming; see memory.h. Only the GNU C library has
// these knobs; elsewhere both are no-ops.
#include "foundation/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

namespace {
// One heap besides the main one: threads that allocate at the same moment
// rarely wait for each other (each has its own cache of small blocks), and
// a rebuild on another thread reuses what the old data left free.
constexpr int kHeaps = 2;
}  // namespace

void limit_heaps() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kHeaps);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qv
