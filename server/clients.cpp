// The client sink seam; see clients.h.
#include "server/clients.h"

#include <atomic>

#include "foundation/bytes.h"

namespace {
// Clients() returns this sink while none is installed; its sends do nothing and return 1.
CClientSink g_null_sink;
std::atomic<CClientSink*> g_sink{nullptr};
}  // namespace

int CClientSink::send_msg(int32_t, int32_t, const void*, int32_t) { return 1; }

int CClientSink::send_msg_int(int32_t typ, int32_t value, int32_t target) {
  uint8_t le[4];
  // The value goes through the virtual send_msg, so a sink that overrides only send_msg also
  // handles this call.
  qv::put_i32le(le, value);
  return send_msg(typ, 4, le, target);
}

int CClientSink::send_msg_others(int32_t, int32_t, const void*, int32_t) { return 1; }

CClientSink& Clients() {
  // This acquire load pairs with the release store in Set_Clients.
  CClientSink* s = g_sink.load(std::memory_order_acquire);
  return s ? *s : g_null_sink;
}

void Set_Clients(CClientSink* sink) { g_sink.store(sink, std::memory_order_release); }
