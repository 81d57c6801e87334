// Signals and the shutdown. The signals the server cares about are blocked
// in every thread and taken by one thread in sigwait, so nothing runs in an
// asynchronous handler: the signal thread logs them, shuts the server down
// for SIGTERM (what a service manager sends to stop or restart it) and, in
// debug mode, for SIGINT and SIGTTIN. SIGHUP is only logged: changed files
// are picked up by their modification time anyway. SIGPIPE is ignored, so a
// write to a closed socket returns an error instead of ending the process.
#pragma once

#include <atomic>

// Set by the signal thread when a signal asks the server to stop; main
// looks at it after the first re-initialisation.
extern std::atomic<bool> Stop_Requested;

// Blocks SIGINT, SIGTTIN, SIGTERM, SIGHUP, SIGCHLD and SIGIO and ignores
// SIGPIPE. Call before any other thread is created, so every thread inherits
// the mask. Programs the platform runs start with a clean signal state.
void Block_Signals();
// Starts the thread that waits for the blocked signals.
void Start_Signal_Thread();

// What the signal thread does with one signal: logs it ("Signal: %d\n",
// never for SIGIO) and, for SIGTERM, or SIGINT and SIGTTIN in debug mode,
// sets Stop_Requested, runs Shutdown and makes the main loop return with
// code 0, or 1 when the shutdown lost data.
void OnSignal(int sig);

// Tells the service manager that the stop begins (STOPPING=1), closes the
// hardware watchdog, shuts every door (no write is taken from then on: the
// doors refuse them), stops the client server, routes what the panels sent
// before and what was queued, then stops the ticks and every daemon, in
// list order; the telegram logger writes what it holds.
// Waits for a re-initialisation in progress. Runs once: a later call
// returns when the first has ended. False when a daemon's close could not
// save what it held (its close returned 0; logged).
bool Shutdown();
