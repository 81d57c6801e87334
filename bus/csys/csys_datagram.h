// The datagrams of the CODESYS network-variable link: one telegram record
// behind a 20-byte header, 44 bytes, every field little-endian.
//
//   0  identity     0x00 '-' 'S' '3'
//   4  uint32 0
//   8  list index   1232 in what we send, 1231 in what a controller sends
//   10 sub-index 0  12 item count 24   14 total length 44
//   16 counter      of the sending side, 1 for its first datagram
//   18 0            20 the TelegramRecord
//
// A controller sends exactly these 44 bytes; anything of another length,
// identity or list index is not one of its telegrams and is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/telegram.h"

inline constexpr std::size_t kCsysHeaderSize = 20;
inline constexpr std::size_t kCsysDatagramSize = kCsysHeaderSize + kTelegramSize;  // 44
inline constexpr uint16_t kCsysListIndexSent = 1232;
inline constexpr uint16_t kCsysListIndexReceived = 1231;
// The receive buffer: longer datagrams are cut by the socket and then fail
// the length check.
inline constexpr std::size_t kCsysReceiveSize = 236;

enum class CsysParseResult {
  kOk,
  kWrongIdentity,   // not 0x00 '-' 'S' '3'
  kWrongLength,     // the total-length field differs from the bytes received
  kWrongSize,       // the length field agrees, but the datagram is not 44 bytes
  kWrongListIndex,  // not the list a controller sends (1231)
};

struct CsysDatagram {
  uint16_t counter = 0;
  // As sent, except `from`, which is always FROM_CSYSD.
  TelegramRecord telegram{};
};

// Checks identity, length field, size and list index, in that order; `out`
// is written only for kOk.
CsysParseResult CSYS_parse_datagram(const uint8_t* data, std::size_t size, CsysDatagram& out);

// The 44 bytes that carry `telegram` (its `from` byte as given) with list
// index 1232 and the counter.
void CSYS_build_datagram(const TelegramRecord& telegram, uint16_t counter, uint8_t (&out)[kCsysDatagramSize]);

// Why a datagram was dropped, for the log line ("wrong identity", ...).
const char* CSYS_parse_result_text(CsysParseResult result);
