// The convenience forms of the daemon host; see daemon_host.h.
#include "foundation/daemon_host.h"

void CDaemonHost::SendIntToClients(int32_t typ, int32_t value, int32_t target) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 24)};
  SendToClients(typ, sizeof bytes, bytes, target);
}
