// The pieces the server commands and the Sonos players share: the edge
// test of an entry, our own substitution of the value into a configured
// text, and the "host:port" split.
#include "services/command_texts/command_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(SvrCmdEdge, WritesOneOneZeroOne) {
  // The values of four writes to a switch unit, and which of them fire.
  const std::vector<double> writes = {1, 1, 0, 1};
  struct Case {
    int32_t flanke;
    std::vector<bool> fires;
  } cases[] = {
      {kFlankeRising, {true, false, false, true}}, {kFlankeFalling, {false, false, true, false}},
      {kFlankeChange, {true, false, true, true}},  {kFlankeEvery, {true, true, true, true}},
      {4, {false, false, false, false}},           {-1, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    double last = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(edge_fires(c.flanke, last, writes[i], true), c.fires[i]) << "mode " << c.flanke << " write " << i;
      last = writes[i];
    }
  }
}

TEST(SvrCmdEdge, EveryWriteModeFiresOnWritesOnly) {
  EXPECT_TRUE(edge_fires(kFlankeEvery, 5, 5, true));
  EXPECT_FALSE(edge_fires(kFlankeEvery, 5, 5, false));
  // A value change fires the other modes whatever the command.
  EXPECT_TRUE(edge_fires(kFlankeChange, 5, 6, false));
}

TEST(SvrCmdText, ValueSubstitution) {
  struct Case {
    const char* text;
    double value;
    const char* want;
    bool substituted;
  } cases[] = {
      {"set %d", 21.7, "set 21", true},
      {"set %f", 21.7, "set 21.700000", true},
      {"%f and %d", 21.7, "%f and 21", true},  // "%d" wins, the "%f" stays as written
      {"%d %d", 3, "3 %d", true},              // only the first one
      {"no value", 1, "no value", false},
      {"100% %s %x %n %d", 2, "100% %s %x %n 2", true},  // every other "%" is literal
      {"-%d-", -7.9, "--7-", true},                      // truncated toward zero
      {"%d", 1e300, "2147483647", true},                 // clamped, not undefined
      {"%d", -1e300, "-2147483648", true},
      {"%d", std::numeric_limits<double>::quiet_NaN(), "0", true},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(substitute_value(text, c.value), c.substituted) << c.text;
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(SvrCmdText, AHugeFloatIsFormattedWhole) {
  std::string text = "v=%f;";
  ASSERT_TRUE(substitute_value(text, 1e300));
  // 1 and 300 zeros, six decimals: far beyond the text plus 255 bytes.
  EXPECT_EQ(text.size(), 2 + 301 + 7 + 1);
  EXPECT_EQ(text.substr(0, 4), "v=10");
  EXPECT_EQ(text.substr(text.size() - 8), ".000000;");
}

TEST(SvrCmdText, ZeroBytesOfAFileText) {
  // Without a placeholder the file's bytes go out whole ...
  std::string whole("ab\0cd", 5);
  EXPECT_FALSE(substitute_value(whole, 1));
  EXPECT_EQ(whole.size(), 5u);
  // ... with one the text ends at its first zero byte.
  std::string cut("v=%d\0tail", 9);
  EXPECT_TRUE(substitute_value(cut, 4));
  EXPECT_EQ(cut, "v=4");
  // A placeholder after the zero byte is not looked at.
  std::string late("ab\0%d", 5);
  EXPECT_FALSE(substitute_value(late, 4));
  EXPECT_EQ(late.size(), 5u);
}

TEST(SvrCmdText, LineBreaksOfAConfiguredText) {
  // O, N, backslash, r, backslash, n: four bytes on the wire.
  EXPECT_EQ(unescape_line_breaks("ON\\r\\n"), "ON\r\n");
  EXPECT_EQ(unescape_line_breaks("a\\nb\\\\"), "a\nb\\\\");
  EXPECT_EQ(replace_all("x\\ny\\n", "\\n", "\n"), "x\ny\n");
}

TEST(SvrCmdText, HostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"player.local:1400", true, "player.local", 1400},
      {"127.0.0.1", false, "", 0},
      {":5000", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:abc", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(split_host_port(c.text, host, port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
