// Text API commands. The parser works on views into the received bytes and
// never writes into them, so several connection threads may parse at once.
#include "server/app_servers/api_command.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The next part of `text` between separators, empty parts skipped, starting
// the search at `pos`. False when no part is left.
bool next_part(std::string_view text, std::string_view separators, std::size_t& pos, std::string_view& part) {
  pos = text.find_first_not_of(separators, pos);
  if (pos == std::string_view::npos) return false;
  std::size_t stop = text.find_first_of(separators, pos);
  if (stop == std::string_view::npos) stop = text.size();
  part = text.substr(pos, stop - pos);
  pos = stop;
  return true;
}

// atoi's reading (blanks, sign, digits, rest ignored), clamped to int.
int text_to_int(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

}  // namespace

void API_split_commands(const char* data, std::size_t size, std::vector<std::string_view>& out) {
  out.clear();
  static const char kEnds[] = {'\0', '\r', '\n'};
  const std::string_view text(data, size);
  const std::string_view ends(kEnds, sizeof(kEnds));
  std::size_t pos = 0;
  std::string_view part;
  while (next_part(text, ends, pos, part)) out.push_back(part);
}

bool API_parse_addr(std::string_view text, uint8_t (&addr)[3]) {
  uint8_t parts[3];
  std::size_t pos = 0;
  std::string_view part;
  for (uint8_t& p : parts) {
    if (!next_part(text, "/-.,; ", pos, part)) return false;
    p = static_cast<uint8_t>(static_cast<unsigned>(text_to_int(part)) & 0xFF);
  }
  addr[0] = parts[0];
  addr[1] = parts[1];
  addr[2] = parts[2];
  return true;
}

ApiParseResult API_parse_command(std::string_view text, ApiCommand& out) {
  std::size_t pos = 0;
  std::string_view command, argument;
  if (!next_part(text, ":", pos, command)) return ApiParseResult::kUnknownCommand;
  // The update takes any text after its colon, none included ("cmd_req_update:"
  // as a line from a terminal tool); without the colon it is refused.
  if (command == "cmd_req_update") {
    if (pos == text.size()) return ApiParseResult::kUnknownCommand;
    out = ApiCommand{};
    out.kind = ApiCommandKind::kReqUpdate;
    return ApiParseResult::kOk;
  }
  if (command != "cmd_knx_write" || !next_part(text, ":", pos, argument)) return ApiParseResult::kUnknownCommand;

  const std::size_t eq = argument.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == argument.size()) {
    return ApiParseResult::kUnknownCommand;
  }
  uint8_t addr[3];
  if (!API_parse_addr(argument.substr(0, eq), addr)) return ApiParseResult::kInvalidAddress;

  // Read like atof, but a unit never receives NaN or an infinity.
  const std::string value_text(argument.substr(eq + 1));
  const double value = std::strtod(value_text.c_str(), nullptr);
  if (!std::isfinite(value)) return ApiParseResult::kInvalidValue;

  out = ApiCommand{};
  out.kind = ApiCommandKind::kKnxWrite;
  out.addr[0] = addr[0];
  out.addr[1] = addr[1];
  out.addr[2] = addr[2];
  out.value = value;
  return ApiParseResult::kOk;
}

const char* API_parse_error_text(ApiParseResult result) {
  switch (result) {
    case ApiParseResult::kOk:
      return "";
    case ApiParseResult::kUnknownCommand:
      return "API::on_data_read_server - unknown command\n";
    case ApiParseResult::kInvalidAddress:
      return "API::on_data_read_server - invalid address\n";
    case ApiParseResult::kInvalidValue:
      return "API::on_data_read_server - invalid value\n";
  }
  return "API::on_data_read_server - unknown command\n";
}

std::size_t API_format_value(const uint8_t (&addr)[3], double value, char (&out)[kApiValueTextSize]) {
  const int n = std::snprintf(out, sizeof(out), "cmd_knx_write:%u/%u/%u=%f", static_cast<unsigned>(addr[0]),
                              static_cast<unsigned>(addr[1]), static_cast<unsigned>(addr[2]), value);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < sizeof(out) ? static_cast<std::size_t>(n) : sizeof(out) - 1;
}

bool ApiPeers::Allows(uint32_t addr) const {
  for (uint32_t a : addrs)
    if (a == addr) return true;
  return false;
}

ApiPeers API_parse_peers(const char* text, int* bad) {
  ApiPeers peers;
  int wrong = 0;
  bool named = false;
  std::string_view rest(text != nullptr ? text : "");
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(",; \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(",; \t"), rest.size());
    const std::string item(rest.substr(0, end));
    rest.remove_prefix(end);
    named = true;
    in_addr a{};
    if (::inet_pton(AF_INET, item.c_str(), &a) == 1) {
      peers.addrs.push_back(a.s_addr);
    } else {
      ++wrong;
    }
  }
  if (!named) {
    // Nobody named: this host alone, by its one loopback address.
    peers.this_host_only = true;
    peers.addrs.push_back(htonl(INADDR_LOOPBACK));
  }
  if (bad != nullptr) *bad = wrong;
  return peers;
}
