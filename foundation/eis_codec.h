// KNX value codec: converts between a double and the EIS-encoded bytes of a
// telegram's or unit's 14-byte value, and gives the `len` byte of each type.
// Multi-byte values are big-endian. Every conversion of a double to an
// integer saturates (NaN gives 0), so no value from a bus, panel or file can
// make an encoding undefined.
#pragma once

#include <cstddef>
#include <cstdint>

// EIS types (the `eis_typ` byte). Any type above 15 behaves like a 1-byte
// value that encodes as a 2-byte float.
inline constexpr unsigned EIS_NONE = 0;  // decodes byte 0, encodes a 2-byte float
inline constexpr unsigned EIS_1 = 1;     // switch, 0 or 1
inline constexpr unsigned EIS_2 = 2;     // 1 byte
inline constexpr unsigned EIS_3 = 3;     // 24-bit number
inline constexpr unsigned EIS_4 = 4;     // date: always 0
inline constexpr unsigned EIS_5 = 5;     // 2-byte KNX float
inline constexpr unsigned EIS_6 = 6;     // percent as 0..255
inline constexpr unsigned EIS_7 = 7;     // 1 byte
inline constexpr unsigned EIS_8 = 8;     // 1 byte
inline constexpr unsigned EIS_9 = 9;     // IEEE single
inline constexpr unsigned EIS_10 = 10;   // 16-bit counter
inline constexpr unsigned EIS_11 = 11;   // 32-bit counter
inline constexpr unsigned EIS_12 = 12;   // decodes byte 0, encodes a 2-byte float
inline constexpr unsigned EIS_13 = 13;   // 1 byte
inline constexpr unsigned EIS_14 = 14;   // 8-bit counter
inline constexpr unsigned EIS_15 = 15;   // 14-character text (not encoded here)
inline constexpr unsigned EIS_TEXT = EIS_15;

inline constexpr std::size_t kEisDataSize = 14;

// The `len` byte for a type: 1 for values of at most 6 bits, else the data
// byte count + 1 (15 for the text type).
uint8_t eis_get_len(unsigned eis_typ);

// The value of `data` as a double, by the low byte of eis_typ; is_signed is
// the unit's `Signed` setting (0 for the trace line).
// EIS 1 writes its normalised byte (0 or 1) back into data[0]; the const
// overloads leave the buffer alone and give the same value.
// The sized forms read at most `size` bytes; missing bytes count as 0.
double eis_decode(unsigned eis_typ, uint8_t (&data)[kEisDataSize], uint8_t is_signed);
double eis_decode(unsigned eis_typ, const uint8_t (&data)[kEisDataSize], uint8_t is_signed);
double eis_decode(unsigned eis_typ, uint8_t* data, std::size_t size, uint8_t is_signed);
double eis_decode(unsigned eis_typ, const uint8_t* data, std::size_t size, uint8_t is_signed);

// Zeroes all 14 bytes, then writes the value's bytes for the type. Returns 1;
// callers ignore it. The sized form writes at most `size` bytes (the first
// min(size, 14) bytes of the 14-byte encoding).
int eis_encode(unsigned eis_typ, uint8_t (&dest)[kEisDataSize], double value);
int eis_encode(unsigned eis_typ, uint8_t* dest, std::size_t size, double value);

// The 2-byte KNX float: sign, 4-bit exponent, 11-bit mantissa, in hundredths.
// Magnitudes of 670760.96 and above (and infinities) saturate at the largest
// word (7FFE, or F802 for negative values); NaN gives 0000.
uint16_t knx_float_encode(double value);
// The value in hundredths (needs 2 bytes).
int32_t knx_float_raw(const uint8_t* p);
// The value truncated toward zero to one decimal (needs 2 bytes).
double knx_float_decode(const uint8_t* p);

