// Log functions and the program log. Every module reports through
// log_printf: one line with the time of day in front, written to standard
// output, handed to the server trace (which reaches the clients while tracing
// is on) and, while the file log is switched on, appended with its date to
// "quorvan.log" in the base directory. There are no log levels; modules test
// their own trace switches before they call in here. In the journal a line
// has the priority of its format's words, or the one its call gives
// (foundation/log_priority.h); what is put into the format never counts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/log_priority.h"
#include "foundation/telegram.h"

struct sockaddr_in;

// Buffer sizes, terminating NUL included: a message is cut at 4095
// characters, a composed line at 4223, a telegram trace line at 511 and a
// hex dump line at 1023.
inline constexpr std::size_t kLogMessageSize = 4096;
inline constexpr std::size_t kLogLineSize = 4224;
inline constexpr std::size_t kLogTgmLineSize = 512;
inline constexpr std::size_t kLogHexLineSize = 1024;

inline constexpr char kLogFileName[] = "quorvan.log";

// Time-stamped line to standard output, the trace and (switched) the file.
// Its priority in the journal is that of the format's words.
void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with the priority the call gives: for a line whose words would
// mislead (a harmless line that says "cannot", a warning in words of
// information) and for a text the program composed before ("%s").
void log_printf_at(qv::LogPriority priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vprintf_at(qv::LogPriority priority, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// A log format kept apart from the call that logs it (in a table of texts,
// or returned by a function that chooses it) is marked where it is written,
// as gettext marks its texts with N_(): the test over every log format of
// the tree finds it there.
#define QV_LOG_FORMAT(text) text

// A line of the program's own written straight to standard output or
// standard error (`stream`), outside the log: no stamp, no trace, no file.
// For what is said before the log runs or must not feed the trace (a
// refused command line, the first start, the trace queue's overflow). When
// that stream is the journal, every line of the text begins with its
// priority.
void log_direct(std::FILE* stream, qv::LogPriority priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Dated line to the program log alone, whether the file log is on or not;
// for notes that must survive a restart (watchdog).
void log_to_file(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "<prefix>HEX:  xx xx ...\n" into dst (dst_size bytes, NUL included). Bytes
// that no longer fit are left out, so the line is bounded whatever count the
// caller hands in; it always ends in "\n". Returns dst.
char* format_hex_line(char* dst, std::size_t dst_size, const char* prefix, const uint8_t* data, unsigned count);

// Logs the hex line of `count` bytes (bounded to kLogHexLineSize).
void log_hex_line(const char* prefix, const void* data, unsigned count);

// The fixed-column telegram trace line (prefix, addresses, value, raw bytes,
// command, origin, optional peer) into dst; ends in "\n". The record is only
// read: tracing never changes a telegram that is routed on.
char* format_tgm_line(char* dst, std::size_t dst_size, const char* prefix, const TelegramRecord& tgm,
                      const sockaddr_in* peer = nullptr);

// Logs the trace line of one telegram through log_printf.
void log_tgm(const char* prefix, const TelegramRecord& tgm, const sockaddr_in* peer = nullptr);

// "FROM_<name>\t" for a named origin id, else "FROM_UNKNOWN: <id>\t" with the
// id as an unsigned byte. Returns dst.
char* from_id_text(char* dst, std::size_t dst_size, uint8_t id);

// --- Settings the settings object pushes in ---

// Directory of "quorvan.log" (the base directory); "" means the working
// directory. A missing trailing "/" is added.
void log_set_base_dir(const std::string& dir);
// The program log's path, base directory included.
std::string log_file_path();
// `LogToFileEnable`: non-zero appends every log_printf line to the file.
void log_set_file_enable(int enable);
int log_file_enable();

// The server trace: called with every composed line except those containing
// "DEBUG". The server core installs its trace queue here; nullptr (the
// default) sends lines nowhere but standard output and the file.
using LogTraceSink = void (*)(const char* line);
void log_set_trace_sink(LogTraceSink sink);

// Standard output is the journal (main decides at the start: JOURNAL_STREAM,
// foundation/log_priority.h): each line written there begins with its
// priority, "<3>" for an error, "<4>" for a warning, "<5>" for a notice,
// "<6>" for the rest, and the blank lines a message opens or ends with
// ("\nusing config: ...\n\n") are left out, since each would be an empty
// entry. The trace and the file get the lines as they are.
void log_set_journal(bool on);
// Standard error is the journal too: log_direct's lines there carry their
// priority.
void log_set_journal_stderr(bool on);

// The rotation's size and copies (`LogToFileSize`, `LogToFileMaxLogrotate`):
// while the file log is on, a line that takes "quorvan.log" past the size
// rotates it at once, besides housekeeping's check. A size of 0 or below
// leaves the rotation to housekeeping alone.
void log_set_rotation(long long size_limit, int max_copies);

// Size rotation of the program log: when "quorvan.log" is larger than
// size_limit bytes, copy max_copies is removed, every copy k-1 becomes copy k
// (k = max_copies down to 1), and the log becomes "quorvan.log.0", so
// "quorvan.log.0" is always the newest copy. A negative max_copies counts as
// 0. Logs "SVR::LOGROTATE START\n" and "SVR::LOGROTATE FINISHED\n" around
// it; the last one begins the new log. Returns 1 when the log was rotated,
// 0 when it was not (too small, not there, not renamed, or a rotation of
// another thread runs). Housekeeping decides how often to call it.
int log_rotate(long long size_limit, int max_copies);
