// Bytes on the weather station's line: every telegram gathered from them
// is either refused or cut into 16 or 20 fields that lie inside it, and
// each field's value is read without leaving it.
#include <cstddef>
#include <cstdint>

#include "devices/elsner/elsner_telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ElsnerReceiver receiver;
  for (size_t i = 0; i < size; ++i) {
    const ElsnerReceiver::Event e = receiver.Push(data[i]);
    if (e == ElsnerReceiver::Event::kMore) continue;
    if (e == ElsnerReceiver::Event::kTelegram) {
      const uint8_t* stored = receiver.Stored();
      const size_t n = receiver.StoredSize();
      ElsnerTelegram t;
      if (parse_elsner_telegram(stored, n, t) == ElsnerParse::kOk) {
        if (t.count != (t.layout == ElsnerLayout::kW ? 16 : 20)) __builtin_trap();
        const char* begin = reinterpret_cast<const char*>(stored);
        for (int f = 0; f < t.count; ++f) {
          if (t.fields[f].data() < begin || t.fields[f].data() + t.fields[f].size() > begin + n) __builtin_trap();
          double v;
          (void)elsner_field_value(t.fields[f], v);
        }
      }
    }
    receiver.Reset();
  }
  return 0;
}
