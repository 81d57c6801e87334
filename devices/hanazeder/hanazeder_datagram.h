// The status datagram a heating controller broadcasts for one of its
// modules: exactly 28 bytes, fourteen 16-bit little-endian words.
//
//   word 0       module number
//   word 1       digital states, bit i for digital value i (0..9)
//   words 2, 3   not read
//   words 4..13  analog value i in tenths, signed
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kHanazederDatagramSize = 28;
inline constexpr int kHanazederValues = 10;

struct HanazederDatagram {
  uint16_t module = 0;
  uint16_t digital = 0;
  int16_t analog[kHanazederValues] = {};
};

enum class HanazederParse { kOk, kTooShort, kTooLong };

HanazederParse parse_hanazeder_datagram(const uint8_t* data, std::size_t size, HanazederDatagram& out);

// Digital value i (0 or 1) and analog value i (the word in tenths, computed
// in single precision as the controllers' own displays do).
double hanazeder_digital(const HanazederDatagram& d, int i);
double hanazeder_analog(const HanazederDatagram& d, int i);
