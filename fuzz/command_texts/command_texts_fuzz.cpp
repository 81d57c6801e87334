// Configured texts of the server commands and the Sonos players (files a
// client can upload): the value goes into a command text and the host into
// an own request by our own substitution. The first eight bytes are the
// value, the rest the text, split at the first zero byte into the option
// and the "host:port". Nothing may be read that is not there, and a text
// without a placeholder comes back as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/sonos/sonos_request.h"
#include "foundation/bytes.h"
#include "services/command_texts/command_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const double value = qv::get_f64le(data);
  const std::string text(reinterpret_cast<const char*>(data + 8), size - 8);

  std::string command = text;
  const bool substituted = substitute_value(command, value);
  const std::string head = text.substr(0, text.find('\0'));
  const bool placeholder = head.find("%d") != std::string::npos || head.find("%f") != std::string::npos;
  if (substituted != placeholder) __builtin_trap();
  if (!substituted && command != text) __builtin_trap();
  (void)unescape_line_breaks(text);

  const std::size_t zero = text.find('\0');
  const std::string option = text.substr(0, zero);
  const std::string host = zero == std::string::npos ? std::string() : text.substr(zero + 1);
  std::string request;
  if (sonos_own_request(option, host, request) == SonosOwnResult::kOk &&
      request.size() > option.size() + host.size() + 20) {
    __builtin_trap();
  }
  std::string ip;
  int port = 0;
  if (split_host_port(host, ip, port) && (port < 1 || port > 65535 || ip.empty())) __builtin_trap();
  (void)sonos_build_request(static_cast<int32_t>(data[0] % 14), host, sonos_volume(value), option, request);
  return 0;
}
