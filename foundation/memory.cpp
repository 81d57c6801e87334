// Heap settings and trimming; see memory.h. Only the GNU C library has
// these knobs; elsewhere both are no-ops.
#include "foundation/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

namespace {
// One heap for all threads: a rebuild on the tick thread reuses what the
// old data left free instead of growing a heap of its own beside it (with
// two, the 5000-unit configuration peaked at 43 MB instead of 30 MB). The
// threads rarely wait for each other: each keeps a cache of small blocks.
constexpr int kHeaps = 1;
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
