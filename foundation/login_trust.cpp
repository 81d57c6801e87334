// The trusted addresses' state file; see login_trust.h.
#include "foundation/login_trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/atomic_file.h"
#include "foundation/log.h"

namespace {

// Written at the head of every file; parse_login_trust skips lines that start with '#', so it
// never reads back as an address.
constexpr char kTrustHeader[] = "# addresses that proved a target, oldest first\n";

// What stands where a regular file was looked for.
const char* file_kind(mode_t mode) {
  // Only called once the path is found not to be a regular file, to name what stands there in the
  // load message.
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

// Bytes below 0x20 and DEL count, so a name holding '\n' or '\r' can neither be written nor read
// back as more than one line; the cast keeps bytes from 0x80 up out of the test where char is
// signed.
bool has_control(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// One line without its end: an address, one blank, a name.
bool parse_trust_line(const std::string& line, CTargetBudget::Trusted& out) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos || blank == 0 || blank > 15) return false;
  const std::string dotted = line.substr(0, blank);
  in_addr addr{};
  // inet_pton gives 1 only for a full dotted quad; s_addr stays in network byte order, as
  // inet_ntop in login_trust_text expects, so a source written and read back keeps the same value.
  if (::inet_pton(AF_INET, dotted.c_str(), &addr) != 1) return false;
  std::string name = line.substr(blank + 1);
  // The writer's bounds again: a name longer than kMaxTargetSize is refused here, not cut.
  if (name.empty() || name.size() > CTargetBudget::kMaxTargetSize || has_control(name)) return false;
  out.source = addr.s_addr;
  out.target = std::move(name);
  return true;
}

}  // namespace

// Entries that could not be read back are left out rather than written; the rest keep their order,
// oldest proof first.
std::string login_trust_text(const std::vector<CTargetBudget::Trusted>& trusted) {
  std::string text = kTrustHeader;
  for (const CTargetBudget::Trusted& t : trusted) {
    if (t.target.empty() || t.target.size() > CTargetBudget::kMaxTargetSize || has_control(t.target)) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = t.source;
    if (::inet_ntop(AF_INET, &addr, dotted, sizeof dotted) == nullptr) continue;
    text += dotted;
    text += ' ';
    text += t.target;
    text += '\n';
  }
  return text;
}

// Every line that is neither empty nor a comment counts: kept, or added to `skipped`. With limit
// 1024 and 1030 good lines, 1024 are kept and skipped is 6.
std::vector<CTargetBudget::Trusted> parse_login_trust(const char* data, std::size_t size, std::size_t limit,
                                                      std::size_t& skipped) {
  std::vector<CTargetBudget::Trusted> out;
  skipped = 0;
  std::size_t at = 0;
  while (at < size) {
    const void* end = std::memchr(data + at, '\n', size - at);
    const std::size_t stop = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - data) : size;
    std::string line(data + at, stop - at);
    // With no newline at the end, this passes `size` and the loop stops after the last line.
    at = stop + 1;
    // A '\r' before the '\n' is dropped, so a file with CRLF endings parses alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    CTargetBudget::Trusted t;
    if (out.size() >= limit || !parse_trust_line(line, t)) {
      ++skipped;
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Loads at most once: a later call only sets the path. An empty path loads nothing and leaves
// later saves with nothing to do.
CLoginTrustFile::Loaded CLoginTrustFile::Load(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  Loaded loaded;
  m_path = path;
  if (m_loaded || path.empty()) return loaded;
  m_loaded = true;
  // Only a regular file is read, and opened without blocking: a FIFO or a
  // device in its place must not hold up the start, nor be opened at all.
  struct stat st {};
  // A missing file is no error: `found` stays false and Load_Text says nothing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      loaded.found = true;
      loaded.error = errno;
    }
    return loaded;
  }
  loaded.found = true;
  int fd = -1;
  if (S_ISREG(st.st_mode)) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // fstat on the opened descriptor checks again what was opened, since the path may have changed
    // since the stat.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      loaded.error = errno;
      if (fd >= 0) ::close(fd);
      return loaded;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    // Left as it is: nothing read from it is written over it.
    loaded.not_regular = file_kind(st.st_mode);
    if (fd >= 0) ::close(fd);
    return loaded;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    // Once the text passes kMaxBytes no more is read: a file of exactly kMaxBytes reads to its end
    // and is not too large.
    const ssize_t n = text.size() <= kMaxBytes ? ::read(fd, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) loaded.error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxBytes) {
    loaded.too_large = true;
    // The cut can end inside a line; that part is parsed like any other line.
    text.resize(kMaxBytes);
  }
  const std::vector<CTargetBudget::Trusted> kept =
      parse_login_trust(text.data(), text.size(), CTargetBudget::kMaxTrusted, loaded.skipped);
  // In file order, so the last line is the newest proof; Trust is not a change, so the counts
  // below match what was read.
  for (const CTargetBudget::Trusted& t : kept) m_throttle.Trust(t.source, t.target);
  loaded.trusted = kept.size();
  m_saved_changes = m_throttle.Trust_Changes();
  m_saved_moves = m_throttle.Trust_Moves();
  // Lines that are no address, and what lies beyond the largest file, go
  // at the next write. A file that could not be read is left as it is
  // until there is something new to write: a passing error at the start
  // must not cost the addresses it holds.
  m_dirty = loaded.skipped > 0 || loaded.too_large;
  return loaded;
}

