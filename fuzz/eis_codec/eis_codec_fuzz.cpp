// Fuzzes the KNX value codec: decoding arbitrary bytes of any length with any
// type and signed flag, and encoding arbitrary doubles (NaN, infinities,
// denormals, huge values) with a decode of the result. Nothing may read past
// the given bytes or trip the sanitizers, and the 2-byte float must never
// turn a value's sign around.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned eis = data[0];
  const uint8_t is_signed = data[1];
  data += 2;
  size -= 2;

  // Decode exactly the remaining bytes from a buffer of that size, so
  // AddressSanitizer sees any read beyond it.
  std::vector<uint8_t> exact(data, data + size);
  const double ro = eis_decode(eis, static_cast<const uint8_t*>(exact.data()), exact.size(), is_signed);
  const double rw = eis_decode(eis, exact.data(), exact.size(), is_signed);
  if (!(ro == rw || (std::isnan(ro) && std::isnan(rw)))) std::abort();

  // A record taken from the wire: its len byte is the peer's word only.
  if (size >= kTelegramSize) {
    TelegramRecord t;
    if (!telegram_from_wire(data, kTelegramSize, t)) std::abort();
    if (telegram_value_size(t) > kTelegramDataSize) std::abort();
    eis_decode(t.eis_typ, t.data, is_signed);
    TelegramRecord copy;
    Netvar_Init(copy, t.cmd);
    Netvar_Set_Data(copy, t.data, t.len);
  }

  // Every 8 bytes as a double, encoded with this type and decoded again.
  for (size_t off = 0; off + sizeof(double) <= size; off += sizeof(double)) {
    double value;
    std::memcpy(&value, data + off, sizeof value);
    uint8_t buf[kEisDataSize];
    eis_encode(eis, buf, value);
    const double back = eis_decode(eis, buf, is_signed);
    if (static_cast<uint8_t>(eis) == EIS_5 && !std::isnan(value)) {
      if ((value > 0 && back < 0) || (value < 0 && back > 0)) std::abort();
    }
    uint8_t narrow[3];
    eis_encode(eis, narrow, sizeof narrow, value);
    TelegramRecord t;
    const uint8_t addr[3] = {1, 2, 3};
    Netvar_From_Value(t, CMD_WRITE, addr, addr, value, eis);
    if (t.len != eis_get_len(eis)) std::abort();
  }
  return 0;
}
