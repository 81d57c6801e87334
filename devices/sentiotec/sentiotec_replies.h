// The sauna controllers' line protocol: ASCII "get" queries and "set"
// commands ended by CR LF, answered by text replies. One table gives for
// each of a sauna's 48 units its query, how its value is read from the
// reply and its write command; the functions below read the replies.
// Nothing here touches the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/eib_unit.h"

inline constexpr int kSaunaUnits = 48;
inline constexpr int kSaunaConfigFirst = 27;  // units 27 .. 40 take the configuration lines
inline constexpr int kSaunaConfigLines = 14;
// A reply is read into this many bytes at most (one is kept for the end).
inline constexpr std::size_t kSaunaReplySize = 1024;

enum class SaunaKind {
  kNone,        // no query (unit 0: the controller answers; 41 .. 44)
  kOnOff,       // 1 when the reply contains " on"
  kNumber,      // the number at the end of the reply
  kInfo,        // the controller's name and version as text
  kStatus,      // the status text
  kTimerSplit,  // minutes / 60 and modulo 60 into this unit and the next
  kConfig,      // one reply line per unit from this unit on
  kMode,        // 1 when the reply says "temp"
  kPairSecond,  // the second unit of a timer pair: read with the first
};

struct SaunaItem {
  const char* query;    // nullptr: none
  SaunaKind kind;
  const char* command;  // printf format of the write ("%s" on/off, "%.0f" number); nullptr: none
};

// The item of unit 0 .. 47.
const SaunaItem& sauna_item(int unit);

// The write command of unit j for a written value. `partner` is the current
// value of the other unit of a timer pair (23 with 24, 25 with 26): the
// pair's command carries the first unit x 60 + the second. "%s" commands
// send "on" when the value taken as an integer is not 0. False (and out
// empty) for a unit without a command.
bool sauna_write_command(int unit, double value, double partner, char* out, std::size_t size);

// Whether an exchange's reply counts: a reply that contains "UNKNOWN" does
// not.
bool sauna_reply_known(std::string_view reply);
// A query takes a value from a reply of at least two characters.
bool sauna_reply_usable(std::string_view reply);

bool sauna_reply_on(std::string_view reply);
// The signed decimal number at the end of the reply: " 85" gives 85,
// " -5" gives -5, "12.5" gives 12.5, a reply of digits alone gives its
// number and a reply without digits gives 0.
double sauna_reply_number(std::string_view reply);
// The i-switch mode: 1 when the reply names the temperature mode.
bool sauna_reply_temp_mode(std::string_view reply);

// The status text into a unit's value: when the reply contains "STATUS ",
// the text starts 7 characters in, else at its start; the first 13 bytes
// take at most 13 characters of it, the rest of them zero; the 14th byte
// keeps its value. LF, CR and ";" among the 14 bytes become blanks.
void sauna_status_value(std::string_view reply, uint8_t (&value)[kEibUnitValueSize]);

// The info text into a unit's value: the first ";" of the reply is removed
// and its first line (up to the first CR) skipped; of the next line (A)
// the first word is dropped and the text cut at the next blank; of the
// line after it (B) the first word is dropped. The value is at most 13
// characters of B, "(V", at most 13 characters of A and ")", cut to the 14
// value bytes.
void sauna_info_value(std::string_view reply, uint8_t (&value)[kEibUnitValueSize]);

// The configuration reply: its lines (split at CR and LF) after the first,
// line i (0 .. 13) for unit 27 + i: a number (lines 0, 11 .. 13), on/off
// (1, 3 .. 8), 0 for "norm" else 1 (2); lines 9 and 10 say whether the
// reply's first line contains "sauna" and "set".
struct SaunaConfigValues {
  int count = 0;
  double values[kSaunaConfigLines] = {};
};
void sauna_config_values(std::string_view reply, SaunaConfigValues& out);

// Where the poll goes after the step at `cursor`: items read with the one
// before them are passed over, the configuration covers units 27 .. 44, and
// a failed "get dryprog" passes over the i-switch mode (not at release
// 5.308). A cursor of 48 or more starts over at 0.
int sauna_next_cursor(int cursor, bool step_failed);
