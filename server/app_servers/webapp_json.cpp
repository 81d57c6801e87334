// Flat JSON messages of the web app. The writer escapes what would break a
// message; the reader is a small strict JSON reader for one flat object, so
// a key found inside another member's value or a quote escaped in a value
// never shifts what a command means.
#include "server/app_servers/webapp_json.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void append_escaped(std::string& out, const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// Appends "key":"value" with a comma before every member but the first. Every value is written as
// a JSON string, numbers included, and value_size lets it hold any bytes up to that length.
void add_member(std::string& members, const char* key, const char* value, std::size_t value_size) {
  if (!members.empty()) members.push_back(',');
  members.push_back('"');
  append_escaped(members, key, std::strlen(key));
  members += "\":\"";
  append_escaped(members, value, value_size);
  members.push_back('"');
}

// Reader ---------------------------------------------------------------------

struct Cursor {
  const char* p;
  const char* end;
  // peek is valid only after at_end has returned false.
  bool at_end() const { return p >= end; }
  char peek() const { return *p; }
};

// Skips only the four JSON whitespace characters.
void skip_blanks(Cursor& c) {
  while (!c.at_end() && (*c.p == ' ' || *c.p == '\t' || *c.p == '\n' || *c.p == '\r')) ++c.p;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits, so "00e9" gives 0xE9. On a short or bad run the cursor does not
// move.
bool read_hex4(Cursor& c, unsigned& out) {
  if (c.end - c.p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(c.p[i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<unsigned>(d);
  }
  c.p += 4;
  return true;
}

// Encodes one code point in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98
// 80.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// At the opening quote. A NUL, written raw or as \u0000, is refused: values
// end up in C strings and fixed-width fields.
WebappJsonResult read_string(Cursor& c, std::string& out) {
  ++c.p;
  out.clear();
  while (!c.at_end()) {
    const unsigned char ch = static_cast<unsigned char>(*c.p++);
    if (ch == '"') return WebappJsonResult::kOk;
    // Raw control bytes, NUL included, are not allowed inside a JSON string.
    if (ch < 0x20) return WebappJsonResult::kBadString;
    if (ch != '\\') {
      out.push_back(static_cast<char>(ch));
      continue;
    }
    if (c.at_end()) break;
    const char esc = *c.p++;
    switch (esc) {
      case '"':
      case '\\':
      case '/':
        out.push_back(esc);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned cp;
        if (!read_hex4(c, cp) || cp == 0) return WebappJsonResult::kBadString;
        // A low surrogate with no high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return WebappJsonResult::kBadString;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return WebappJsonResult::kBadString;
          c.p += 2;
          if (!read_hex4(c, low) || low < 0xDC00 || low > 0xDFFF) return WebappJsonResult::kBadString;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return WebappJsonResult::kBadString;
    }
  }
  return WebappJsonResult::kBadString;  // no closing quote
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// A JSON number as its text. NaN and Infinity are no JSON and fail here.
bool read_number(Cursor& c, std::string& out) {
  // Follows the JSON grammar: an optional minus, then 0 or a digit run, then an optional fraction
  // and exponent that each need a digit. For "012" reading stops after "0", and the "1" then fails
  // the separator check in parse_object.
  const char* start = c.p;
  if (!c.at_end() && *c.p == '-') ++c.p;
  if (c.at_end() || !is_digit(*c.p)) return false;
  if (*c.p == '0') {
    ++c.p;
  } else {
    while (!c.at_end() && is_digit(*c.p)) ++c.p;
  }
  if (!c.at_end() && *c.p == '.') {
    ++c.p;
    if (c.at_end() || !is_digit(*c.p)) return false;
    while (!c.at_end() && is_digit(*c.p)) ++c.p;
  }
  if (!c.at_end() && (*c.p == 'e' || *c.p == 'E')) {
    ++c.p;
    if (!c.at_end() && (*c.p == '+' || *c.p == '-')) ++c.p;
    if (c.at_end() || !is_digit(*c.p)) return false;
    while (!c.at_end() && is_digit(*c.p)) ++c.p;
  }
  // The number is kept as text, such as "-1.5e3"; callers convert it with WEBAPP_value_to_int or
  // WEBAPP_value_to_double.
  out.assign(start, c.p);
  return true;
}

// Matches the literal only and leaves the next byte to parse_object, so "trueX" fails there at the
// separator check.
bool read_word(Cursor& c, const char* word, std::string& out) {
  const std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(c.end - c.p) < n || std::memcmp(c.p, word, n) != 0) return false;
  out.assign(word, n);
  c.p += n;
  return true;
}

// Strings, numbers, true, false and null are all stored as text, null as the four letters. An
// object or array gives kBadValue, which keeps members flat.
WebappJsonResult read_value(Cursor& c, std::string& out) {
  if (c.at_end()) return WebappJsonResult::kBadValue;
  const char ch = c.peek();
  if (ch == '"') return read_string(c, out);
  bool ok = false;
  if (ch == '-' || is_digit(ch)) {
    ok = read_number(c, out);
  } else if (ch == 't') {
    ok = read_word(c, "true", out);
  } else if (ch == 'f') {
    ok = read_word(c, "false", out);
  } else if (ch == 'n') {
    ok = read_word(c, "null", out);
  }
  return ok ? WebappJsonResult::kOk : WebappJsonResult::kBadValue;
}

// Members are kept in document order, duplicates included. An error returns at once and may leave
// members partly filled; WEBAPP_json_parse clears them.
WebappJsonResult parse_object(Cursor& c, WebappMessage& out) {
  skip_blanks(c);
  if (c.at_end() || c.peek() != '{') return WebappJsonResult::kNotObject;
  ++c.p;
  skip_blanks(c);
  // An empty object {} is valid and gives no members.
  if (!c.at_end() && c.peek() == '}') {
    ++c.p;
  } else {
    for (;;) {
      skip_blanks(c);
      if (c.at_end() || c.peek() != '"') return WebappJsonResult::kBadKey;
      std::pair<std::string, std::string> member;
      WebappJsonResult r = read_string(c, member.first);
      if (r != WebappJsonResult::kOk) return r;
      skip_blanks(c);
      if (c.at_end() || c.peek() != ':') return WebappJsonResult::kNotObject;
      ++c.p;
      skip_blanks(c);
      r = read_value(c, member.second);
      if (r != WebappJsonResult::kOk) return r;
      out.members.push_back(std::move(member));
      skip_blanks(c);
      if (c.at_end()) return WebappJsonResult::kNotObject;
      // The separator is consumed here. A trailing comma before '}' fails on the next pass with
      // kBadKey.
      const char sep = *c.p++;
      if (sep == '}') break;
      if (sep != ',') return WebappJsonResult::kNotObject;
    }
  }
  skip_blanks(c);
  // Only whitespace may follow the closing brace.
  return c.at_end() ? WebappJsonResult::kOk : WebappJsonResult::kTrailing;
}

}  // namespace

void WEBAPP_json_add(std::string& members, const char* key, const std::string& value) {
  add_member(members, key, value.data(), value.size());
}

void WEBAPP_json_add(std::string& members, const char* key, const char* value) {
  add_member(members, key, value, std::strlen(value));
}

void WEBAPP_json_add_int(std::string& members, const char* key, int value) {
  // 16 bytes hold the longest int, "-2147483648", and its terminator.
  char text[16];
  const int n = std::snprintf(text, sizeof(text), "%d", value);
  add_member(members, key, text, static_cast<std::size_t>(n));
}

void WEBAPP_json_add_double(std::string& members, const char* key, double value) {
  // "%f" of the largest double takes 317 characters.
  char text[400];
  const int n = std::snprintf(text, sizeof(text), "%f", value);
  // snprintf's count is clamped to the buffer, and a negative result gives an empty value.
  add_member(members, key, text, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof(text) - 1));
}

std::string WEBAPP_json_finish(const std::string& members) {
  std::string out;
  out.reserve(members.size() + 2);
  out.push_back('{');
  for (const char ch : members) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c > 0x7E) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('}');
  return out;
}

