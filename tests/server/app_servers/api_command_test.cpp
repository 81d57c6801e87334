// Text API: every command of a receive is served, each refused one names
// its reason, and the value text is exactly what the API's users read.
#include "server/app_servers/api_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies each command view that API_split_commands finds in the receive into a string, so the
// cases compare whole vectors with V's equality.
std::vector<std::string> split(const std::string& receive) {
  std::vector<std::string_view> views;
  API_split_commands(receive.data(), receive.size(), views);
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(ApiCommand, EveryCommandOfAReceiveIsServed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("cmd_req_update:1"), V{"cmd_req_update:1"});
  // The explicit length 17 keeps the trailing NUL, which a plain literal would drop; a NUL ends
  // the command and adds no empty one after it.
  EXPECT_EQ(split(std::string("cmd_req_update:1\0", 17)), V{"cmd_req_update:1"});
  // 44 bytes are two 21-character writes, each ended by its NUL (21+1+21+1).
  EXPECT_EQ(split(std::string("cmd_knx_write:1/2/3=1\0cmd_knx_write:1/2/4=2\0", 44)),
            (V{"cmd_knx_write:1/2/3=1", "cmd_knx_write:1/2/4=2"}));
  // CR, LF and CRLF each end a command, and a final CR leaves no empty command behind.
  EXPECT_EQ(split("cmd_knx_write:1/2/3=1\r\ncmd_req_update:x\ncmd_knx_write:1/2/4=2\r"),
            (V{"cmd_knx_write:1/2/3=1", "cmd_req_update:x", "cmd_knx_write:1/2/4=2"}));
  // A receive made only of separators, NUL among them, yields no command at all, just as an empty
  // one does.
  EXPECT_EQ(split(std::string("\r\n\0\n", 4)), V{});
  EXPECT_EQ(split(""), V{});
}

