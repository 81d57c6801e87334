// Web-app messages: what the server writes must stay one valid object
// whatever a value holds, and a client's command is read by key, not by
// where a text happens to occur.
#include "server/app_servers/webapp_json.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Checks the web app's message JSON in both directions. The writer appends members and closes them
// into one object, escaping bytes that would break it. The reader parses a client's text into a
// WebappMessage whose members are looked up by key, and WEBAPP_json_get is run on both the parsed
// message and the raw text, which must agree. Further tests cover the trace text that masks
// secrets, the refusal codes for malformed input, and the helpers that turn member texts into
// finite numbers and three-part group addresses.
TEST(WebappJsonWriter, MembersInOrderWithoutBlanks) {
  std::string m;
  WEBAPP_json_add(m, "cmd", "cmd_knx_write");
  WEBAPP_json_add(m, "addr", std::string("1/2/3"));
  // Numbers are written as quoted strings, the double with six decimals.
  WEBAPP_json_add_int(m, "typ", -16);
  WEBAPP_json_add_double(m, "value", 21.5);
  EXPECT_EQ(WEBAPP_json_finish(m), R"({"cmd":"cmd_knx_write","addr":"1/2/3","typ":"-16","value":"21.500000"})");
  // Finishing an empty member text gives an empty object.
  EXPECT_EQ(WEBAPP_json_finish(""), "{}");
}

TEST(WebappJsonWriter, EscapesWhatWouldBreakTheMessage) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\dir", R"(C:\\dir)"},
      {"line\nnext\r\ttab", R"(line\nnext\r\ttab)"},
      {std::string("bell\x07", 5), R"(bell\u0007)"},
      {"K\xFC"
       "che",
       R"(K\u00fcche)"},  // Latin-1, one escape per byte
      {"K\xC3\xBC"
       "che",
       R"(K\u00c3\u00bcche)"},  // UTF-8, two escapes
      {"del\x7F", R"(del\u007f)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string m;
    WEBAPP_json_add(m, "name", c.value);
    const std::string msg = WEBAPP_json_finish(m);
    EXPECT_EQ(msg, "{\"name\":\"" + c.written + "\"}");
    // What the server writes its own reader takes back (bytes above 0x7E
    // come back as the code points of their escapes).
    WebappMessage back;
    ASSERT_EQ(WEBAPP_json_parse(msg.data(), msg.size(), back), WebappJsonResult::kOk);
    // Only the three cases with such high bytes are skipped; every other value must come back
    // unchanged.
    if (c.value.find_first_of("\x7F\xFC\xC3") == std::string::npos) {
      EXPECT_EQ(WEBAPP_json_get(back, "name"), c.value);
    }
  }
}

TEST(WebappJsonReader, Commands) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    std::string value;
  } cases[] = {
      {"plain", R"({"cmd":"cmd_knx_write","addr":"1/2/3","value":"1"})", "addr", "1/2/3"},
      {"key text inside an earlier value", R"({"cmd":"value","value":"5"})", "value", "5"},
      {"key as the tail of another key", R"({"old_value":"1","value":"2"})", "value", "2"},
      {"key only inside a value", R"({"cmd":"x","note":"\"passwd\":\"x\""})", "passwd", ""},
      {"escaped quote in a value", R"({"passwd":"a\"b,c}"})", "passwd", "a\"b,c}"},
      {"escapes undone", R"({"v":"\\\/\b\f\n\r\t\u00e4\ud83d\ude00"})", "v", "\\/\b\f\n\r\t\xC3\xA4\xF0\x9F\x98\x80"},
      {"duplicate key: the first counts", R"({"cmd":"cmd_request_auth","cmd":"cmd_request_update"})", "cmd",
       "cmd_request_auth"},
      {"blanks between tokens", " {\r\n \"cmd\" :\t\"x\" ,\"user\": \"root\" } \n", "user", "root"},
      {"numbers and words as their text", R"({"group":3,"t":true,"f":false,"n":null,"x":-1.5e+2})", "x", "-1.5e+2"},
      {"missing key", R"({"cmd":"x"})", "user", ""},
      {"empty object", "{}", "cmd", ""},
      {"raw UTF-8 kept", "{\"user\":\"J\xC3\xBCrgen\"}", "user", "J\xC3\xBCrgen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebappMessage m;
    ASSERT_EQ(WEBAPP_json_parse(c.text.data(), c.text.size(), m), WebappJsonResult::kOk);
    EXPECT_EQ(WEBAPP_json_get(m, c.key), c.value);
    // The text-based lookup must give the same answer as the parsed message in every case.
    EXPECT_EQ(WEBAPP_json_get(c.text, c.key), c.value);
  }
}

// The trace never shows a password or a PIN, however the key is written.
TEST(WebappJsonReader, TraceTextMasksSecrets) {
  const struct {
    std::string sent, traced;
  } cases[] = {
      {R"({"cmd":"cmd_knx_write","addr":"2/0/1","value":"1"})",
       R"({"cmd":"cmd_knx_write","addr":"2/0/1","value":"1"})"},
      {R"({"cmd":"cmd_knx_write","addr":"2/0/1","value":1,"password":"4711"})",
       R"({"cmd":"cmd_knx_write","addr":"2/0/1","value":"1","password":"****"})"},
      {R"({"cmd":"cmd_clock_write","p\u0061ssword":"4711","password":"x"})",
       R"({"cmd":"cmd_clock_write","password":"****","password":"****"})"},
      {R"({"cmd":"x","passwd":""})", R"({"cmd":"x","passwd":""})"},
  };
  for (const auto& c : cases) {
    WebappMessage m;
    ASSERT_EQ(WEBAPP_json_parse(c.sent.data(), c.sent.size(), m), WebappJsonResult::kOk) << c.sent;
    EXPECT_EQ(WEBAPP_json_trace_text(m, c.sent), c.traced);
  }
}

