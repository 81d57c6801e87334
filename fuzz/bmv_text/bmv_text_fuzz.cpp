// Bytes on the battery monitor's line: whatever arrives becomes lines that
// fit the reader's room, and every line either fills one of the 24 entries
// or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devices/victron_bmv/bmv_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LineAssembler line(kBmvLineOptions);
  for (size_t i = 0; i < size; ++i) {
    if (line.Push(data[i]) != LineAssembler::Event::kLine) continue;
    const std::string_view text = line.Line();
    if (text.size() >= kBmvLineChars) __builtin_trap();
    BmvField f;
    if (parse_bmv_line(text.data(), text.size(), f) == BmvParse::kOk && (f.entry < 0 || f.entry > 18)) __builtin_trap();
  }
  return 0;
}
