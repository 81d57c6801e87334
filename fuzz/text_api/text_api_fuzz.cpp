// One TCP receive or datagram of the text API, split and parsed command by
// command; every accepted write carries a finite value and a value text fits.
// The same bytes as the "m_peers" text: an allow list that names anything
// allows only what it names, and one that names nothing this host alone.
#include <arpa/inet.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_servers/api_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> commands;
  API_split_commands(reinterpret_cast<const char*>(data), size, commands);
  for (std::string_view text : commands) {
    if (text.empty() || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) __builtin_trap();
    ApiCommand cmd;
    if (API_parse_command(text, cmd) != ApiParseResult::kOk) continue;
    if (cmd.kind == ApiCommandKind::kKnxWrite) {
      if (!std::isfinite(cmd.value)) __builtin_trap();
      char reply[kApiValueTextSize];
      const std::size_t n = API_format_value(cmd.addr, cmd.value, reply);
      if (n != std::strlen(reply) || n + 1 >= kApiValueTextSize) __builtin_trap();
    }
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ApiPeers peers = API_parse_peers(text.c_str(), nullptr);
  const bool names_something = std::string_view(text.c_str()).find_first_not_of(",; \t") != std::string_view::npos;
  if (peers.this_host_only == names_something) __builtin_trap();
  if (peers.this_host_only && (peers.addrs.size() != 1 || !peers.Allows(htonl(INADDR_LOOPBACK)))) __builtin_trap();
  return 0;
}
