// Log functions and the program log; see log.h. The functions hold no lock
// while they write: a line goes to standard output in one stdio write and to
// the file in one append-mode write(), so lines of concurrent threads never
// interleave inside a line.
#include "foundation/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/eis_codec.h"
#include "foundation/log_priority.h"

namespace {

std::atomic<LogTraceSink> g_trace_sink{nullptr};
std::atomic<int> g_file_enable{0};
// Standard output (standard error) is the journal: every line there begins
// with its priority.
std::atomic<bool> g_journal{false};
std::atomic<bool> g_journal_stderr{false};

// Rotation when a write takes the log past its size (0: only housekeeping's
// check rotates). One rotation at a time; lines written meanwhile, its own
// among them, never start another.
std::atomic<long long> g_rotate_size{0};
std::atomic<int> g_rotate_copies{0};
std::atomic<bool> g_rotating{false};
// After a rotation that could not rename the log, writes leave it alone for
// a while rather than try again on every line.
constexpr int64_t kRotateRetryMs = 60000;
std::atomic<int64_t> g_rotate_failed_ms{0};

int64_t mono_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The base directory changes only on re-initialisation; readers copy it into
// a stack buffer so the logging path allocates nothing.
std::mutex g_dir_mutex;
std::string g_base_dir;

constexpr std::size_t kPathSize = 4096;

bool program_log_path(char (&path)[kPathSize]) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  const int n = std::snprintf(path, sizeof path, "%s%s", g_base_dir.c_str(), kLogFileName);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path;
}

struct Stamp {
  struct tm tm;
  int ms;
};

// Time-of-day stamps come from the wall clock in local time.
Stamp now_stamp() {
  Stamp s{};
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &s.tm);
  s.ms = static_cast<int>(ts.tv_nsec / 1000000);
  return s;
}

int rotate_now(long long size_limit, int max_copies);

// One append-mode write per line: the file is opened and closed for every
// line, so rotation can rename it at any time without losing lines. A line
// that takes the log past its size rotates it at once: a flood of lines
// must not fill the disk before housekeeping looks at the size.
void append_to_program_log(const char* text, std::size_t len) {
  char path[kPathSize];
  if (!program_log_path(path)) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, text + done, len - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);

  const long long limit = g_rotate_size.load(std::memory_order_relaxed);
  if (limit <= 0 || end <= limit || g_file_enable.load() == 0 || g_rotating.load()) return;
  const int64_t failed = g_rotate_failed_ms.load(std::memory_order_relaxed);
  if (failed != 0 && mono_ms() - failed < kRotateRetryMs) return;
  rotate_now(limit, g_rotate_copies.load(std::memory_order_relaxed));
}

std::size_t clamp_written(int n, std::size_t size) {
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

// What a client or peer sends ends up in log lines (an address, a command, a
// reply), and a line feed or carriage return in it would start a line that
// looks like one of ours. Every control character but the tab (the trace
// lines' column separator) is written as an escape: "\n", "\r" or "\xHH".
// The line feeds that end the message stay. The result is cut to fit `cap`
// bytes (NUL included) without losing those line feeds.
std::size_t escape_controls(char* dst, std::size_t cap, const char* src, std::size_t len) {
  std::size_t body = len;
  while (body > 0 && src[body - 1] == '\n') --body;
  const std::size_t room = cap - 1;
  const std::size_t trail = std::min(len - body, room);
  const std::size_t body_room = room - trail;
  std::size_t o = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
      if (o + 1 > body_room) break;
      dst[o++] = static_cast<char>(c);
    } else if (c == '\n' || c == '\r') {
      if (o + 2 > body_room) break;
      dst[o++] = '\\';
      dst[o++] = c == '\n' ? 'n' : 'r';
    } else {
      if (o + 4 > body_room) break;
      std::snprintf(dst + o, 5, "\\x%02x", c);
      o += 4;
    }
  }
  for (std::size_t i = 0; i < trail; ++i) dst[o++] = '\n';
  dst[o] = '\0';
  return o;
}

// The time stamp in front of every line, "HH:MM:SS:mmm: ".
constexpr std::size_t kStampSize = 14;

// Line feeds that open a message ("\nusing config: ...") set it apart with
// blank lines: they go out before the time stamp, so what follows them is
// still one stamped line and cannot pass for a line of its own. At most
// three are kept.
constexpr char kBlankLines[] = "\n\n\n";
std::size_t leading_line_feeds(const char* msg) {
  std::size_t n = 0;
  while (msg[n] == '\n') ++n;
  return std::min(n, sizeof kBlankLines - 1);
}

