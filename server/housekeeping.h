// The 1 s housekeeping: the 1 s step of the tick thread runs
// Housekeeping_1s, which runs down the unit response time-outs, does the
// delayed actions that other modules request through the countdowns
// (foundation/countdowns.h), ends the debug and trace modes, and rotates the
// program log by size. The watchdogs of the 10 s step are in watchdog.h.
#pragma once

#include <atomic>
#include <cstdint>

void Housekeeping_1s();

// Runs of Housekeeping_1s while the program log is on; every 602nd run
// tests the log's size.
extern std::atomic<int32_t> Logrotate_Counter;
