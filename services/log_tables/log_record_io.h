// The 24-byte image of a LogRecord, as it travels in transfer messages and
// lies in import files: addresses, EIS type, command, the value as a
// little-endian IEEE double and the time as a little-endian signed 64-bit
// count of Unix seconds. Serialised field by field, so the host's struct
// layout and byte order never matter. Also the address texts of the log
// table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "settings/log_record.h"

void LogRecord_To_Bytes(const LogRecord& r, uint8_t (&out)[kLogRecordSize]);
// Exactly kLogRecordSize bytes; any other size gives false and leaves r.
bool LogRecord_From_Bytes(const uint8_t* in, std::size_t size, LogRecord& r);

// The next whole record of a record file; false at the end, and for a
// trailing part shorter than a record.
bool Log_Read_Record(std::FILE* f, LogRecord& r);

// "area.line.device" and "main/middle/sub", the address columns of the log
// table. dst must hold 12 bytes.
void Log_Format_Src(char (&dst)[12], const uint8_t (&a)[3]);
void Log_Format_Dst(char (&dst)[12], const uint8_t (&a)[3]);

// Address text of the log table -> 3 bytes. The first 64 characters are
// split at any of "/-.,; "; three numbers give the three bytes (each cut to
// 8 bits), two numbers a and b give a, the high and the low byte of b (a
// two-level address), fewer give 0/0/0.
void Log_Parse_Address(const char* text, uint8_t (&out)[3]);
