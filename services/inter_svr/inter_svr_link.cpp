// What a peer's telegram becomes here; see inter_svr_link.h.
#include "services/inter_svr/inter_svr_link.h"

namespace {

uint8_t shift(uint8_t main, int64_t by) {
  // The sum is taken in 64 bits so no int32 offset can overflow it; % keeps the sign of a negative
  // sum, so 3 shifted by -5 gives -2 here and 254 on the next line.
  const int64_t m = (static_cast<int64_t>(main) + by) % 256;
  return static_cast<uint8_t>(m < 0 ? m + 256 : m);
}

}  // namespace

uint8_t inter_svr_local_main(uint8_t peer_main, int32_t offset) { return shift(peer_main, offset); }

uint8_t inter_svr_peer_main(uint8_t local_main, int32_t offset) {
  return shift(local_main, -static_cast<int64_t>(offset));
}

InterSvrRx inter_svr_receive(const uint8_t* data, std::size_t size, int32_t offset, int32_t filter,
                             InterSvrReceived& out) {
  TelegramRecord t;
  if (data == nullptr || !telegram_from_wire(data, size, t)) return InterSvrRx::kWrongSize;
  if (t.from == FROM_LISTEN) return InterSvrRx::kFromListen;
  if (filter != 0 && filter != t.dst_addr[0]) return InterSvrRx::kFiltered;
  // Copied before the rewrite below, and subscribe is read before the origin is overwritten, so
  // both reflect the telegram as the peer sent it.
  out.received = t;
  out.subscribe = t.from == FROM_UPDATE_INTERN;
  t.dst_addr[0] = inter_svr_local_main(t.dst_addr[0], offset);
  t.from = FROM_INTER_SVR;
  out.telegram = t;
  return InterSvrRx::kOk;
}