CLoginTrustFile::Saved CLoginTrustFile::Save_If_Due(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_path.empty()) return Saved::kNothing;
  const bool changed = m_dirty || m_throttle.Trust_Changes() != m_saved_changes;
  const bool moved = m_throttle.Trust_Moves() != m_saved_moves;
  if (!changed && !moved) return Saved::kNothing;
  // Before the first write there is no interval to wait; a change waits kSaveMs, a move alone
  // kMoveSaveMs.
  if (m_written && now_ms - m_saved_ms < (changed ? kSaveMs : kMoveSaveMs)) return Saved::kNothing;
  return Write_Locked(now_ms);
}

CLoginTrustFile::Saved CLoginTrustFile::Save(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_path.empty()) return Saved::kNothing;
  // Unlike Save_If_Due, no interval is kept.
  if (!m_dirty && m_throttle.Trust_Changes() == m_saved_changes && m_throttle.Trust_Moves() == m_saved_moves)
    return Saved::kNothing;
  return Write_Locked(now_ms);
}

CLoginTrustFile::Saved CLoginTrustFile::Write_Locked(int64_t now_ms) {
  // The counts first: a change while the file is written is written next.
  const uint64_t changes = m_throttle.Trust_Changes();
  const uint64_t moves = m_throttle.Trust_Moves();
  const std::string text = login_trust_text(m_throttle.Trusted_Sources());
  m_written = true;
  // Set before the write, so a failed write is tried again only after the interval.
  m_saved_ms = now_ms;
  // A failure that leaves errno unset is reported as EIO.
  errno = 0;
  if (!qv::atomic_write_file(m_path, text, 0600)) {
    m_error = errno != 0 ? errno : EIO;
    const bool first = !m_failing;
    m_failing = true;
    // kFailed only for the first of a run of failures, which Save_And_Say logs; the rest,
    // kFailedAgain, stay quiet until a write succeeds.
    return first ? Saved::kFailed : Saved::kFailedAgain;
  }
  m_failing = false;
  // Cleared only on success: after a failure the dirty flag and old counts keep the next call
  // writing.
  m_dirty = false;
  m_saved_changes = changes;
  m_saved_moves = moves;
  return Saved::kWritten;
}

std::string CLoginTrustFile::Load_Text(const Loaded& loaded) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!loaded.found) return std::string();
  if (loaded.not_regular != nullptr)
    return "no trusted addresses read: " + m_path + " is " + loaded.not_regular + ", not a regular file\n";
  std::string text = std::to_string(loaded.trusted) + " trusted addresses read from " + m_path;
  if (loaded.error != 0) text += std::string(", the rest unread (") + std::strerror(loaded.error) + ")";
  if (loaded.too_large) text += ", the first " + std::to_string(kMaxBytes) + " bytes only";
  if (loaded.skipped > 0)
    text += ", " + std::to_string(loaded.skipped) + " lines that are no address and target left out";
  return text + "\n";
}

std::string CLoginTrustFile::Failure_Text() {
  std::lock_guard<std::mutex> lock(m_lock);
  return "trusted addresses not written to " + m_path + " (" + std::strerror(m_error) +
         "): a restart forgets the newest\n";
}

// An empty base_dir gives an empty path, so nothing is loaded and no save ever writes.
CLoginTrustFile::Loaded CLoginTrustFile::Load_From(const std::string& base_dir, const char* file_name,
                                                   const char* tag) {
  const Loaded loaded = Load(base_dir.empty() ? std::string() : base_dir + file_name);
  const std::string said = Load_Text(loaded);
  if (!said.empty())
    log_printf_at(loaded.Partial() ? qv::LogPriority::kWarning : qv::LogPriority::kInfo, "%s::%s", tag, said.c_str());
  return loaded;
}

CLoginTrustFile::Saved CLoginTrustFile::Save_And_Say(int64_t now_ms, bool due_only, const char* tag) {
  // due_only keeps the intervals of Save_If_Due; otherwise any pending change is written now.
  const Saved saved = due_only ? Save_If_Due(now_ms) : Save(now_ms);
  if (saved == Saved::kFailed) log_printf_at(qv::LogPriority::kError, "%s::%s", tag, Failure_Text().c_str());
  return saved;
}
