// The boiler's status lines, in the two formats the reader understands:
// - HERZ: one line of values separated by blanks, ended by CR or LF; piece
//   i goes to unit i, and a piece with "Datum" or "Uhrzeit" (a header)
//   ends the line;
// - FROELING: one key and value per line, separated by ";", ended by LF
//   (a CR is dropped); the key picks the unit from a fixed table.
#pragma once

#include <cstddef>
#include <string_view>

#include "devices/common/line_assembler.h"

inline constexpr int kHerzUnitCount = 64;
// A line that reaches this many characters is taken as complete.
inline constexpr std::size_t kHerzLineChars = 4095;

enum class HerzFormat { kHerz = 0, kFroeling = 1 };
LineAssembler::Options herz_line_options(HerzFormat format);

struct HerzPiece {
  std::string_view text;
  double value = 0;  // the piece read like atof
};
struct HerzLine {
  int count = 0;  // pieces 0 .. count - 1 are filled
  HerzPiece pieces[kHerzUnitCount];
};

enum class HerzParse {
  kOk,
  kEmpty,   // no piece at all
  kHeader,  // a "Datum" or "Uhrzeit" piece ended the line; the pieces before it count
};

// A HERZ line (without its end): at most kHerzUnitCount pieces.
HerzParse parse_herz_line(const char* text, std::size_t size, HerzLine& out);

enum class FroelingParse {
  kOk,
  kNoValue,     // no ";", or nothing after it
  kIgnored,     // a key the boiler sends that carries nothing for us
  kUnknownKey,
};

struct FroelingField {
  int index = -1;  // the unit
  bool is_text = false;  // "AZTT" and "KZTT": the value is a text
  std::string_view text;  // the value as received
  double value = 0;  // the value read like atof
};

// A FROELING line (without its end).
FroelingParse parse_froeling_line(const char* text, std::size_t size, FroelingField& out);
