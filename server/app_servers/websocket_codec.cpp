// Websocket upgrade and frames of the app server. Every length a client sends
// is checked against what has arrived before a byte behind it is read.
#include "server/app_servers/websocket_codec.h"

#include <algorithm>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/sha1.h"

namespace {

// The fixed GUID that RFC 6455 appends to the client's key before hashing.
const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Lengths must match first; only ASCII A to Z are folded, so "sec-websocket-key" matches in any
// case. `b` must be NUL-terminated.
bool equals_no_case(const char* a, std::size_t a_size, const char* b) {
  const std::size_t b_size = std::strlen(b);
  if (a_size != b_size) return false;
  for (std::size_t i = 0; i < a_size; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

WsHandshakeResult WS_parse_handshake(const uint8_t* data, std::size_t size, WsHandshake& out) {
  out.key.clear();
  out.consumed = 0;
  if (size == 0) return WsHandshakeResult::kIncomplete;
  const char* text = reinterpret_cast<const char*>(data);

  // The method decides early, so a client that sends anything else is ended
  // without waiting for the bound.
  static const char kGet[] = "GET ";
  const std::size_t method_size = sizeof(kGet) - 1;
  // Only the bytes that have arrived are compared, so a request that has so far delivered just
  // "GE" still counts as a GET and the parser waits for more. "POST" is refused at its first byte.
  if (std::memcmp(text, kGet, std::min(size, method_size)) != 0) return WsHandshakeResult::kNotGet;

  const std::size_t limit = std::min(size, kWsHandshakeMax);
  static const char kEnd[] = "\r\n\r\n";
  const char* end = std::search(text, text + limit, kEnd, kEnd + 4);
  // No blank line was found within the bound. With at least kWsHandshakeMax (2047) bytes this is
  // kTooLong; with fewer it is kIncomplete.
  if (end == text + limit) {
    return size >= kWsHandshakeMax ? WsHandshakeResult::kTooLong : WsHandshakeResult::kIncomplete;
  }
  // `consumed` counts the four bytes of CRLF CRLF, so the caller's frame parsing starts right
  // after them.
  out.consumed = static_cast<std::size_t>(end - text) + 4;

  // Header lines lie between the end of the request line and the blank line.
  const char* line = std::search(text, end + 2, kEnd, kEnd + 2) + 2;
  // The first line is the request line, which is skipped. `end + 2` is the end of the last header
  // line. Each step moves past one CRLF; a line without a colon is passed over.
  while (line < end + 2) {
    const char* line_end = std::search(line, end + 2, kEnd, kEnd + 2);
    const char* colon = std::find(line, line_end, ':');
    // Only the first Sec-WebSocket-Key header is taken, because the loop breaks. A request without
    // one still returns kComplete, with an empty key.
    if (colon != line_end && equals_no_case(line, static_cast<std::size_t>(colon - line), "Sec-WebSocket-Key")) {
      const char* v = colon + 1;
      const char* v_end = line_end;
      while (v < v_end && is_blank(*v)) ++v;
      while (v_end > v && is_blank(v_end[-1])) --v_end;
      out.key.assign(v, v_end);
      break;
    }
    line = line_end + 2;
  }
  return WsHandshakeResult::kComplete;
}

std::string WS_accept_key(const std::string& key) {
  // The key is used exactly as received. The 20-byte SHA-1 digest becomes 28 base64 characters.
  const std::string text = key + kWsGuid;
  uint8_t digest[20];
  sha1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return base64_encode(digest, sizeof(digest));
}

std::string WS_handshake_response(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WS_accept_key(key) + "\r\n\r\n";
}

WsFrameResult WS_parse_frame(const uint8_t* data, std::size_t size, WsFrame& out) {
  out = WsFrame{};
  // Starting at 2 tells a caller holding fewer than two bytes how many it needs.
  out.frame_size = 2;
  if (size < 2) return WsFrameResult::kIncomplete;

  out.opcode = data[0] & 0x0F;
  out.fin = (data[0] & 0x80) != 0;
  const bool masked = (data[1] & 0x80) != 0;
  const uint8_t code = data[1] & 0x7F;
  const bool control = (out.opcode & 0x08) != 0;

  // A control frame answered by echoing it must itself stay a valid one.
  if (control && code > kWsMaxControlPayload) {
    out.payload_length = code;
    return WsFrameResult::kBadControl;
  }
  if (!masked) return WsFrameResult::kUnmasked;

  // Length code 126 means 2 extra length bytes and 127 means 8; the 4-byte mask follows them.
  // Example: code 126 gives a header of 2 + 2 + 4 = 8.
  const std::size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
  const std::size_t header = 2 + ext + 4;
  out.frame_size = header;
  if (size < 2 + ext) return WsFrameResult::kIncomplete;

  const uint64_t length = ext == 2 ? qv::get_u16be(data + 2) : ext == 8 ? qv::get_u64be(data + 2) : code;
  out.payload_length = length;
  // The length is checked against the limit before it is added to the header size. A 64-bit length
  // therefore cannot overflow `total`.
  if (length > kWsMaxClientPayload) return WsFrameResult::kTooLong;

  const std::size_t total = header + static_cast<std::size_t>(length);
  out.frame_size = total;
  if (size < total) return WsFrameResult::kIncomplete;

  const uint8_t* mask = data + 2 + ext;
  out.payload.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < out.payload.size(); ++i) {
    // The 4-byte mask repeats: payload byte i is XORed with mask byte i mod 4.
    out.payload[i] = static_cast<char>(data[header + i] ^ mask[i % 4]);
  }

  // Only the opcode chooses the result; `fin` is not looked at here.
  switch (out.opcode) {
    case kWsText:
      return WsFrameResult::kText;
    case kWsPing:
      return WsFrameResult::kPing;
    case kWsClose:
      return WsFrameResult::kClose;
    default:
      return WsFrameResult::kSkip;
  }
}

std::string WS_build_frame(uint8_t opcode, const void* payload, std::size_t size) {
  std::string frame;
  frame.reserve(size + 10);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  // Example: a size of 300 is sent as 126 followed by the bytes 0x01 0x2C.
  if (size <= 125) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    uint8_t length[2];
    qv::put_u16be(length, static_cast<uint16_t>(size));
    frame.push_back(static_cast<char>(126));
    frame.append(reinterpret_cast<const char*>(length), sizeof length);
  } else {
    uint8_t length[8];
    qv::put_u64be(length, size);
    frame.push_back(static_cast<char>(127));
    frame.append(reinterpret_cast<const char*>(length), sizeof length);
  }
  if (size != 0) frame.append(static_cast<const char*>(payload), size);
  return frame;
}

std::string WS_build_close_reply(const WsFrame& close) {
  // Only the two-byte status code is echoed and any reason text is dropped. A one-byte body gets
  // an empty reply.
  return WS_build_frame(kWsClose, close.payload.data(), close.payload.size() >= 2 ? 2 : 0);
}

std::string WS_build_close(uint16_t code) {
  // The status code is big-endian: 1009 becomes 0x03 0xF1.
  const uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
  return WS_build_frame(kWsClose, body, sizeof body);
}
