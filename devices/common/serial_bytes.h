// Reads of the serial device drivers. A device that talks on its own
// (battery monitor, boiler, weather station) is read a byte at a time, and
// each driver counts the reads that brought nothing by its own rule; a
// polled device's reply is read with a time-out for all its bytes.
//
// Long waits are taken in steps that watch the daemon's stop flag, so a
// daemon that is being closed leaves them at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/serial.h"

// Up to `count` bytes within timeout_ms (0: count x 80 ms, the line's
// default), like CSerial::Read. Returns the bytes read, possibly fewer
// (also when `stop` was set), or -1 when the port is closed or the line
// went away (a hung-up device) before a byte came.
int read_device_bytes(CSerial& serial, uint8_t* buffer, int count, int timeout_ms, const std::atomic<uint8_t>& stop);
// The same, ended by a daemon's cut-short flag (CQuorvan_DAEMOND::Cut_Short_Flag).
int read_device_bytes(CSerial& serial, uint8_t* buffer, int count, int timeout_ms, const std::atomic<bool>& stop);

enum class DeviceByte { kByte, kMiss, kFailed, kStopped };

// One read of one byte that waits up to timeout_ms (0: 80 ms) and 10 ms
// more on the line; a read without a byte gives kMiss.
DeviceByte read_device_byte(CSerial& serial, uint8_t& byte, int timeout_ms, const std::atomic<uint8_t>& stop);