// A message as it goes into a line: its opening line feeds counted apart,
// the rest formatted and escaped.
struct Message {
  std::size_t blank = 0;
  char text[kLogLineSize - kStampSize];
};

__attribute__((format(printf, 2, 0))) void format_message(Message& out, const char* fmt, va_list ap) {
  char msg[kLogMessageSize];
  if (std::vsnprintf(msg, sizeof msg, fmt, ap) < 0) msg[0] = '\0';
  out.blank = leading_line_feeds(msg);
  escape_controls(out.text, sizeof out.text, msg + out.blank, std::strlen(msg + out.blank));
}

// Appends text at *pos within dst (cap bytes with NUL) and pads with blanks
// up to `width` characters; a longer text is kept whole as far as the line
// has room.
void append_column(char* dst, std::size_t cap, std::size_t* pos, const char* text, std::size_t width) {
  std::size_t start = *pos;
  for (const char* p = text; *p != '\0' && *pos + 1 < cap; ++p) dst[(*pos)++] = *p;
  while (*pos - start < width && *pos + 1 < cap) dst[(*pos)++] = ' ';
  dst[*pos] = '\0';
}

}  // namespace

void log_set_base_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_base_dir = dir;
  if (!g_base_dir.empty() && g_base_dir.back() != '/') g_base_dir += '/';
}

std::string log_file_path() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  return g_base_dir + kLogFileName;
}

void log_set_file_enable(int enable) { g_file_enable.store(enable); }
void log_set_rotation(long long size_limit, int max_copies) {
  g_rotate_copies.store(max_copies);
  g_rotate_size.store(size_limit);
  g_rotate_failed_ms.store(0);
}
int log_file_enable() { return g_file_enable.load(); }
void log_set_trace_sink(LogTraceSink sink) { g_trace_sink.store(sink); }

void log_set_journal(bool on) { g_journal.store(on); }
void log_set_journal_stderr(bool on) { g_journal_stderr.store(on); }

namespace {

// One line to standard output, the trace and (switched) the file, with the
// priority its format or its call gave it. A trace of a telegram or of
// bytes is information whatever its value says.
void log_message(const Message& m, qv::LogPriority priority) {
  const Stamp s = now_stamp();
  // The journal's priority goes in front of the line on standard output
  // only, in the same write, so no other thread's line comes between them.
  char out[4 + kLogLineSize];
  std::size_t lead = 0;
  const bool journal = g_journal.load(std::memory_order_relaxed);
  if (journal) lead = static_cast<std::size_t>(std::snprintf(out, sizeof out, "<%d>", static_cast<int>(priority)));
  char* const line = out + lead;
  const int n = std::snprintf(line, kLogLineSize, "%02d:%02d:%02d:%03d: %s", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec,
                              s.ms, m.text);
  const std::size_t len = clamp_written(n, kLogLineSize);

  // Written as data, never as a format: a "%" in the message stays a "%".
  if (journal) {
    // One entry: no blank lines around it, and a line end, so that the
    // next line's priority begins a line of its own (the buffer has room
    // for it: len is below kLogLineSize).
    std::size_t body = len;
    while (body > 0 && line[body - 1] == '\n') --body;
    const char kept = line[body];
    line[body] = '\n';
    std::fwrite(out, 1, lead + body + 1, stdout);
    line[body] = kept;  // the trace and the file take the line as it is
  } else {
    std::fwrite(kBlankLines, 1, m.blank, stdout);
    std::fwrite(out, 1, lead + len, stdout);
  }
  std::fflush(stdout);

  if (LogTraceSink sink = g_trace_sink.load(); sink != nullptr && std::strstr(line, "DEBUG") == nullptr) {
    sink(line);
  }

  if (g_file_enable.load() != 0) {
    char dated[kLogLineSize + 16];
    const int dn = std::snprintf(dated, sizeof dated, "%d/%02d/%02d \t%s", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                 s.tm.tm_mday, line);
    append_to_program_log(dated, clamp_written(dn, sizeof dated));
  }
}

// A trace line of our own making, through the log.
void log_trace_line(const char* text) {
  Message m;
  m.blank = leading_line_feeds(text);
  escape_controls(m.text, sizeof m.text, text + m.blank, std::strlen(text + m.blank));
  log_message(m, qv::LogPriority::kInfo);
}

}  // namespace

