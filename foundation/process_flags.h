// Process-wide flags that the server core sets and the foundation reads.
// They live here so the daemon base class and the server core share one
// object without the foundation depending on the server.
#pragma once

#include <atomic>

// Set while a re-initialisation or the shutdown runs: daemon workers idle;
// routing holds its queue meanwhile (what is queued waits, and is routed
// once a re-initialisation is over).
extern std::atomic<bool> Reinit_Pause;

// Set by the shutdown: every daemon worker leaves its loop.
extern std::atomic<bool> Shutdown_Flag;

// "-d" on the command line: SIGINT and SIGTTIN then shut the server down.
extern std::atomic<bool> Debug_Mode;

// "-demosvr": the dispatcher refuses configuration-changing messages and the
// web app accepts every log-in.
extern std::atomic<bool> Demo_Server_Mode;
