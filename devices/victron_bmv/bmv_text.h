// The battery monitor's text output: lines of a label, TAB and a value,
// ended by CR LF. The reader keeps 24 values, filled from the labels it
// knows; this file maps one line to the entry it fills.
#pragma once

#include <cstddef>

#include "devices/common/line_assembler.h"

inline constexpr int kBmvEntries = 24;
// A line that reaches this many characters without a line feed is refused.
inline constexpr std::size_t kBmvLineChars = 255;
inline constexpr LineAssembler::Options kBmvLineOptions{kBmvLineChars, false, false};

enum class BmvParse {
  kOk,
  kNoValue,       // fewer than two pieces: no TAB, or nothing after it
  kUnknownLabel,  // a label the reader does not keep
  kBadSwitch,     // "Alarm" or "Relay" with a text other than "ON" or "OFF"
};
const char* bmv_parse_text(BmvParse result);

struct BmvField {
  int entry = -1;  // 0 .. kBmvEntries - 1
  double value = 0;
};

// One line (without its end; the text stops at a NUL): the first piece
// between TABs is the label, the second the value, an integer read like
// atol (12.7 gives 12); "Alarm" and "Relay" take "ON" as 1 and "OFF" as 0.
// Labels are compared exactly.
BmvParse parse_bmv_line(const char* text, std::size_t size, BmvField& out);
