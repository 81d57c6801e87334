// The heap of a process that runs for years on a board with little memory:
// one allocator heap shared by the threads, so what one thread frees
// another reuses (a re-initialisation runs on the tick thread and frees
// what the start-up built on the main thread), and freed memory handed back
// to the system after the large rebuilds.
#pragma once

namespace qv {

// Once at start, before any thread is created.
void limit_heaps();
// Gives the memory the heaps hold free back to the system.
void release_free_memory();

}  // namespace qv
