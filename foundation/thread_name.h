// Names the threads of the program, so that top -H, ps -L and the load
// benchmark tell the main loop, the tick threads, the readers and each
// daemon's worker apart by their name in /proc/<pid>/task/<tid>/comm.
#pragma once

#include <pthread.h>

namespace qv {

// Gives `thread` the name, cut to the 15 characters the kernel keeps and at
// the first "::" (a module's log prefix names its thread: "EIBD_UART::Start"
// gives "EIBD_UART"). An empty or missing name leaves the thread as it is.
void name_thread(pthread_t thread, const char* name);
inline void name_this_thread(const char* name) { name_thread(pthread_self(), name); }

}  // namespace qv
