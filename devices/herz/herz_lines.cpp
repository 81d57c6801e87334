// Status lines of the boilers; see herz_lines.h.
#include "devices/herz/herz_lines.h"

#include "devices/common/text_fields.h"

namespace {

// A table row: the line key, the unit index it fills and whether its value is kept as text bytes
// rather than as a number.
struct FroelingKey {
  std::string_view key;
  int index;
  bool is_text;
};

// Indexes 4 and 13 have no key.
constexpr FroelingKey kFroelingKeys[] = {
    {"KEST", 0, false}, {"AGT", 1, false},  {"REO2", 2, false}, {"EINS", 3, false}, {"PIST", 5, false},
    {"PUOB", 6, false}, {"PUUN", 7, false}, {"RLTP", 8, false}, {"PRIL", 9, false}, {"SEKL", 10, false},
    {"TERT", 11, false}, {"TFR", 12, false}, {"VL1S", 14, false}, {"VL2I", 15, false}, {"VL2S", 16, false},
    {"AT", 17, false},  {"AZTN", 18, false}, {"AZTT", 19, true}, {"KZTN", 20, false}, {"KZTT", 21, true},
    {"OEKZ", 22, false}, {"BSTD", 23, false}, {"PUI", 24, false}, {"PUS", 25, false}, {"ERRO", 26, false},
};
// Checked before the key table and compared whole, so such a line gives kIgnored and "$" matches
// only a key that is exactly "$".
constexpr std::string_view kFroelingIgnored[] = {"IAUA", "ACUA", "ACAC", "$"};

}  // namespace

// The two formats differ only in the second option; the length limit and the third option are the
// same for both.
LineAssembler::Options herz_line_options(HerzFormat format) {
  return {kHerzLineChars, format == HerzFormat::kHerz, true};
}

HerzParse parse_herz_line(const char* text, std::size_t size, HerzLine& out) {
  out.count = 0;
  qv::TextPieces pieces(qv::text_until_nul(text, size), " ");
  std::string_view piece;
  while (out.count < kHerzUnitCount && pieces.Next(piece)) {
    // Tested before the piece is stored, so the header piece is not counted: "12 Datum 5" gives
    // count 1 and kHeader.
    if (qv::text_contains(piece, "Datum") || qv::text_contains(piece, "Uhrzeit")) return HerzParse::kHeader;
    out.pieces[out.count].text = piece;
    out.pieces[out.count].value = qv::piece_atof(piece);
    ++out.count;
  }
  return out.count == 0 ? HerzParse::kEmpty : HerzParse::kOk;
}

FroelingParse parse_froeling_line(const char* text, std::size_t size, FroelingField& out) {
  qv::TextPieces pieces(qv::text_until_nul(text, size), ";");
  std::string_view key, value;
  // Only the first two ";" pieces are used, and anything after them is dropped: "KEST;71.5" fills
  // unit 0 with 71.5.
  if (!pieces.Next(key) || !pieces.Next(value)) return FroelingParse::kNoValue;
  for (const std::string_view ignored : kFroelingIgnored)
    if (key == ignored) return FroelingParse::kIgnored;
  // A linear search; no key maps to indexes 4 or 13, so those units are never filled by this
  // format.
  for (const FroelingKey& k : kFroelingKeys) {
    if (key != k.key) continue;
    out.index = k.index;
    out.is_text = k.is_text;
    out.text = value;
    out.value = qv::piece_atof(value);
    return FroelingParse::kOk;
  }
  return FroelingParse::kUnknownKey;
}
