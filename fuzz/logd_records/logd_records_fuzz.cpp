// What the telegram logger reads from outside: record files dropped into
// the import folder (24-byte records, any length) and the address texts of
// rows that a panel may have written with free SQL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "services/log_tables/log_record_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  LogRecord r;
  for (std::size_t off = 0; off + kLogRecordSize <= size; off += kLogRecordSize) {
    if (!LogRecord_From_Bytes(data + off, kLogRecordSize, r)) __builtin_trap();
    uint8_t back[kLogRecordSize];
    LogRecord_To_Bytes(r, back);
    for (std::size_t i = 0; i < kLogRecordSize; ++i)
      if (back[i] != data[off + i]) __builtin_trap();
  }
  if (LogRecord_From_Bytes(data, size, r) != (size == kLogRecordSize)) __builtin_trap();

  if (std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb")) {
    std::size_t n = 0;
    while (Log_Read_Record(f, r)) ++n;
    std::fclose(f);
    if (n != size / kLogRecordSize) __builtin_trap();
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t addr[3];
  Log_Parse_Address(text.c_str(), addr);
  return 0;
}
