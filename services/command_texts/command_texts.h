// What the server commands and the Sonos players share: the edge test of an
// entry, the texts built from configured templates and the one send of a
// text to a "host:port" destination.
//
// A configured text is never used as a printf format: the value goes into
// the first placeholder by our own substitution, and every other "%" stays
// as it is, so no text from a configuration file can make a formatter read
// an argument that is not there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Trigger modes of an entry (`m_flanke`).
inline constexpr int32_t kFlankeRising = 0;   // 0 -> non-zero
inline constexpr int32_t kFlankeFalling = 1;  // non-zero -> 0
inline constexpr int32_t kFlankeChange = 2;   // any change
inline constexpr int32_t kFlankeEvery = 3;    // every write

// Whether an entry fires on a new value. Mode 3 fires only for a write;
// any other mode value never fires.
bool edge_fires(int32_t flanke, double last_value, double new_value, bool is_write);

// Every two-character sequence `from` (e.g. backslash + n) becomes `to`.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);
// Backslash + n becomes a line feed, then backslash + r a carriage return.
std::string unescape_line_breaks(const std::string& text);

// Replaces the first `token` of text by `replacement`; false (text
// unchanged) when there is none.
bool substitute_first(std::string& text, const char* token, const std::string& replacement);

// A value as "%d" shows it: truncated toward zero, clamped to the int range
// (NaN gives 0).
std::string format_int_value(double value);
// A value as "%f" shows it (six decimals), however large: 1e300 gives its
// 301 digits, not an overrun.
std::string format_fixed_value(double value);

// The value into a command text: when the text (up to its first zero byte)
// holds "%d", its first "%d" gets the value as an int; else its first "%f"
// the value with six decimals. After a substitution the text ends at its
// first zero byte; without one it is left whole. True when it substituted.
bool substitute_value(std::string& text, double value);

// "host:port" split at the first colon; false when either part is missing
// or the port is not a number from 1 to 65535.
bool split_host_port(const std::string& text, std::string& host, int& port);

// How a module sends its texts, and the words of its log lines.
struct TextSend {
  const char* tag;             // the module's tag, "SVR_CMD::"
  const char* tcp_send_error;  // the line after a failed TCP send, without tag and "\n"
  int connect_timeout_ms;      // a TCP peer that does not answer holds the worker this long
  int reply_wait_ms;           // 0: no reply is waited for
  bool shutdown;               // shut the socket down in both directions before it is closed
};

// A connect is bounded by a few seconds: the system's own time-out of about
// two minutes would let the worker's queue overflow.
inline constexpr int kTextConnectTimeoutMs = 3000;

// Sends text to "host:port" over TCP (udp false) or as one UDP datagram,
// resolving the host through the system resolver and taking its text as a
// dotted address when that has none. Every step logs the module's own line
// with `how.tag` (the caller's lines, so it logs itself). `stop` cuts a
// connect short. True when the whole text went out.
bool send_text(const TextSend& how, const std::string& ip_port, const std::string& text, bool udp,
               const std::atomic<bool>* stop = nullptr);
