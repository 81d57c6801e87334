// The M-Bus link layer (EN 13757-2) as pure functions: the three frame
// formats, their checksum, the frames the master sends, one parser for a
// received frame and the hex text form the panels' traces show.
//
//   single character  E5
//   short frame       10 C A CS 16                      CS = C + A
//   long frame        68 L L 68 C A CI data CS 16       L = data bytes + 3,
//                                                       CS = C + A + CI + data
// (sums mod 256). L is one byte, so a long frame has at most 255 + 6 = 261
// bytes and 252 data bytes; the frame record holds every frame a meter can
// send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint8_t kMbusAck = 0xE5;
inline constexpr uint8_t kMbusShortStart = 0x10;
inline constexpr uint8_t kMbusLongStart = 0x68;
inline constexpr uint8_t kMbusStop = 0x16;
inline constexpr std::size_t kMbusShortFrameSize = 5;
inline constexpr std::size_t kMbusMaxFrameSize = 261;
inline constexpr std::size_t kMbusMaxData = 252;
inline constexpr std::size_t kMbusFrameOverhead = 9;  // 68 L L 68 C A CI .. CS 16

// Control and CI bytes the master uses.
inline constexpr uint8_t kMbusReqUd2 = 0x7B;     // request class 2 data (FCB set)
inline constexpr uint8_t kMbusSndNke = 0x40;     // initialise the meter
inline constexpr uint8_t kMbusSndUd = 0x53;      // send user data
inline constexpr uint8_t kMbusCiDataSend = 0x51;

// One frame in memory: as received (fields as far as they were read) or as
// built for sending (raw holds its bytes).
struct MbusMessage {
  uint8_t len = 0;  // data bytes (L - 3 of a long frame)
  uint8_t start = 0;
  uint8_t l1 = 0;
  uint8_t l2 = 0;
  uint8_t c = 0;
  uint8_t a = 0;
  uint8_t ci = 0;
  uint8_t stop = 0;
  uint8_t data[kMbusMaxData] = {};
  uint8_t cs = 0;       // as received
  uint8_t cs_calc = 0;  // over the received bytes
  uint16_t raw_len = 0;
  uint8_t raw[kMbusMaxFrameSize] = {};
};

// Why a received frame was refused.
enum class MbusCheck : uint8_t {
  kOk,
  kEmpty,
  kUnknownStart,    // the first byte is none of E5, 10, 68
  kTruncated,       // fewer bytes than the frame needs
  kTooLong,         // bytes after the frame's stop byte
  kSecondStart,     // a long frame whose fourth byte is not 68
  kLengthMismatch,  // the two L bytes differ
  kBadLength,       // L below 3: no room for C, A and CI
  kBadChecksum,
  kBadStop,
};

// Takes exactly `size` bytes as one frame into `out`: the fields it could
// read are set (C, A, CS, the computed checksum and the stop byte before the
// checksum and stop tests), so a caller can name what was wrong.
MbusCheck mbus_parse(const uint8_t* data, std::size_t size, MbusMessage& out);

// The frames the master sends, with their raw bytes.
MbusMessage mbus_short_frame(uint8_t c, uint8_t a);
// false (nothing built) for more than kMbusMaxData data bytes.
bool mbus_long_frame(uint8_t c, uint8_t a, uint8_t ci, const uint8_t* data, std::size_t size, MbusMessage& out);

// The frame as upper-case hex bytes separated by blanks ("10 7B 05 80 16");
// a long frame without data (L = 3) ends with its checksum.
std::string mbus_frame_text(const uint8_t* raw, std::size_t size);
