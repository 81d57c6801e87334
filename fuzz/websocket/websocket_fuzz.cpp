// What an app connection receives: the upgrade request, then frames, whose
// text payloads are read as web-app commands. Any invariant that breaks
// traps, so the fuzzer reports it like a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/app_servers/webapp_json.h"
#include "server/app_servers/websocket_codec.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void read_command(const std::string& payload) {
  WebappMessage message;
  if (WEBAPP_json_parse(payload.data(), payload.size(), message) != WebappJsonResult::kOk) return;
  // Whatever a client sent, the server's own message built from it reads back the same.
  std::string members;
  for (const auto& m : message.members) WEBAPP_json_add(members, "k", m.second);
  const std::string out = WEBAPP_json_finish(members);
  WebappMessage back;
  check(WEBAPP_json_parse(out.data(), out.size(), back) == WebappJsonResult::kOk);
  check(back.members.size() == message.members.size());
  double d;
  if (WEBAPP_value_to_double(WEBAPP_json_get(message, "value"), d)) check(d == d);
  uint8_t addr[3];
  WEBAPP_parse_addr(WEBAPP_json_get(message, "addr"), addr);
  (void)WEBAPP_value_to_int(WEBAPP_json_get(message, "group"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t pos = 0;
  WsHandshake h;
  const WsHandshakeResult hr = WS_parse_handshake(data, size, h);
  if (hr == WsHandshakeResult::kComplete) {
    check(h.consumed <= size && h.consumed <= kWsHandshakeMax);
    if (!h.key.empty()) check(WS_handshake_response(h.key).size() == 129);
    pos = h.consumed;
  } else if (hr == WsHandshakeResult::kTooLong) {
    check(size >= kWsHandshakeMax);
    return 0;
  } else if (hr == WsHandshakeResult::kIncomplete) {
    return 0;
  }
  // Bytes that are no upgrade request are taken as frames straight away.
  WsFrame f;
  while (pos < size) {
    const WsFrameResult r = WS_parse_frame(data + pos, size - pos, f);
    if (r == WsFrameResult::kIncomplete) {
      check(f.frame_size > size - pos);
      break;
    }
    if (r == WsFrameResult::kTooLong || r == WsFrameResult::kUnmasked || r == WsFrameResult::kBadControl) break;
    check(f.frame_size <= size - pos && f.payload.size() == f.payload_length);
    check(f.payload.size() <= kWsMaxClientPayload);
    if (r == WsFrameResult::kText) read_command(f.payload);
    if (r == WsFrameResult::kPing) check(WS_build_frame(kWsPong, f.payload.data(), f.payload.size()).size() == 2 + f.payload.size());
    if (r == WsFrameResult::kClose) check(WS_build_close_reply(f).size() <= 4);
    pos += f.frame_size;
  }
  return 0;
}
