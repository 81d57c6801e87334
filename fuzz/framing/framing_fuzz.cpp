// Arbitrary bytes through the client-protocol reader in every cipher mode.
// The first input byte picks the mode; the rest is the received stream. Every
// message read must rebuild to the same payload, and the reader must always
// either make progress or stop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/network_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const NetCryptoMode mode = net_crypto_mode(data[0] % 4);
  const uint8_t* stream = data + 1;
  size_t left = size - 1;

  for (;;) {
    Network_Msg_Item item;
    size_t consumed = 0;
    const NetFrameStatus status = net_msg_parse(stream, left, mode, item, consumed);
    if (consumed > left) std::abort();
    if (status == NetFrameStatus::Ok) {
      if (item.len < 0 || size_t(item.len) > item.data.size()) std::abort();
      std::vector<uint8_t> wire;
      if (net_msg_build(uint32_t(item.typ), item.Data(), size_t(item.len), mode, wire) != NetFrameStatus::Ok) {
        std::abort();
      }
      Network_Msg_Item again;
      size_t used = 0;
      if (net_msg_parse(wire.data(), wire.size(), mode, again, used) != NetFrameStatus::Ok || used != wire.size() ||
          again.len != item.len ||
          (item.len > 0 && std::memcmp(again.Data(), item.Data(), size_t(item.len)) != 0)) {
        std::abort();
      }
    }
    if (consumed == 0) break;
    stream += consumed;
    left -= consumed;
  }
  return 0;
}