// Formats main/middle/sub, so {2, 0, 1} becomes "2/0/1", at most 11 characters.
std::string WEBAPP_addr_text(const uint8_t (&addr)[3]) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u/%u/%u", static_cast<unsigned>(addr[0]), static_cast<unsigned>(addr[1]),
                static_cast<unsigned>(addr[2]));
  return text;
}

// Reads three numbers split by runs of any separator, so "1.2.3" and "1 / 2 / 3" both give 1/2/3.
// Each part keeps only its low 8 bits, so "1/2/300" gives 1/2/44. With fewer than three parts it
// returns false and leaves addr unchanged; parts after the third are ignored.
bool WEBAPP_parse_addr(const std::string& text, uint8_t (&addr)[3]) {
  static const char kSeparators[] = "/-.,;_ ";
  uint8_t parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t pos = 0;
  while (count < 3) {
    pos = text.find_first_not_of(kSeparators, pos);
    if (pos == std::string::npos) break;
    const std::size_t stop = text.find_first_of(kSeparators, pos);
    const int v = WEBAPP_value_to_int(text.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos));
    parts[count++] = static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFF);
    if (stop == std::string::npos) break;
    pos = stop;
  }
  if (count < 3) return false;
  addr[0] = parts[0];
  addr[1] = parts[1];
  addr[2] = parts[2];
  return true;
}