void log_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The format's words are read only where the priority is written.
  const bool journal = g_journal.load(std::memory_order_relaxed);
  log_vprintf_at(journal ? qv::log_priority_of_format(fmt) : qv::LogPriority::kInfo, fmt, ap);
  va_end(ap);
}

void log_printf_at(qv::LogPriority priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf_at(priority, fmt, ap);
  va_end(ap);
}

void log_vprintf_at(qv::LogPriority priority, const char* fmt, va_list ap) {
  Message m;
  format_message(m, fmt, ap);
  log_message(m, priority);
}

void log_direct(std::FILE* stream, qv::LogPriority priority, const char* fmt, ...) {
  char text[kLogMessageSize];
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  va_end(ap);
  const bool journal = stream == stdout   ? g_journal.load(std::memory_order_relaxed)
                       : stream == stderr ? g_journal_stderr.load(std::memory_order_relaxed)
                                          : false;
  if (!journal) {
    std::fputs(text, stream);
    std::fflush(stream);
    return;
  }
  // Each line with its priority, the whole text in one write.
  char out[kLogMessageSize + 4 * 64];
  std::size_t o = 0;
  const char* p = text;
  while (*p != '\0' && o + 5 < sizeof out) {
    const char* end = std::strchr(p, '\n');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) + 1 : std::strlen(p);
    const int lead = std::snprintf(out + o, sizeof out - o, "<%d>", static_cast<int>(priority));
    o += static_cast<std::size_t>(lead);
    const std::size_t room = std::min(n, sizeof out - 1 - o);
    std::memcpy(out + o, p, room);
    o += room;
    p += n;
  }
  std::fwrite(out, 1, o, stream);
  std::fflush(stream);
}

void log_to_file(const char* fmt, ...) {
  Message m;
  va_list ap;
  va_start(ap, fmt);
  format_message(m, fmt, ap);
  va_end(ap);

  const Stamp s = now_stamp();
  char dated[kLogLineSize + 32];
  const int n = std::snprintf(dated, sizeof dated, "%d/%02d/%02d %02d:%02d:%02d\t%s", s.tm.tm_year + 1900,
                              s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, m.text);
  append_to_program_log(dated, clamp_written(n, sizeof dated));
}

char* format_hex_line(char* dst, std::size_t dst_size, const char* prefix, const uint8_t* data, unsigned count) {
  if (dst == nullptr || dst_size == 0) return dst;
  dst[0] = '\0';
  if (dst_size < 2) return dst;
  // One byte stays reserved for the closing "\n".
  const std::size_t cap = dst_size - 1;
  std::size_t pos = 0;
  append_column(dst, cap, &pos, prefix != nullptr ? prefix : "", 0);
  append_column(dst, cap, &pos, "HEX: ", 0);
  if (data != nullptr) {
    for (unsigned i = 0; i < count && pos + 3 < cap; ++i) {
      std::snprintf(dst + pos, 4, " %02x", static_cast<unsigned>(data[i]));
      pos += 3;
    }
  }
  dst[pos++] = '\n';
  dst[pos] = '\0';
  return dst;
}

void log_hex_line(const char* prefix, const void* data, unsigned count) {
  char line[kLogHexLineSize] = {};
  format_hex_line(line, sizeof line, prefix, static_cast<const uint8_t*>(data), count);
  log_trace_line(line);
}

char* from_id_text(char* dst, std::size_t dst_size, uint8_t id) {
  if (dst == nullptr || dst_size == 0) return dst;
  if (const char* name = from_id_name(id); name != nullptr) {
    std::snprintf(dst, dst_size, "%s\t", name);
  } else {
    std::snprintf(dst, dst_size, "FROM_UNKNOWN: %u\t", static_cast<unsigned>(id));
  }
  return dst;
}

