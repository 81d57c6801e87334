// The dispatcher seam; see message_hook.h.
#include "server/message_hook.h"

#include <atomic>

namespace {
// Atomic, so the handler can be installed from another thread while the main loop dispatches; null
// drops messages.
std::atomic<Client_Message_Handler> g_handler{nullptr};
}  // namespace

void Set_Client_Message_Handler(Client_Message_Handler handler) { g_handler.store(handler); }

void Dispatch_Client_Message(int32_t typ, int32_t len, uint8_t* data, int32_t sock) {
  // Read once, so a handler cleared between the check and the call is never called as null.
  Client_Message_Handler h = g_handler.load();
  if (h) h(typ, len, data, sock);
}