// text need not be NUL-terminated, since size bounds every read. out is emptied first and again on
// failure, so a caller never sees a partial message.
WebappJsonResult WEBAPP_json_parse(const char* text, std::size_t size, WebappMessage& out) {
  out.members.clear();
  Cursor c{text, text + size};
  const WebappJsonResult r = size == 0 ? WebappJsonResult::kNotObject : parse_object(c, out);
  if (r != WebappJsonResult::kOk) out.members.clear();
  return r;
}

// Returns the first member with this key; a missing key and an empty value both give "". The
// reference stays valid while message lives.
const std::string& WEBAPP_json_get(const WebappMessage& message, const char* key) {
  static const std::string kEmpty;
  for (const auto& m : message.members) {
    if (m.first == key) return m.second;
  }
  return kEmpty;
}

// Parses the whole text on every call; text that is not one valid flat object gives "".
std::string WEBAPP_json_get(const std::string& text, const char* key) {
  WebappMessage message;
  if (WEBAPP_json_parse(text.data(), text.size(), message) != WebappJsonResult::kOk) return std::string();
  return WEBAPP_json_get(message, key);
}

// Returns sent unchanged unless a member is named "passwd" or "password". Otherwise it rebuilds
// the message with those values as "****", leaving empty ones empty, and every value comes back
// quoted, numbers included.
std::string WEBAPP_json_trace_text(const WebappMessage& message, const std::string& sent) {
  const auto secret = [](const std::string& key) { return key == "passwd" || key == "password"; };
  bool any = false;
  for (const auto& m : message.members) any = any || secret(m.first);
  if (!any) return sent;
  std::string members;
  for (const auto& m : message.members) {
    WEBAPP_json_add(members, m.first.c_str(), secret(m.first) && !m.second.empty() ? "****" : m.second);
  }
  return WEBAPP_json_finish(members);
}

const char* WEBAPP_json_error_text(WebappJsonResult result) {
  switch (result) {
    case WebappJsonResult::kOk:
      return "ok";
    case WebappJsonResult::kNotObject:
      return "not a JSON object";
    case WebappJsonResult::kBadKey:
      return "bad member name";
    case WebappJsonResult::kBadValue:
      return "value is not a text";
    case WebappJsonResult::kBadString:
      return "bad text escape";
    case WebappJsonResult::kTrailing:
      return "data after the object";
  }
  return "unknown";
}

// strtod ignores trailing text, so "12abc" gives 12 and "abc" gives 0. Only NaN or infinity fail,
// and they leave out unchanged.
bool WEBAPP_value_to_double(const std::string& text, double& out) {
  const double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

// Clamps strtol's result to int, so "99999999999" gives INT_MAX and text without digits gives 0.
int WEBAPP_value_to_int(const std::string& text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
