// Bytes from the alarm panel's line: the first byte picks the panel
// variant, the rest is read as one frame. A frame that is taken must read
// back as the same bytes (but the STX bytes) when we build it again, and decoding it into the
// points and publishing them must stay inside the tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/abi/abi_frame.h"
#include "devices/abi/abi_points.h"

namespace {

AbiStatus& Status() {
  static AbiStatus* status = [] {
    auto* s = new AbiStatus;
    // Every point has a unit, so every change is published.
    AbiStatus_Bind(*s, [](const char*, EibUnit& u) {
      EibUnit_Clear(u);
      u.Eis_Typ = 1;
      u.Addr_Write[0] = 1;
    });
    return s;
  }();
  return *status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int variant = data[0] % 4;
  ++data;
  --size;

  AbiHeader h;
  if (parse_abi_header(data, size, h) == AbiFrame::kOk && h.announced > kAbiMaxData) __builtin_trap();

  AbiMsg m;
  if (parse_abi_frame(data, size, m) != AbiFrame::kOk) return 0;
  // The same bytes but the two STX, which the link does not judge.
  if (m.wire_length != size || std::memcmp(m.wire + 1, data + 1, 2) != 0 ||
      std::memcmp(m.wire + 4, data + 4, size - 4) != 0) {
    __builtin_trap();
  }
  (void)abi_trace_line("<-ABI::", m);

  const uint8_t sender[3] = {1, 1, 250};
  const AbiDecoded d = abi_decode(m, variant, Status());
  std::vector<TelegramRecord> out;
  abi_publish(Status(), d.tables, false, CMD_WRITE, sender, out);
  if (d.result != AbiDecode::kHandled && !out.empty()) __builtin_trap();
  return 0;
}
