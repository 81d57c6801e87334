// The datagram of the UDP telegram transport between servers: a 20-byte
// header and one TelegramRecord, 44 bytes, every field little-endian.
//
//   0  identity    0x00 'E' 'I' 'B' (0x00 '-' 'S' '3' is accepted as well)
//   4  sender id   uint32, a random id drawn once per process
//   8  uint16 0    10 reserved 0    12 payload size 24    14 total length 44
//   16 sequence    18 reserved 0    20 the TelegramRecord
//
// The sender id keeps its place and width, so servers that only compare its
// low 16 bits keep working. Who reads all 32 bits of a random id no longer
// takes a second board that happens to run under the same process id for
// its own echo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/telegram.h"

inline constexpr std::size_t kNetvarHeaderSize = 20;
inline constexpr std::size_t kNetvarDatagramSize = kNetvarHeaderSize + kTelegramSize;  // 44
// The receive buffer; a longer datagram is cut by the socket and then fails
// the length check.
inline constexpr std::size_t kNetvarMaxDatagram = 236;

enum class NetvarParseResult {
  kOk,
  kWrongHeader,  // neither identity
  kWrongLength,  // the total-length field differs from the bytes received
  kTooShort,     // no whole telegram behind the header
};

struct NetvarDatagram {
  uint32_t sender_id = 0;
  uint16_t sequence = 0;
  // As sent, except `from`, which is always FROM_BROADCAST.
  TelegramRecord telegram{};
};

// Checks identity, length field and size, in that order, and reads the
// header fields and the telegram.
NetvarParseResult NETVAR_parse_datagram(const uint8_t* data, std::size_t size, NetvarDatagram& out);

// The 44 bytes that carry `telegram`, its `from` byte included.
void NETVAR_build_datagram(const TelegramRecord& telegram, uint32_t sender_id, uint16_t sequence,
                           uint8_t (&out)[kNetvarDatagramSize]);

// True when the datagram is this process's own, sent back by the broadcast.
inline bool NETVAR_is_own_echo(const NetvarDatagram& datagram, uint32_t own_sender_id) {
  return datagram.sender_id == own_sender_id;
}

// A fresh random sender id. Draw it once and keep it across re-opens, so
// that an echo still under way during a re-open is recognised.
uint32_t NETVAR_new_sender_id();

// The log line of a dropped datagram ("NETVAR::read udp ...\n").
const char* NETVAR_parse_error_text(NetvarParseResult result);
