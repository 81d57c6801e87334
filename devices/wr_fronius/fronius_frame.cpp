// The Fronius request frame; see fronius_frame.h.
#include "devices/wr_fronius/fronius_frame.h"

#include "foundation/bytes.h"

namespace {

constexpr uint8_t kStart = 0x80;
constexpr uint8_t kDevice = 0x01;

}  // namespace

void FroniusRequest_ToBytes(int addr, uint8_t command, uint8_t (&out)[kFroniusPollSize]) {
  // Address 257 gives 1; for address 1 and command 0x10 the frame is 80 80 80 00 01 01 10 12, the
  // last byte being 0 + 1 + 1 + 0x10.
  const uint8_t a = static_cast<uint8_t>(addr & 0xFF);
  const uint8_t n = 0;
  qv::ByteWriter w(out, sizeof out);
  w.u8(kStart);
  w.u8(kStart);
  w.u8(kStart);
  w.u8(n);
  w.u8(kDevice);
  w.u8(a);
  w.u8(command);
  w.u8(static_cast<uint8_t>(n + kDevice + a + command));
}
