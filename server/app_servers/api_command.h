// The text commands of the API server and the value text it sends back.
// A TCP receive or a UDP datagram may hold several commands, each ended by a
// NUL, CR or LF (or by the end of the receive); every one of them is served.
//
//   "cmd_req_update" ":" any text           send me every unit value
//   "cmd_knx_write" ":" address "=" value    write a value, address like 1/2/3
//   "cmd_knx_write:%d/%d/%d=%f"              a unit value, sent with a trailing NUL
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

enum class ApiCommandKind : uint8_t {
  kReqUpdate,
  kKnxWrite,
};

struct ApiCommand {
  ApiCommandKind kind = ApiCommandKind::kReqUpdate;
  uint8_t addr[3] = {0, 0, 0};  // kKnxWrite only
  double value = 0.0;           // kKnxWrite only, always finite
};

enum class ApiParseResult {
  kOk,
  kUnknownCommand,  // no ":" argument, an unknown command, or a write without address or value
  kInvalidAddress,  // fewer than three address parts
  kInvalidValue,    // NaN, an infinity or a number beyond the range of a double
};

// The commands of one receive, in order; empty pieces (as between CR and LF)
// are skipped. The views point into `data`.
void API_split_commands(const char* data, std::size_t size, std::vector<std::string_view>& out);

// True for the bytes that end a command: NUL, CR and LF.
inline bool API_is_terminator(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// One command as API_split_commands gives it.
ApiParseResult API_parse_command(std::string_view text, ApiCommand& out);

// Splits at any of "/-.,; " (empty parts skipped) and takes the first three
// parts as numbers, each cut to its low 8 bits. False with fewer than three
// parts; further parts are ignored.
bool API_parse_addr(std::string_view text, uint8_t (&addr)[3]);

// The log line of a refused command ("API::on_data_read_server - ...\n").
const char* API_parse_error_text(ApiParseResult result);

// Room for the longest value text and its NUL ("%f" of the largest double
// takes 317 characters).
inline constexpr std::size_t kApiValueTextSize = 384;

// Writes "cmd_knx_write:%d/%d/%d=%f" and its NUL into `out`; returns the text
// length without the NUL. The NUL goes on the wire as well.
std::size_t API_format_value(const uint8_t (&addr)[3], double value, char (&out)[kApiValueTextSize]);

// The allow list of [Global] "m_peers": IPv4 addresses separated by ",",
// ";" or blanks. An empty text allows this host alone (127.0.0.1, not the
// rest of 127.0.0.0/8; the API listens on IPv4 only, so ::1 never asks); a
// text that names only things that are no address allows nobody.
struct ApiPeers {
  bool this_host_only = false;  // the text named nobody
  std::vector<uint32_t> addrs;  // network order
  bool Allows(uint32_t addr) const;
};
// Entries that are no dotted IPv4 address are left out and counted in *bad.
ApiPeers API_parse_peers(const char* text, int* bad);
