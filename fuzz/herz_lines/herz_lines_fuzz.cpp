// Bytes on the boiler's line, in the format the first byte picks: lines
// stay inside their room, a HERZ line gives at most 64 pieces inside it,
// and a FROELING line fills a unit the key table has.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devices/herz/herz_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const HerzFormat format = data[0] & 1 ? HerzFormat::kFroeling : HerzFormat::kHerz;
  LineAssembler line(herz_line_options(format));
  for (size_t i = 1; i < size; ++i) {
    if (line.Push(data[i]) != LineAssembler::Event::kLine) continue;
    const std::string_view text = line.Line();
    if (text.size() > kHerzLineChars) __builtin_trap();
    if (format == HerzFormat::kHerz) {
      static HerzLine parsed;
      parse_herz_line(text.data(), text.size(), parsed);
      if (parsed.count < 0 || parsed.count > kHerzUnitCount) __builtin_trap();
      for (int p = 0; p < parsed.count; ++p) {
        const std::string_view piece = parsed.pieces[p].text;
        if (piece.empty() || piece.data() < text.data() || piece.data() + piece.size() > text.data() + text.size())
          __builtin_trap();
      }
    } else {
      FroelingField f;
      if (parse_froeling_line(text.data(), text.size(), f) != FroelingParse::kOk) continue;
      if (f.index < 0 || f.index > 26 || f.index == 4 || f.index == 13) __builtin_trap();
    }
  }
  return 0;
}
