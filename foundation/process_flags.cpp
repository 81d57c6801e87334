// The process-wide flags; see process_flags.h.
#include "foundation/process_flags.h"

std::atomic<bool> Reinit_Pause{false};
std::atomic<bool> Shutdown_Flag{false};
std::atomic<bool> Debug_Mode{false};
std::atomic<bool> Demo_Server_Mode{false};
