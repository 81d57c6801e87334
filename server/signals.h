// Signals and the shutdown. The signals the server cares about are blocked
// in every thread and taken by one thread in sigwait, so nothing runs in an
// asynchronous handler: the signal thread logs them and, in debug mode,
// shuts the server down for SIGINT and SIGTTIN. SIGPIPE is ignored, so a
// write to a closed socket returns an error instead of ending the process.
#pragma once

// Blocks SIGINT, SIGTTIN, SIGCHLD and SIGIO and ignores SIGPIPE. Call
// before any other thread is created, so every thread inherits the mask.
void Block_Signals();
// Starts the thread that waits for the blocked signals.
void Start_Signal_Thread();

// What the signal thread does with one signal: logs it ("Signal: %d\n",
// never for SIGIO) and, for SIGINT and SIGTTIN in debug mode, runs Shutdown
// and makes the main loop return with code 0.
void OnSignal(int sig);

// Closes the hardware watchdog, stops the ticks, the client server and
// every daemon.
void Shutdown();
