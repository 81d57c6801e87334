// A message a peer server sends over the inter-server link: the first eight
// bytes choose the link's offset and filter, the rest is the NetVar payload.
// Whatever arrives is refused or gives a telegram whose address maps back to
// the peer's.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/bytes.h"
#include "services/inter_svr/inter_svr_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int32_t offset = qv::get_i32le(data);
  const int32_t filter = qv::get_i32le(data + 4);
  InterSvrReceived rx;
  if (inter_svr_receive(data + 8, size - 8, offset, filter, rx) != InterSvrRx::kOk) return 0;
  if (size - 8 != kTelegramSize) __builtin_trap();
  if (filter != 0 && filter != rx.received.dst_addr[0]) __builtin_trap();
  if (rx.telegram.from != FROM_INTER_SVR) __builtin_trap();
  if (inter_svr_peer_main(rx.telegram.dst_addr[0], offset) != rx.received.dst_addr[0]) __builtin_trap();
  if (std::memcmp(rx.telegram.data, rx.received.data, sizeof rx.telegram.data) != 0) __builtin_trap();
  return 0;
}
