// The websocket layer of the app server (RFC 6455): the upgrade request the
// app sends first, and the frames that follow. Pure functions over the bytes
// a connection has collected so far; the server thread owns the socket, logs
// and acts on the results (it answers pings and closes, and ends the
// connection on every error result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The upgrade request must end (blank line included) within this many bytes.
inline constexpr std::size_t kWsHandshakeMax = 2047;

enum class WsHandshakeResult {
  kIncomplete,  // no blank line yet and still within kWsHandshakeMax: read more
  kComplete,    // the request ends at `consumed`; `key` may be empty
  kNotGet,      // the request line is not a GET: end the connection
  kTooLong,     // no blank line within kWsHandshakeMax bytes: end the connection
};

struct WsHandshake {
  // The Sec-WebSocket-Key header value, blanks around it removed; empty when
  // the request has none (the server then sends no reply).
  std::string key;
  // Bytes of the request including its blank line. What follows already
  // belongs to the frames.
  std::size_t consumed = 0;
};

WsHandshakeResult WS_parse_handshake(const uint8_t* data, std::size_t size, WsHandshake& out);

// Base64 of the SHA-1 of the key and the RFC 6455 GUID.
std::string WS_accept_key(const std::string& key);
// "HTTP/1.1 101 Switching Protocols" with the upgrade headers and the accept key.
std::string WS_handshake_response(const std::string& key);

enum WsOpcode : uint8_t {
  kWsContinuation = 0x0,
  kWsText = 0x1,
  kWsBinary = 0x2,
  kWsClose = 0x8,
  kWsPing = 0x9,
  kWsPong = 0xA,
};

// The largest payload a client frame may carry.
inline constexpr std::size_t kWsMaxClientPayload = 2031;
// Control frames (close, ping, pong) carry at most this much (RFC 6455 5.5).
inline constexpr std::size_t kWsMaxControlPayload = 125;

enum class WsFrameResult {
  kIncomplete,  // `frame_size` bytes (at least) are needed before the frame can be read
  kText,        // a text frame: `payload` holds the unmasked text
  kPing,        // answer with WS_build_frame(kWsPong, payload)
  kClose,       // answer with WS_build_close_reply(frame), then end the connection
  kSkip,        // continuation, binary, pong or an unassigned opcode: consumed and ignored
  kTooLong,     // payload above kWsMaxClientPayload: end the connection
  kUnmasked,    // a client frame without mask: end the connection
  kBadControl,  // a control frame above kWsMaxControlPayload: end the connection
};

struct WsFrame {
  uint8_t opcode = 0;
  bool fin = false;
  // The length as sent, for the log line of a frame that is too long (for a
  // refused control frame, its 7-bit length code).
  uint64_t payload_length = 0;
  // Bytes of the whole frame once complete; while incomplete, how many bytes
  // the parser needs to get further.
  std::size_t frame_size = 0;
  std::string payload;  // unmasked; filled for kText, kPing, kClose and kSkip
};

// Reads the first frame of the bytes a client sent. Nothing is consumed on an
// incomplete or refused frame; on the other results the frame is
// `frame_size` bytes long.
WsFrameResult WS_parse_frame(const uint8_t* data, std::size_t size, WsFrame& out);

// One unmasked server frame with FIN set; lengths above 125 use the 16-bit
// and above 65535 the 64-bit length form.
std::string WS_build_frame(uint8_t opcode, const void* payload, std::size_t size);
// The close frame that answers a client's close: its status code echoed, or
// no body when the client sent none.
std::string WS_build_close_reply(const WsFrame& close);
// A close frame of the server's own with its status code, e.g. 1009 for a
// message above what the server takes (RFC 6455 7.4.1).
inline constexpr uint16_t kWsCloseTooBig = 1009;
std::string WS_build_close(uint16_t code);
