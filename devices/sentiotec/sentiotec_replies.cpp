// Queries, commands and replies of the sauna controllers; see
// sentiotec_replies.h.
#include "devices/sentiotec/sentiotec_replies.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devices/common/text_fields.h"
#include "foundation/release.h"
#include "foundation/saturate.h"

namespace {

// The unit of "get dryprog" (entry 45 of kItems); when its step fails, sauna_next_cursor can jump
// past unit 46.
constexpr int kDryProgUnit = 45;
// sauna_next_cursor sends cursor 27 straight here, so units 28 .. 44, which have no query, are
// never stepped one by one.
constexpr int kConfigEnd = 45;  // the cursor after the configuration
// Status and info texts are cut to this many characters each before they go into a unit's value.
constexpr std::size_t kTextChars = 13;

using K = SaunaKind;

// Indexed by unit, 48 entries: query, how the reply is read, write format. Units 23 and 25 repeat
// the queries and commands of 16 and 18 as kTimerSplit; 24 and 26 have no query and share their
// pair's command. Unit 0 and units 28 .. 44 are empty.
constexpr SaunaItem kItems[kSaunaUnits] = {
    {nullptr, K::kNone, nullptr},
    {"get sauna\r\n", K::kOnOff, "set sauna %s\r\n"},
    {"get sauna val\r\n", K::kNumber, "set sauna val %.0f\r\n"},
    {"get steam\r\n", K::kOnOff, "set steam %s\r\n"},
    {"get steam val\r\n", K::kNumber, "set steam val %.0f\r\n"},
    {"get light\r\n", K::kOnOff, "set light %s\r\n"},
    {"get light val\r\n", K::kNumber, "set light val %.0f\r\n"},
    {"get fan\r\n", K::kOnOff, "set fan %s\r\n"},
    {"get fan val\r\n", K::kNumber, "set fan val %.0f\r\n"},
    {"get i-switch\r\n", K::kOnOff, "set i-switch %s\r\n"},
    {"get i-switch val\r\n", K::kNumber, "set i-switch val %.0f\r\n"},
    {"get temp-bench val\r\n", K::kNumber, nullptr},
    {"get temp-heater val\r\n", K::kNumber, nullptr},
    {"get temp-foil val\r\n", K::kNumber, nullptr},
    {"get humidity val\r\n", K::kNumber, nullptr},
    {"get timer\r\n", K::kOnOff, "set timer %s\r\n"},
    {"get timer val\r\n", K::kNumber, "set timer val %.0f\r\n"},
    {"get heattimer\r\n", K::kOnOff, "set heattimer %s\r\n"},
    {"get heattimer val\r\n", K::kNumber, "set heattimer val %.0f\r\n"},
    {"get user-prog\r\n", K::kOnOff, "set user-prog %s\r\n"},
    {"get user-prog val\r\n", K::kNumber, "set user-prog val %.0f\r\n"},
    {"get info\r\n", K::kInfo, nullptr},
    {"get status\r\n", K::kStatus, nullptr},
    {"get timer val\r\n", K::kTimerSplit, "set timer val %.0f\r\n"},
    {nullptr, K::kPairSecond, "set timer val %.0f\r\n"},
    {"get heattimer val\r\n", K::kTimerSplit, "set heattimer val %.0f\r\n"},
    {nullptr, K::kPairSecond, "set heattimer val %.0f\r\n"},
    {"get config\r\n", K::kConfig, nullptr},
    {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr},
    {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr},
    {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr},
    {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr},
    {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr},
    {nullptr, K::kNone, nullptr}, {nullptr, K::kNone, nullptr},
    {"get dryprog\r\n", K::kOnOff, "set dryprog %s\r\n"},
    {"get i-switch-mode\r\n", K::kMode, nullptr},
    {"get i-switch-temp val\r\n", K::kNumber, "set i-switch-temp val %.0f\r\n"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whatever follows the first `c` of text; empty when there is none.
std::string_view after(std::string_view text, char c) {
  const std::size_t at = text.find(c);
  // at + 1 is at most size(), so substr never throws; a `c` at the very end also gives an empty
  // view.
  return at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
}

// The text up to its first `c` (all of it when there is none).
std::string_view before(std::string_view text, char c) { return text.substr(0, text.find(c)); }

// Drops the first word and its blank; a text without a blank stays whole.
std::string_view drop_word(std::string_view text) {
  const std::size_t at = text.find(' ');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// substr(0, n) keeps the whole text when n lies past its end.
std::string_view cut(std::string_view text, std::size_t n) { return text.substr(0, n); }

}  // namespace

const SaunaItem& sauna_item(int unit) {
  static constexpr SaunaItem kNoItem = {nullptr, K::kNone, nullptr};
  // Any unit outside 0 .. 47 gets the static empty item, so callers may read query and command
  // without their own range check.
  return unit >= 0 && unit < kSaunaUnits ? kItems[unit] : kNoItem;
}

bool sauna_write_command(int unit, double value, double partner, char* out, std::size_t size) {
  // Nothing fits into a zero-size buffer, not even the terminating zero, so out is not touched.
  if (size == 0) return false;
  out[0] = '\0';
  const SaunaItem& item = sauna_item(unit);
  // Read-only units (temperatures, humidity, info, status, configuration) and empty ones have no
  // format; out stays empty.
  if (item.command == nullptr) return false;
  int n;
  if (item.kind == K::kOnOff) {
    n = std::snprintf(out, size, item.command, qv::saturate_cast<int>(value) != 0 ? "on" : "off");
  } else {
    double v = value;
    // Timer pair: unit 23 holds the first part and 24 the second, so unit 23 written with 1 and
    // partner 30 sends "set timer val 90"; the next line gives the same 90 when unit 24 is written
    // with 30 and partner 1.
    if (item.kind == K::kTimerSplit) v = value * 60 + partner;
    if (item.kind == K::kPairSecond) v = partner * 60 + value;
    n = std::snprintf(out, size, item.command, v);
  }
  // snprintf returns the length it wanted; a result of size or more means the command was cut, and
  // no partial command is left in out.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool sauna_reply_known(std::string_view reply) { return !qv::text_contains(reply, "UNKNOWN"); }

bool sauna_reply_usable(std::string_view reply) { return reply.size() >= 2; }

bool sauna_reply_on(std::string_view reply) { return qv::text_contains(reply, " on"); }

double sauna_reply_number(std::string_view reply) {
  // Scans from the end: trailing non-digits are dropped, then the digit run, one dot with the
  // digits before it, and a sign. "val 85\r\n" gives 85; "v1.2.3" gives 2.3, since only the last
  // dot is taken.
  std::size_t end = reply.size();
  while (end > 0 && !is_digit(reply[end - 1])) --end;
  if (end == 0) return 0;
  std::size_t start = end;
  while (start > 0 && is_digit(reply[start - 1])) --start;
  if (start > 0 && reply[start - 1] == '.') {
    --start;
    while (start > 0 && is_digit(reply[start - 1])) --start;
  }
  if (start > 0 && (reply[start - 1] == '-' || reply[start - 1] == '+')) --start;
  return qv::piece_atof(reply.substr(start, end - start));
}

bool sauna_reply_temp_mode(std::string_view reply) {
  return qv::text_contains(reply, qv::kRelease5308 ? "TEMP" : "temp");
}

void sauna_status_value(std::string_view reply, uint8_t (&value)[kEibUnitValueSize]) {
  // Containing "STATUS " means the reply has at least 7 characters, so substr(7) cannot throw; the
  // 7 skipped are those at the reply's start.
  const std::string_view text = qv::text_contains(reply, "STATUS ") ? reply.substr(7) : reply;
  const std::string_view shown = cut(text, kTextChars);
  // Only the text bytes are cleared, yet the loop below rewrites line ends and ";" in every byte
  // of value.
  std::memset(value, 0, kTextChars);
  if (!shown.empty()) std::memcpy(value, shown.data(), shown.size());
  for (uint8_t& b : value)
    if (b == '\n' || b == '\r' || b == ';') b = ' ';
}

void sauna_info_value(std::string_view reply, uint8_t (&value)[kEibUnitValueSize]) {
  // A copy, since the first ";" is erased before the lines are split.
  std::string text(reply);
  const std::size_t semicolon = text.find(';');
  if (semicolon != std::string::npos) text.erase(semicolon, 1);
  const std::string_view lines = after(text, '\r');
  // For "x\rV 1.4 b\rN Room\r": lines is "V 1.4 b\rN Room\r", a is "1.4", b is "Room", and the
  // value becomes "Room(V1.4)".
  const std::string_view a = before(drop_word(before(lines, '\r')), ' ');
  const std::string_view b = drop_word(before(after(lines, '\r'), '\r'));
  std::string shown(cut(b, kTextChars));
  shown += "(V";
  shown += cut(a, kTextChars);
  shown += ")";
  std::memset(value, 0, sizeof value);
  // Clipped to the value's size; a text of sizeof value bytes or more fills it with no terminating
  // zero.
  std::memcpy(value, shown.data(), shown.size() < sizeof value ? shown.size() : sizeof value);
}

void sauna_config_values(std::string_view reply, SaunaConfigValues& out) {
  // Reset first, so a reply without any piece leaves count at 0.
  out.count = 0;
  qv::TextPieces lines(reply, "\r\n");
  std::string_view first, line;
  // The first piece is kept as `first`; values 9 and 10 are read from it, yet each still uses up
  // one following piece.
  if (!lines.Next(first)) return;
  while (out.count < kSaunaConfigLines && lines.Next(line)) {
    const int i = out.count;
    double v;
    if (i == 0 || i >= 11) {
      v = sauna_reply_number(line);
    } else if (i == 2) {
      v = qv::text_contains(line, "norm") ? 0 : 1;
    } else if (i == 9) {
      v = qv::text_contains(first, "sauna") ? 1 : 0;
    } else if (i == 10) {
      v = qv::text_contains(first, "set") ? 1 : 0;
    } else {
      v = sauna_reply_on(line) ? 1 : 0;
    }
    // count grows only here, so values[0 .. count-1] are filled and at most 14 pieces after the
    // first are read.
    out.values[out.count++] = v;
  }
}

int sauna_next_cursor(int cursor, bool step_failed) {
  // A cursor outside 0 .. 47 counts as 0, so the result is 1; cursor 47 gives 48, which the next
  // call turns into 1.
  if (cursor >= kSaunaUnits || cursor < 0) cursor = 0;
  if (cursor == kSaunaConfigFirst) return kConfigEnd;
  // A failed "get dryprog" at 45 jumps to 47, passing over the i-switch mode query at 46, except
  // at release 5.308.
  if (cursor == kDryProgUnit && step_failed && !qv::kRelease5308) return kDryProgUnit + 2;
  return cursor + 1;
}
