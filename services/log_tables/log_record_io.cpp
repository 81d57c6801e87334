/*
 * Converts log records between the in-memory struct and a fixed byte image, reads whole records
 * from a file, and turns 3-byte addresses into the log table's dotted and slashed texts and back.
 * To_Bytes and From_Bytes use the same offsets: source 0, destination 3, type 6, command 7, value
 * 8, time 16.
 */
#include "services/log_tables/log_record_io.h"

#include <cstring>

#include "foundation/bytes.h"
#include "foundation/c_number.h"

void LogRecord_To_Bytes(const LogRecord& r, uint8_t (&out)[kLogRecordSize]) {
  std::memcpy(out + 0, r.src_addr, 3);
  std::memcpy(out + 3, r.dst_addr, 3);
  out[6] = r.eis_typ;
  out[7] = r.cmd;
  qv::put_f64le(out + 8, r.value);
  qv::put_i64le(out + 16, r.time);
}

bool LogRecord_From_Bytes(const uint8_t* in, std::size_t size, LogRecord& r) {
  if (in == nullptr || size != kLogRecordSize) return false;
  std::memcpy(r.src_addr, in + 0, 3);
  std::memcpy(r.dst_addr, in + 3, 3);
  r.eis_typ = in[6];
  r.cmd = in[7];
  r.value = qv::get_f64le(in + 8);
  r.time = qv::get_i64le(in + 16);
  return true;
}

bool Log_Read_Record(std::FILE* f, LogRecord& r) {
  uint8_t buf[kLogRecordSize];
  if (std::fread(buf, 1, sizeof buf, f) != sizeof buf) return false;
  return LogRecord_From_Bytes(buf, sizeof buf, r);
}

void Log_Format_Src(char (&dst)[12], const uint8_t (&a)[3]) {
  std::snprintf(dst, sizeof dst, "%u.%u.%u", a[0], a[1], a[2]);
}

void Log_Format_Dst(char (&dst)[12], const uint8_t (&a)[3]) {
  std::snprintf(dst, sizeof dst, "%u/%u/%u", a[0], a[1], a[2]);
}

void Log_Parse_Address(const char* text, uint8_t (&out)[3]) {
  out[0] = out[1] = out[2] = 0;
  if (text == nullptr || text[0] == '\0') return;
  char buf[65];
  // strtok_r writes terminators into its input, so it works on this copy; strncpy leaves no
  // terminator for a text of 64 or more characters, hence buf[64].
  std::strncpy(buf, text, 64);
  buf[64] = '\0';
  int numbers[3] = {0, 0, 0};
  int count = 0;
  char* save = nullptr;
  // Pieces after the third are never read, so "1/2/3/4" parses like "1/2/3".
  for (char* piece = strtok_r(buf, "/-.,; ", &save); piece != nullptr && count < 3;
       piece = strtok_r(nullptr, "/-.,; ", &save)) {
    numbers[count++] = qv::c_atoi(piece);
  }
  if (count == 3) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(numbers[i]);
  } else if (count == 2) {
    out[0] = static_cast<uint8_t>(numbers[0]);
    // Example: "1/300" gives 1, 300 >> 8 = 1 and 300 & 255 = 44, so 1/1/44.
    out[1] = static_cast<uint8_t>(numbers[1] >> 8);
    out[2] = static_cast<uint8_t>(numbers[1]);
  }
}
