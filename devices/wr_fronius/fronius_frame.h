// The request frame of the Fronius inverters: 0x80 three times, the data
// length n, 0x01, the inverter's address, the command, n data bytes and
// the sum of the bytes from the length on, modulo 256. The driver polls
// with command 0x10 and no data.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kFroniusPoll = 0x10;
inline constexpr std::size_t kFroniusPollSize = 8;

// The request of a command without data for an inverter address (taken
// modulo 256).
void FroniusRequest_ToBytes(int addr, uint8_t command, uint8_t (&out)[kFroniusPollSize]);
