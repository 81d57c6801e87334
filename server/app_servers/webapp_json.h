// The JSON of the web app: flat objects whose members are all texts
// ({"cmd":"cmd_knx_write","addr":"1/2/3","value":"21.5"}). The writer builds
// the server's messages member by member; the reader takes a client's command
// apart as real JSON, so a key is only ever found where it stands as a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// --- Writer -----------------------------------------------------------------
// Members are collected in a plain string and wrapped by WEBAPP_json_finish.
// Quotes, backslashes and control characters of keys and values are escaped
// here; bytes above 0x7E are escaped by WEBAPP_json_finish, one \u00xx per
// byte, which is the form the apps read.
void WEBAPP_json_add(std::string& members, const char* key, const std::string& value);
void WEBAPP_json_add(std::string& members, const char* key, const char* value);
void WEBAPP_json_add_int(std::string& members, const char* key, int value);        // "%d"
void WEBAPP_json_add_double(std::string& members, const char* key, double value);  // "%f"
std::string WEBAPP_json_finish(const std::string& members);

// "%d/%d/%d" of main, middle and sub.
std::string WEBAPP_addr_text(const uint8_t (&addr)[3]);
// Splits at any of "/-.,;_ " (empty parts skipped) and takes the first three
// parts as numbers, each cut to its low 8 bits. False with fewer than three
// parts; further parts are ignored.
bool WEBAPP_parse_addr(const std::string& text, uint8_t (&addr)[3]);

// --- Reader -----------------------------------------------------------------
enum class WebappJsonResult {
  kOk,
  kNotObject,  // the text is not one JSON object
  kBadKey,     // a member name is missing or not a proper JSON string
  kBadValue,   // a value is not a string, number, true, false or null (nested ones included)
  kBadString,  // a broken escape, a raw control character or \u0000 in a string
  kTrailing,   // something other than blanks follows the closing brace
};

struct WebappMessage {
  // In the order sent, escapes undone. Numbers and the words true, false and
  // null are kept as their text.
  std::vector<std::pair<std::string, std::string>> members;
};

WebappJsonResult WEBAPP_json_parse(const char* text, std::size_t size, WebappMessage& out);
// The value of the first member named `key`, or an empty text when there is
// none (a repeated key does not override the first).
const std::string& WEBAPP_json_get(const WebappMessage& message, const char* key);
// The same on a whole message text, such as one of the export's own
// messages; a text that is no valid message gives an empty text.
std::string WEBAPP_json_get(const std::string& text, const char* key);
// A client's message as the trace shows it: the text as sent, or, when the
// message carries a password or a PIN ("passwd", "password"), the message
// written anew with those values masked.
std::string WEBAPP_json_trace_text(const WebappMessage& message, const std::string& sent);
// A short reason for the log line of a refused message.
const char* WEBAPP_json_error_text(WebappJsonResult result);

// A member text as a number, read like atof (leading number, rest ignored,
// no number at all gives 0). False for NaN, infinities and numbers beyond
// the range of a double: a client never writes those into a unit.
bool WEBAPP_value_to_double(const std::string& text, double& out);
// A member text as an int, read like atoi but clamped to the range of int.
int WEBAPP_value_to_int(const std::string& text);
