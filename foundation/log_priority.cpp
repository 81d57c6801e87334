// The priority of a log format by its words, and the test whether a
// standard stream is the journal; see log_priority.h.
#include "foundation/log_priority.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

// Words and phrases, lower case. A phrase matches whole words only: "no"
// matches "no answer" but not "node" or "now".
constexpr const char* kErrorWords[] = {
    "error",
    "errors",
    "err",
    "failed",
    "fails",
    "failure",
    "cannot",
    "can't",
    "could not",
    "lost",
    "impossible",
    "out of memory",
    "no memory",
    "not enough",
    "not written",
    "not saved",
    "not stored",
    "not sent",
    "not started",
    "not open",
    "not readable",
    "no thread",
    "no reader thread",
    "has not returned",
};
constexpr const char* kWarningWords[] = {
    "warning", "warn",     "ignored", "refused",    "refuses",    "dropped",  "invalid",  "illegal",     "wrong",
    "unknown", "bad",      "too",     "overflow",   "full",       "timeout",  "time-out", "timed out",   "missing",
    "surplus", "rejected", "denied",  "unexpected", "incomplete", "empty",    "not",      "no",          "nobody",
    "without", "aborted",  "cut",     "still",      "leaves",     "left out", "lacks",    "larger than", "out of range",
};

// Formats are short; a longer one is read to this length.
constexpr std::size_t kReadChars = 512;

bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' || c == '-';
}

// The length of the conversion that begins at fmt[0] == '%' ("%s", "%-12.*s",
// "%llu", "%%"); what cannot be one counts as the '%' alone.
std::size_t conversion_length(const char* fmt) {
  std::size_t i = 1;
  while (fmt[i] != '\0' && std::strchr("-+ #0'", fmt[i]) != nullptr) ++i;
  while ((fmt[i] >= '0' && fmt[i] <= '9') || fmt[i] == '*') ++i;
  if (fmt[i] == '.') {
    ++i;
    while ((fmt[i] >= '0' && fmt[i] <= '9') || fmt[i] == '*') ++i;
  }
  while (fmt[i] != '\0' && std::strchr("hlLqjzt", fmt[i]) != nullptr) ++i;
  if (fmt[i] != '\0' && std::strchr("diouxXeEfFgGaAcspn%", fmt[i]) != nullptr) return i + 1;
  return 1;
}

// The format's own words in lower case, each with one blank before and
// after, its conversions left out: "%s error bind to port: %d (%s)\n" gives
// " error bind to port ".
std::size_t normalise(const char* fmt, char* out, std::size_t cap) {
  std::size_t n = 0;
  out[n++] = ' ';
  for (std::size_t i = 0; fmt[i] != '\0' && i < kReadChars && n + 2 < cap;) {
    const auto c = static_cast<unsigned char>(fmt[i]);
    if (c == '%') {
      if (out[n - 1] != ' ') out[n++] = ' ';
      i += conversion_length(fmt + i);
      continue;
    }
    if (word_char(c)) {
      out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (out[n - 1] != ' ') {
      out[n++] = ' ';
    }
    ++i;
  }
  if (out[n - 1] != ' ') out[n++] = ' ';
  out[n] = '\0';
  return n;
}

template <std::size_t N>
bool says_any(const char* words, const char* const (&table)[N]) {
  char phrase[32];
  for (const char* w : table) {
    const std::size_t len = std::strlen(w);
    phrase[0] = ' ';
    std::memcpy(phrase + 1, w, len);
    phrase[len + 1] = ' ';
    phrase[len + 2] = '\0';
    if (std::strstr(words, phrase) != nullptr) return true;
  }
  return false;
}

}  // namespace

LogPriority log_priority_of_format(const char* fmt) {
  if (fmt == nullptr) return LogPriority::kInfo;
  if ((fmt[0] == '<' || fmt[0] == '-') && fmt[1] == (fmt[0] == '<' ? '-' : '>')) return LogPriority::kInfo;
  if (std::strstr(fmt, "DEBUG") != nullptr) return LogPriority::kInfo;
  char words[kReadChars + 3];
  normalise(fmt, words, sizeof words);
  if (says_any(words, kErrorWords)) return LogPriority::kError;
  if (says_any(words, kWarningWords)) return LogPriority::kWarning;
  return LogPriority::kInfo;
}

bool journal_stream_matches(const char* journal_stream, int fd) {
  if (journal_stream == nullptr || journal_stream[0] < '0' || journal_stream[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long dev = std::strtoull(journal_stream, &end, 10);
  if (errno != 0 || *end != ':' || end[1] < '0' || end[1] > '9') return false;
  const unsigned long long ino = std::strtoull(end + 1, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace qv