TEST(WebappJsonReader, MalformedMessagesAreRefused) {
  struct Case {
    std::string text;
    WebappJsonResult result;
  } cases[] = {
      {"", WebappJsonResult::kNotObject},
      {"cmd=cmd_knx_write", WebappJsonResult::kNotObject},
      {R"(["cmd"])", WebappJsonResult::kNotObject},
      {R"({"cmd":"x")", WebappJsonResult::kNotObject},
      {R"({"cmd" "x"})", WebappJsonResult::kNotObject},
      {R"({"cmd":"x" "y":"z"})", WebappJsonResult::kNotObject},
      {R"({cmd:"x"})", WebappJsonResult::kBadKey},
      {R"({"cmd":"x",})", WebappJsonResult::kBadKey},
      {R"({"value":NaN})", WebappJsonResult::kBadValue},
      {R"({"value":Infinity})", WebappJsonResult::kBadValue},
      {R"({"value":-Infinity})", WebappJsonResult::kBadValue},
      {R"({"value":01})", WebappJsonResult::kNotObject},
      {R"({"value":1.})", WebappJsonResult::kBadValue},
      {R"({"value":{"a":"b"}})", WebappJsonResult::kBadValue},
      {R"({"value":["a"]})", WebappJsonResult::kBadValue},
      {R"({"value":'x'})", WebappJsonResult::kBadValue},
      {R"({"value":tru})", WebappJsonResult::kBadValue},
      {R"({"value":"open)", WebappJsonResult::kBadString},
      {R"({"value":"a\)", WebappJsonResult::kBadString},
      {R"({"value":"\x41"})", WebappJsonResult::kBadString},
      {R"({"value":"\u00"})", WebappJsonResult::kBadString},
      {R"({"value":"\u0000"})", WebappJsonResult::kBadString},
      {R"({"value":"\ud800"})", WebappJsonResult::kBadString},
      {R"({"value":"\udc00"})", WebappJsonResult::kBadString},
      {std::string("{\"value\":\"a\nb\"}"), WebappJsonResult::kBadString},
      {std::string("{\"value\":\"a\0b\"}", 13), WebappJsonResult::kBadString},
      {R"({"cmd":"x"}{"cmd":"y"})", WebappJsonResult::kTrailing},
      {std::string("{\"cmd\":\"x\"}\0", 12), WebappJsonResult::kTrailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WebappMessage m;
    EXPECT_EQ(WEBAPP_json_parse(c.text.data(), c.text.size(), m), c.result);
    // A refused message leaves no members behind.
    EXPECT_TRUE(m.members.empty());
  }
}

TEST(WebappJsonValues, NumbersFromClientsStayFinite) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"21.5", true, 21.5},    {"-3", true, -3.0},    {"21.5xyz", true, 21.5},   {"", true, 0.0},
      {"abc", true, 0.0},      {"1e-400", true, 0.0}, {"nan", false, 0.0},       {"NaN", false, 0.0},
      {"-nan(1)", false, 0.0}, {"inf", false, 0.0},   {"-Infinity", false, 0.0}, {"1e999", false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 42.0;
    // On failure v keeps its earlier value of 42. Text without a number, and an underflow such as
    // 1e-400, succeed with 0; NaN, infinities and overflow such as 1e999 are refused.
    EXPECT_EQ(WEBAPP_value_to_double(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 42.0);
  }
  EXPECT_EQ(WEBAPP_value_to_int("31"), 31);
  // Leading blanks are skipped and reading stops at the first non-digit; out-of-range values clamp
  // to INT_MAX or INT_MIN.
  EXPECT_EQ(WEBAPP_value_to_int(" 7x"), 7);
  EXPECT_EQ(WEBAPP_value_to_int("true"), 0);
  EXPECT_EQ(WEBAPP_value_to_int("99999999999999999999"), INT_MAX);
  EXPECT_EQ(WEBAPP_value_to_int("-99999999999999999999"), INT_MIN);
}

TEST(WebappJsonValues, GroupAddressTexts) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t addr[3];
  } cases[] = {
      {"1/2/3", true, {1, 2, 3}},    {"1_2_3", true, {1, 2, 3}},  {"20.0.1", true, {20, 0, 1}},
      {"1-2,3", true, {1, 2, 3}},    {"1;;2 3", true, {1, 2, 3}}, {"/1/2/3/4", true, {1, 2, 3}},
      {"1/2/300", true, {1, 2, 44}}, {"a/b/c", true, {0, 0, 0}},  {"1/2/99999999999", true, {1, 2, 255}},
      {"1/2", false, {0, 0, 0}},     {"", false, {0, 0, 0}},      {"//", false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t addr[3] = {9, 9, 9};
    ASSERT_EQ(WEBAPP_parse_addr(c.text, addr), c.ok);
    if (c.ok) {
      EXPECT_EQ(addr[0], c.addr[0]);
      EXPECT_EQ(addr[1], c.addr[1]);
      EXPECT_EQ(addr[2], c.addr[2]);
    } else {
      // Fewer than three parts fail without touching addr, so the 9 stays.
      EXPECT_EQ(addr[0], 9);
    }
  }
  const uint8_t high[3] = {255, 15, 200};
  // The text is written as three decimal parts joined by slashes, whatever their range.
  EXPECT_EQ(WEBAPP_addr_text(high), "255/15/200");
}

}  // namespace