// Worked cases: "-4e2" gives -400; "21.5xyz" keeps 21.5 and ignores the tail; "abc" gives 0 but is
// still kOk; part 300 is expected as 44, that is 300 - 256; spaces, dots or semicolons separate
// the address as well as slashes.
TEST(ApiCommand, Parsing) {
  // kind, addr and value are checked only for kOk rows, so refusal rows fill them with
  // placeholders.
  struct Case {
    const char* text;
    ApiParseResult result;
    ApiCommandKind kind;
    uint8_t addr[3];
    double value;
  } cases[] = {
      {"cmd_req_update:1", ApiParseResult::kOk, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"::cmd_req_update::all", ApiParseResult::kOk, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2/3=21.5", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {1, 2, 3}, 21.5},
      {"cmd_knx_write:1 2 3=1", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {1, 2, 3}, 1},
      {"cmd_knx_write:1.2.3=-4e2", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {1, 2, 3}, -400},
      {"cmd_knx_write:20;0,1=21.5xyz", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {20, 0, 1}, 21.5},
      {"cmd_knx_write:1/2/300=0", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {1, 2, 44}, 0},
      {"cmd_knx_write:1/2/3=abc", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {1, 2, 3}, 0},
      {"cmd_knx_write:1/2/3=5:junk", ApiParseResult::kOk, ApiCommandKind::kKnxWrite, {1, 2, 3}, 5},
      {"cmd_req_update", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_req_update:", ApiParseResult::kOk, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2/3", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2/3=", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:=5", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_read:1/2/3", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"CMD_REQ_UPDATE:1", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"", ApiParseResult::kUnknownCommand, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2=1", ApiParseResult::kInvalidAddress, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:/// =1", ApiParseResult::kInvalidAddress, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2/3=nan", ApiParseResult::kInvalidValue, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2/3=-inf", ApiParseResult::kInvalidValue, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
      {"cmd_knx_write:1/2/3=1e999", ApiParseResult::kInvalidValue, ApiCommandKind::kReqUpdate, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // Names the case's text in any failure reported inside this iteration.
    SCOPED_TRACE(c.text);
    ApiCommand cmd;
    // ASSERT ends the test at a wrong result, because the fields checked next would mean nothing.
    ASSERT_EQ(API_parse_command(c.text, cmd), c.result);
    if (c.result != ApiParseResult::kOk) continue;
    EXPECT_EQ(cmd.kind, c.kind);
    EXPECT_EQ(cmd.addr[0], c.addr[0]);
    EXPECT_EQ(cmd.addr[1], c.addr[1]);
    EXPECT_EQ(cmd.addr[2], c.addr[2]);
    // DOUBLE_EQ allows a few ULPs, enough for 21.5 and -400 parsed from text.
    EXPECT_DOUBLE_EQ(cmd.value, c.value);
  }
}

TEST(ApiCommand, RefusalsNameTheirLogLine) {
  // Each refusal text names the server's read handler and ends in a newline, ready for the log.
  EXPECT_STREQ(API_parse_error_text(ApiParseResult::kUnknownCommand), "API::on_data_read_server - unknown command\n");
  EXPECT_STREQ(API_parse_error_text(ApiParseResult::kInvalidAddress), "API::on_data_read_server - invalid address\n");
  EXPECT_STREQ(API_parse_error_text(ApiParseResult::kInvalidValue), "API::on_data_read_server - invalid value\n");
}

TEST(ApiCommand, ValueText) {
  char text[kApiValueTextSize];
  const uint8_t addr[3] = {1, 2, 3};
  // 29 = 14 for "cmd_knx_write:" + 5 for "1/2/3" + 1 for "=" + 9 for "21.500000"; the count
  // excludes the NUL.
  EXPECT_EQ(API_format_value(addr, 21.5, text), 29u);
  EXPECT_STREQ(text, "cmd_knx_write:1/2/3=21.500000");

  const uint8_t high[3] = {255, 255, 255};
  // 35 = 14 + 11 + 1 + 9; six decimals round -0.0000004 to -0.000000 and keep its sign.
  EXPECT_EQ(API_format_value(high, -0.0000004, text), 35u);
  EXPECT_STREQ(text, "cmd_knx_write:255/255/255=-0.000000");

  // The longest value still fits whole.
  const std::size_t n = API_format_value(high, -DBL_MAX, text);
  // -DBL_MAX in fixed notation has over 300 digits; the returned length matching strlen and the
  // ".000000" tail show the text was not cut short.
  EXPECT_EQ(n, std::strlen(text));
  EXPECT_EQ(std::string(text).substr(n - 7), ".000000");
}

// "m_peers": who may use the API. An empty text allows this host alone,
// not the rest of 127.0.0.0/8; a text that names no address allows nobody,
// never anybody.
TEST(ApiCommand, PeerAllowList) {
  const uint32_t lo = htonl(0x7F000001), lo2 = htonl(0x7F000002), lan = htonl(0xC0A80105);
  const struct {
    const char* text;
    bool this_host_only;
    std::size_t addrs;
    // bad is the number of words in the text that name no address.
    int bad;
    bool lo, lo2, lan;
  } cases[] = {
      {"", true, 1, 0, true, false, false},
      {"  ", true, 1, 0, true, false, false},
      {"127.0.0.1", false, 1, 0, true, false, false},
      {"127.0.0.1, 192.168.1.5;", false, 2, 0, true, false, true},
      {"localhost 192.168.1.5", false, 1, 1, false, false, true},
      {"nobody", false, 0, 1, false, false, false},
      {"127.0.0.1/8", false, 0, 1, false, false, false},
  };
  // "localhost" is counted bad while the address after it is still kept; a "/8" suffix makes the
  // word name no address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 shows API_parse_peers writes the count even when it is zero.
    int bad = -1;
    const ApiPeers p = API_parse_peers(c.text, &bad);
    EXPECT_EQ(p.this_host_only, c.this_host_only);
    EXPECT_EQ(p.addrs.size(), c.addrs);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(p.Allows(lo), c.lo);
    EXPECT_EQ(p.Allows(lo2), c.lo2);
    EXPECT_EQ(p.Allows(lan), c.lan);
  }
}

}  // namespace