char* format_tgm_line(char* dst, std::size_t dst_size, const char* prefix, const TelegramRecord& tgm,
                      const sockaddr_in* peer) {
  if (dst == nullptr || dst_size == 0) return dst;
  dst[0] = '\0';
  if (dst_size < 2) return dst;
  const std::size_t cap = dst_size - 1;  // room for the closing "\n"
  std::size_t pos = 0;
  char work[256];

  append_column(dst, cap, &pos, prefix != nullptr ? prefix : "", 12);

  std::snprintf(work, sizeof work, "%u.%u.%u->%u/%u/%u", tgm.src_addr[0], tgm.src_addr[1], tgm.src_addr[2],
                tgm.dst_addr[0], tgm.dst_addr[1], tgm.dst_addr[2]);
  append_column(dst, cap, &pos, work, 20);

  const bool text = tgm.eis_typ == EIS_TEXT;
  if (tgm.eis_typ == EIS_NONE) {
    append_column(dst, cap, &pos, "NO_EIS", 10);
  } else {
    if (text) {
      // Control characters from a peer would break the one-line-per-record
      // log; they are shown as '.'.
      std::size_t i = 0;
      for (; i < kTelegramDataSize && tgm.data[i] != 0; ++i) {
        const uint8_t c = tgm.data[i];
        work[i] = (c < 0x20 || c == 0x7f) ? '.' : static_cast<char>(c);
      }
      work[i] = '\0';
    } else {
      // Decoded from a copy: the const form leaves the routed record alone.
      const double value = eis_decode(tgm.eis_typ, tgm.data, 0);
      std::snprintf(work, sizeof work, "%.1f", value);
    }
    append_column(dst, cap, &pos, work, 9);
    append_column(dst, cap, &pos, " ", 0);
  }

  if (!text) {
    // A peer's `len` can claim more than the record holds; never read beyond it.
    const std::size_t n = telegram_value_size(tgm);
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w += std::snprintf(work + w, sizeof work - w, "%02X", tgm.data[i]);
    work[w] = '\0';
    append_column(dst, cap, &pos, work, 10);
    append_column(dst, cap, &pos, " ", 0);
  }

  switch (tgm.cmd) {
    case CMD_READ: append_column(dst, cap, &pos, "CMD_READ    \t", 0); break;
    case CMD_RESPONSE: append_column(dst, cap, &pos, "CMD_RESPONSE\t", 0); break;
    case CMD_WRITE: append_column(dst, cap, &pos, "CMD_WRITE   \t", 0); break;
    case CMD_CSYS_ACK: append_column(dst, cap, &pos, "CMD_CSYS_ACK\t", 0); break;
    default:
      std::snprintf(work, sizeof work, "CMD_UNKNOWN: %u\t", static_cast<unsigned>(tgm.cmd));
      append_column(dst, cap, &pos, work, 0);
      break;
  }

  from_id_text(work, sizeof work, tgm.from);
  append_column(dst, cap, &pos, work, 12);

  if (peer != nullptr) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
    std::snprintf(work, sizeof work, "%s:%u", ip, static_cast<unsigned>(ntohs(peer->sin_port)));
    append_column(dst, cap, &pos, work, 0);
  }

  dst[pos++] = '\n';
  dst[pos] = '\0';
  return dst;
}

void log_tgm(const char* prefix, const TelegramRecord& tgm, const sockaddr_in* peer) {
  char line[kLogTgmLineSize];
  format_tgm_line(line, sizeof line, prefix, tgm, peer);
  log_trace_line(line);
}

namespace {

int rotate_now(long long size_limit, int max_copies) {
  bool idle = false;
  if (!g_rotating.compare_exchange_strong(idle, true)) return 0;  // another thread rotates it
  char path[kPathSize];
  struct stat st {};
  if (!program_log_path(path) || ::stat(path, &st) != 0 || static_cast<long long>(st.st_size) <= size_limit) {
    g_rotating = false;
    return 0;
  }

  log_printf("SVR::LOGROTATE START\n");
  const int m = max_copies < 0 ? 0 : max_copies;
  char from[kPathSize + 16];
  char to[kPathSize + 16];
  std::snprintf(to, sizeof to, "%s.%d", path, m);
  ::remove(to);
  // A copy that is not there makes its rename fail, which is harmless.
  for (int k = m; k >= 1; --k) {
    std::snprintf(from, sizeof from, "%s.%d", path, k - 1);
    std::snprintf(to, sizeof to, "%s.%d", path, k);
    ::rename(from, to);
  }
  std::snprintf(to, sizeof to, "%s.0", path);
  const bool renamed = ::rename(path, to) == 0;
  g_rotate_failed_ms.store(renamed ? 0 : mono_ms());
  log_printf("SVR::LOGROTATE FINISHED\n");
  g_rotating = false;
  return renamed ? 1 : 0;
}

}  // namespace

int log_rotate(long long size_limit, int max_copies) { return rotate_now(size_limit, max_copies); }
