// Reading SMTP replies: a pure line splitter and a pure parser of one reply
// line, so that the client and the fuzz target share the exact rules.
//
// A reply is one or more lines "ddd-text" ended by one line "ddd text" (or
// "ddd" alone); every line begins with the same three-digit code. Anything
// that does not begin with three digits, or whose fourth character is
// neither '-' nor ' ', is not a reply line: the client then takes the whole
// reply as unknown instead of guessing a code from arbitrary characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The longest reply line the client takes, line feed included.
inline constexpr std::size_t kSmtpMaxLine = 10239;

enum class SmtpTakeResult {
  kLine,      // a whole line is at the front of the buffer
  kNeedMore,  // no line feed yet, and the line may still grow
  kTooLong,   // more than kSmtpMaxLine bytes without a line feed
};

// Finds the first line of data: its length without the line end ("\r\n" or
// "\n") in line_len, the bytes to drop from the buffer (line end included)
// in used.
SmtpTakeResult smtp_take_line(const uint8_t* data, std::size_t size, std::size_t& line_len, std::size_t& used);

enum class SmtpLineResult {
  kOk,
  kTooShort,      // fewer than three characters
  kNotDigits,     // the first three characters are not all decimal digits
  kBadSeparator,  // the fourth character is neither '-' nor ' '
};

struct SmtpReplyLine {
  int code = 0;       // 100 .. 999 when kOk
  bool last = false;  // false for "ddd-": more lines of the reply follow
};

// Parses one reply line without its line end.
SmtpLineResult parse_smtp_reply_line(const uint8_t* data, std::size_t size, SmtpReplyLine& out);

// Characters of a reply line that an error or the console shows.
inline constexpr std::size_t kSmtpShownReply = 200;

// A reply line as it may be shown: every occurrence of the password and of
// its base64 form replaced by "***" (each search resumes after the text it
// inserted, so a password that "***" contains cannot loop), then control
// characters replaced by '?', then cut to kSmtpShownReply characters with
// "..." after. The masking comes before the cut, so no part of a password
// that straddles the cut shows.
std::string smtp_shown_line(const std::string& line, const std::string& password);
