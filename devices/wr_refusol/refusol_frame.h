// The Refusol inverters' parameter frames, 24 bytes both ways: 0x02, 22
// (the bytes after it, checksum excluded), the inverter's bus address, the
// function (0x60 | high byte of the parameter number in a request; the
// reply's high nibble is 5), the parameter number's low byte, the
// parameter index (big-endian), 16 bytes of data (zero in a request; the
// reply's value is the big-endian 32-bit word in bytes 7 .. 10) and the
// XOR of bytes 0 .. 22.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kRefusolFrameSize = 24;

void RefusolRequest_ToBytes(int wr_id, uint16_t param_id, uint16_t param_index,
                            uint8_t (&out)[kRefusolFrameSize]);

enum class RefusolParse {
  kOk,
  kTooShort,     // fewer than 24 bytes: a cut reply is not taken
  kBadChecksum,
  kBadHeader,    // byte 0 is not 0x02 or byte 1 not 22
  kBadFunction,  // the high nibble of byte 3 is not 5
};
const char* refusol_parse_text(RefusolParse result);

// The first 24 bytes of a reply; a second frame may follow.
RefusolParse parse_refusol_reply(const uint8_t* data, std::size_t size, uint32_t& word);

// The reply's word as a unit value: an IEEE single for EIS type 9, a
// signed 32-bit integer otherwise.
double refusol_value(uint32_t word, unsigned eis_typ);
