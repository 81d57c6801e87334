// One record of the telegram logger: who sent what to which group address,
// with the value and the time. It is the logger's queue element, the
// element of the transfer messages and import files, and the pending record
// of each log channel. Its 24-byte little-endian image is a wire and file
// format that the logger serialises field by field; in memory it is a plain
// struct.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kLogRecordSize = 24;

struct LogRecord {
  uint8_t src_addr[3];  // area, line, device of the sender
  uint8_t dst_addr[3];  // main, middle, sub of the group address
  uint8_t eis_typ;
  uint8_t cmd;          // 1 response, 2 write
  double value;
  int64_t time;         // Unix seconds

  // Every field zero.
  LogRecord() : src_addr{}, dst_addr{}, eis_typ(0), cmd(0), value(0.0), time(0) {}
};
