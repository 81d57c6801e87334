// In-memory INI file (see inifile.h).

#include "foundation/inifile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/atomic_file.h"
#include "foundation/c_number.h"
#include "foundation/drop_log.h"
#include "foundation/log.h"
#include "foundation/saturate.h"

namespace {

// Sections with more keys than this get a hash index on first lookup; small
// sections stay plain lists so that thousands of them cost little memory.
constexpr std::size_t kIndexThreshold = 16;

// A typed get converts at most this many characters of the value.
constexpr std::size_t kTypedValueMax = 2047;

// A null text gives an empty string. CR and LF become blanks so that Text() writes the pair on one
// line and a later load reads it back as the same pair: "a\r\nb" becomes "a  b".
std::string sanitize_line_text(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// Cuts the value to kTypedValueMax characters, so every conversion and text check of a typed get
// works on at most 2047 characters.
std::string typed_text(const char* value) {
  std::string s(value);
  if (s.size() > kTypedValueMax) s.resize(kTypedValueMax);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- Section

long CMyIniFileMem::Section::FindIndex(std::string_view key) const {
  // Two ways of finding a key, and both give the first index of the key, or -1. Above
  // kIndexThreshold keys, a hash index is built on demand and then used. At kIndexThreshold keys
  // or fewer, the keys are scanned in order.
  if (m_keys.size() > kIndexThreshold) {
    // The index is rebuilt on the first lookup, and again after an Add has reallocated m_keys.
    if (!m_indexed) {
      m_index.clear();
      m_index.reserve(m_keys.size() * 2);
      // emplace never overwrites an entry, so a repeated key keeps the index of its first
      // occurrence, just as the linear scan finds it.
      for (std::size_t i = 0; i < m_keys.size(); ++i) m_index.emplace(m_keys[i], i);
      m_indexed = true;
    }
    const auto it = m_index.find(key);
    return it == m_index.end() ? -1 : static_cast<long>(it->second);
  }
  for (std::size_t i = 0; i < m_keys.size(); ++i) {
    if (m_keys[i] == key) return static_cast<long>(i);
  }
  return -1;
}

void CMyIniFileMem::Section::Add(const std::string& key, const std::string& value, uint32_t line) {
  // This must be checked before push_back. When size equals capacity, the push reallocates m_keys
  // and moves its strings, and the index's string_views may then point into freed storage.
  const bool moves = m_keys.size() == m_keys.capacity();
  m_keys.push_back(key);
  m_values.push_back(value);
  // The reported bit is masked off, so each pair starts out reportable once.
  m_lines.push_back(line & ~kReported);
  if (!m_indexed) return;
  if (moves) {
    m_indexed = false;  // rebuilt at the next lookup
  } else {
    m_index.emplace(m_keys.back(), m_keys.size() - 1);  // keeps an earlier key
  }
}

// A missing key is appended with the default. The returned reference is that new element, and it
// stays valid only until the section's vectors change again.
const std::string& CMyIniFileMem::Section::GetValue(const char* key, const char* def) {
  const long i = FindIndex(key ? key : "");
  if (i >= 0) return m_values[static_cast<std::size_t>(i)];
  m_scratch = def ? def : "";
  Add(key ? key : "", m_scratch);
  return m_values.back();
}

// Only the first match changes; later duplicates keep their values. The pair's file line is kept,
// so a report about it still points at the file.
void CMyIniFileMem::Section::SetValue(const char* key, const char* value) {
  const long i = FindIndex(key ? key : "");
  if (i >= 0) {
    m_values[static_cast<std::size_t>(i)] = value ? value : "";
  } else {
    Add(key ? key : "", value ? value : "");
  }
}

const std::string* CMyIniFileMem::Section::Find(const char* key) const {
  const long i = FindIndex(key ? key : "");
  return i >= 0 ? &m_values[static_cast<std::size_t>(i)] : nullptr;
}

uint32_t CMyIniFileMem::Section::TakeLineToReport(const char* key) {
  const long i = FindIndex(key ? key : "");
  if (i < 0) return 0;
  uint32_t& line = m_lines[static_cast<std::size_t>(i)];
  if (line == 0 || (line & kReported) != 0) return 0;
  line |= kReported;
  return line & ~kReported;
}

// ---------------------------------------------------------------- object

CMyIniFileMem::CMyIniFileMem() = default;

CMyIniFileMem::CMyIniFileMem(const char* dir, const char* subdir, const char* file) {
  Load(dir, subdir, file);
}

CMyIniFileMem::~CMyIniFileMem() {
  // Only a Load sets m_path, so objects filled by Read or by LoadFromBuffer alone never save here.
  // A failed save is logged and otherwise dropped.
  if (!m_path.empty() && m_changed) Save();
}

// m_path, m_read_path, m_changed and m_quiet survive a Clear.
void CMyIniFileMem::Clear() {
  m_section_index.clear();
  m_sections.clear();
  m_line_notes.clear();
  m_skipped_notes = 0;
}

// Sections live behind unique_ptr, so their addresses and names stay put when m_sections grows.
// m_section_index keys are views into those names.
CMyIniFileMem::Section* CMyIniFileMem::AddSection(const std::string& name) {
  m_sections.push_back(std::make_unique<Section>(name));
  Section* s = m_sections.back().get();
  m_section_index.emplace(s->Name(), s);  // keeps the first of a name
  return s;
}

CMyIniFileMem::Section* CMyIniFileMem::FindSection(const char* name) {
  const auto it = m_section_index.find(std::string_view(name ? name : ""));
  return it == m_section_index.end() ? nullptr : it->second;
}

const CMyIniFileMem::Section* CMyIniFileMem::FindSection(const char* name) const {
  const auto it = m_section_index.find(std::string_view(name ? name : ""));
  return it == m_section_index.end() ? nullptr : it->second;
}

// An in-memory reader logs nothing and never fails, so no Failed check is needed here.
void CMyIniFileMem::LoadFromBuffer(const char* data, std::size_t size) {
  Clear();
  CIniReader reader(CIniReader::InMemory{}, data, size);
  take(reader);
}

// The reader only gives pairs after a header has set its m_in_section, so current is never null
// when a pair arrives.
void CMyIniFileMem::take(CIniReader& reader) {
  Section* current = nullptr;
  CIniReader::Entry e;
  while (reader.Next(e)) {
    if (e.header) {
      current = AddSection(std::string(e.key));
    } else {
      current->Add(std::string(e.key), std::string(e.value), e.line);
    }
  }
  // The line notes are copied once reading has ended, so they cover the whole file.
  m_line_notes = reader.LineNotes();
  m_skipped_notes = reader.SkippedLineNotes();
}

// m_path is set even when the read fails, so a later Save writes there.
int CMyIniFileMem::Load(const char* prefix, const char* name) {
  m_path = std::string(prefix ? prefix : "") + (name ? name : "");
  return read_file(m_path);
}

// With an empty m_path, the destructor never saves and an explicit Save fails with ENOENT.
int CMyIniFileMem::Read(const char* path) {
  m_path.clear();
  return read_file(path != nullptr ? path : "");
}

namespace {
// Atomic because any thread that loads a file reads it.
std::atomic<bool> g_quiet_everywhere{false};
}  // namespace

void CMyIniFileMem::SetQuietEverywhere(bool quiet) { g_quiet_everywhere.store(quiet); }
bool CMyIniFileMem::QuietEverywhere() { return g_quiet_everywhere.load(); }

// A missing file also returns 0, with the object empty. Either quiet flag keeps the reader from
// logging ignored lines.
int CMyIniFileMem::read_file(const std::string& path) {
  Clear();
  m_read_path = path;
  CIniReader reader(path, !m_quiet && !QuietEverywhere());
  if (!reader.Opened()) return 0;
  take(reader);
  // A read error, or a file that grew past kMaxFileSize while being read, discards the partial
  // content, so callers see only defaults, never half a file.
  if (reader.Failed()) {
    Clear();
    return 0;
  }
  return 1;
}

int CMyIniFileMem::Load(const char* dir, const char* subdir, const char* file) {
  m_changed = false;
  const std::string prefix = std::string(dir ? dir : "") + (subdir ? subdir : "");
  return Load(prefix.c_str(), file);
}

// For a section [a] with the pair k=v, the output is "[a]\nk=v\n\n". Duplicate sections and keys
// are written in order, so a reload finds the same first ones.
std::string CMyIniFileMem::Text() const {
  std::string out;
  for (const auto& s : m_sections) {
    out += '[';
    out += s->Name();
    out += "]\n";
    for (std::size_t i = 0; i < s->KeyCount(); ++i) {
      out += s->Key(i);
      out += '=';
      out += s->Value(i);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

namespace {
// A state file saved again and again into a directory that is not there.
qv::FileFailureLines& save_failures() {
  static qv::FileFailureLines lines("failed saves");
  return lines;
}
}  // namespace

int CMyIniFileMem::Save() {
  // errno is cleared first so that a failure without an errno shows as EIO rather than a stale
  // error. An empty path shows as ENOENT.
  errno = 0;
  if (m_path.empty() || !qv::atomic_write_file(m_path, Text(), m_file_mode)) {
    const int err = m_path.empty() ? ENOENT : (errno != 0 ? errno : EIO);
    char line[1024];
    std::snprintf(line, sizeof line, QV_LOG_FORMAT("CMyIniFileMem::error save file: %s: %s\n"), m_path.c_str(),
                  std::strerror(err));
    save_failures().Failure(m_path, qv::LogPriority::kError, line);
    return 0;
  }
  save_failures().Worked(m_path);
  // Saved content is on disk: a later destructor must not write it again
  // over a file that someone else has replaced in the meantime.
  m_changed = false;
  return 1;
}

// The value is copied into m_result, so the pointer stays valid even if the section's vectors
// move. The next GetString overwrites it.
const char* CMyIniFileMem::GetString(const char* section, const char* key, const char* def) {
  Section* s = FindSection(section);
  if (s == nullptr) {
    m_result = def ? def : "";
  } else {
    m_result = s->GetValue(key, def);
  }
  return m_result.c_str();
}

void CMyIniFileMem::CopyString(char* dest, std::size_t width, const char* section, const char* key,
                               const char* def) {
  const char* v = GetString(section, key, def);
  // GetString has already run, so even with no destination the missing key is appended. With width
  // 4 and the value "hello", dest gets "hel" and a NUL.
  if (dest == nullptr || width == 0) return;
  std::size_t n = std::strlen(v);
  if (n > width - 1) n = width - 1;
  std::memcpy(dest, v, n);
  dest[n] = '\0';
}

void CMyIniFileMem::SetString(const char* section, const char* key, const char* value) {
  // The changed flag is set before anything else, even when the value ends up the same.
  m_changed = true;
  const std::string sec = sanitize_line_text(section);
  const std::string k = sanitize_line_text(key);
  const std::string v = sanitize_line_text(value);
  Section* s = FindSection(sec.c_str());
  if (s == nullptr) s = AddSection(sec);
  s->SetValue(k.c_str(), v.c_str());
}

int CMyIniFileMem::ToInt(const char* text) { return qv::c_atoi(typed_text(text).c_str()); }

long CMyIniFileMem::ToLong(const char* text) { return qv::c_atol(typed_text(text).c_str()); }

uint32_t CMyIniFileMem::ToULong(const char* text) {
  // Through strtod and saturation: "4294967296" gives 4294967295, and "3.9" gives 3.
  return qv::saturate_cast<uint32_t>(qv::c_strtod(typed_text(text).c_str()));
}

double CMyIniFileMem::ToDouble(const char* text) {
  std::string s = typed_text(text);
  for (char& c : s) {
    // "1,5" reads as 1.5. DoubleTextOk makes the same replacement, so the check and the conversion
    // judge the same text.
    if (c == ',') c = '.';
  }
  return qv::c_strtod(s.c_str());
}

std::string CMyIniFileMem::FormatDouble(double value) { return qv::c_format_double(value); }

bool CMyIniFileMem::ULongTextOk(const char* text) {
  return qv::c_number_text(typed_text(text).c_str(), 0.0, static_cast<double>(UINT32_MAX));
}

bool CMyIniFileMem::DoubleTextOk(const char* text) {
  std::string s = typed_text(text);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  return qv::c_number_text(s.c_str(), -DBL_MAX, DBL_MAX);
}

void CMyIniFileMem::Report_Value(const char* path, Section& section, const char* key, const char* what,
                                 const std::string& taken) {
  // Taking the line marks the pair, so asking again for the same bad value logs nothing.
  Report_Line(path, section.TakeLineToReport(key), key, what, taken);
}

void CMyIniFileMem::Report_Line(const char* path, uint32_t line, const char* key, const char* what,
                                const std::string& taken) {
  if (line == 0 || QuietEverywhere()) return;
  log_printf("CMyIniFileMem::read %s:%u: %s is not %s, %s\n", path ? path : "", static_cast<unsigned>(line),
             key ? key : "", what, taken.empty() ? "value not shown" : (taken + " taken").c_str());
}

void CMyIniFileMem::Report_Note(const char* path, Section& section, const char* key, const std::string& note) {
  const uint32_t line = section.TakeLineToReport(key);
  if (line == 0 || QuietEverywhere()) return;
  log_printf_at(qv::LogPriority::kWarning, "CMyIniFileMem::read %s:%u: %s %s\n", path ? path : "",
                static_cast<unsigned>(line), key ? key : "", note.c_str());
}

void CMyIniFileMem::Report_Note(const char* section, const char* key, const std::string& note) {
  // The object's own quiet flag is checked here. The static form then checks the process-wide one.
  if (m_quiet) return;
  if (Section* s = FindSection(section)) Report_Note(m_read_path.c_str(), *s, key, note);
}

namespace {
const char* unread_text(CMyIniFileMem::Unread why) {
  switch (why) {
    case CMyIniFileMem::Unread::RepeatedKey:
      return "given before in";
    case CMyIniFileMem::Unread::SecondSection:
      return "in a second";
    default:
      // The default branch is the text for Unread::UnknownKey.
      return "not a key of";
  }
}
}  // namespace

void CMyIniFileMem::Report_Unread(const std::vector<UnreadPair>& pairs) const {
  if (m_quiet || QuietEverywhere()) return;
  // A key is the file's text: long ones are cut in the log.
  constexpr int kShownKey = 80;
  std::size_t count = 0;
  for (const UnreadPair& p : pairs) {
    const uint32_t line = p.section->Line(p.index);
    if (line == 0) continue;  // not from the file
    if (++count > kMaxLineNotes) continue;
    log_printf("CMyIniFileMem::read %s:%u: %.*s is %s [%.*s], ignored\n", m_read_path.c_str(),
               static_cast<unsigned>(line), kShownKey, p.section->Key(p.index).c_str(), unread_text(p.why), kShownKey,
               p.section->Name().c_str());
  }
  if (count > kMaxLineNotes) {
    log_printf("CMyIniFileMem::read %s: %zu more keys ignored\n", m_read_path.c_str(), count - kMaxLineNotes);
  }
}

void CMyIniFileMem::Report_Value(const char* section, const char* key, const char* what, const std::string& taken) {
  if (m_quiet) return;
  if (Section* s = FindSection(section)) Report_Value(m_read_path.c_str(), *s, key, what, taken);
}

int CMyIniFileMem::GetInt(const char* section, const char* key, int def) {
  // The default is passed as text. For a missing key, m_result then holds that text, which passes
  // the check, so only file text can be reported. The value is converted before the check runs.
  const int v = ToInt(GetString(section, key, std::to_string(def).c_str()));
  if (!qv::c_integer_text(m_result.c_str(), INT_MIN, INT_MAX)) {
    Report_Value(section, key, "a whole number", std::to_string(v));
  }
  return v;
}

void CMyIniFileMem::SetInt(const char* section, const char* key, int value) {
  SetString(section, key, std::to_string(value).c_str());
}

long CMyIniFileMem::GetLong(const char* section, const char* key, long def) {
  const long v = ToLong(GetString(section, key, std::to_string(def).c_str()));
  if (!qv::c_integer_text(m_result.c_str(), LONG_MIN, LONG_MAX)) {
    Report_Value(section, key, "a whole number", std::to_string(v));
  }
  return v;
}

void CMyIniFileMem::SetLong(const char* section, const char* key, long value) {
  SetString(section, key, std::to_string(value).c_str());
}

uint32_t CMyIniFileMem::GetULong(const char* section, const char* key, uint32_t def) {
  const uint32_t v = ToULong(GetString(section, key, std::to_string(def).c_str()));
  if (!ULongTextOk(m_result.c_str())) Report_Value(section, key, kULongWhat, std::to_string(v));
  return v;
}

void CMyIniFileMem::SetULong(const char* section, const char* key, uint32_t value) {
  SetString(section, key, std::to_string(value).c_str());
}

double CMyIniFileMem::GetDouble(const char* section, const char* key, double def) {
  // The default goes through FormatDouble, so the text appended to the section is the one that
  // SetDouble would write.
  const double v = ToDouble(GetString(section, key, FormatDouble(def).c_str()));
  if (!DoubleTextOk(m_result.c_str())) Report_Value(section, key, "a number", FormatDouble(v));
  return v;
}

void CMyIniFileMem::SetDouble(const char* section, const char* key, double value) {
  SetString(section, key, FormatDouble(value).c_str());
}

// ---------------------------------------------------------------- reader

namespace {

const char* line_note_text(CMyIniFileMem::LineNote note) {
  switch (note) {
    case CMyIniFileMem::LineNote::NoKey:
      return "no key before '=', line ignored";
    case CMyIniFileMem::LineNote::OutsideSection:
      return "line before the first [section], ignored";
    case CMyIniFileMem::LineNote::UnclosedHeader:
      return "section header without ']', lines up to the next section ignored";
    default:
      // The default branch is the text for LineNote::NoKeyValue.
      return "no key=value, line ignored";
  }
}

// Files are read in chunks of this size. kTooLarge is the reason recorded when fail gets err 0.
constexpr std::size_t kReadChunk = 65536;
constexpr char kTooLarge[] = "file too large";

}  // namespace

CIniReader::CIniReader(const std::string& path, bool log_notes) : m_path(path), m_log(log_notes) {
  // An empty path is taken like a missing file: not opened, not refused, and not logged.
  m_file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (m_file == nullptr) {
    // A missing file is no error: every key takes its default.
    const int err = errno;
    if (!path.empty() && err != ENOENT) {
      m_refused = true;
      m_reason = std::strerror(err);
      log_printf("CMyIniFileMem::error open file: %s: %s\n", path.c_str(), m_reason.c_str());
    }
    return;
  }
  struct stat st;
  // Only regular files are checked here, and only when fstat works. Other files are caught by the
  // running total in more().
  if (::fstat(fileno(m_file), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > CMyIniFileMem::kMaxFileSize) {
    log_printf("CMyIniFileMem::file too large, not loaded: %s\n", path.c_str());
    m_refused = true;
    m_reason = kTooLarge;
    std::fclose(m_file);
    m_file = nullptr;
    return;
  }
  m_buffer = std::make_unique<char[]>(kReadChunk);
  m_opened = true;
}

// Null data counts as empty. With no file, more() returns false once every byte given has been
// taken.
CIniReader::CIniReader(InMemory, const char* data, std::size_t size)
    : m_data(data), m_size(data ? size : 0), m_opened(true) {}

CIniReader::~CIniReader() {
  if (m_file != nullptr) std::fclose(m_file);
}

// An err of 0 means the size limit was hit. Zeroing m_size and m_pos and closing the file make
// every later more() return false.
void CIniReader::fail(const char* what, int err) {
  m_reason = err != 0 ? std::strerror(err) : kTooLarge;
  if (err != 0) {
    log_printf_at(qv::LogPriority::kError, "CMyIniFileMem::%s: %s: %s\n", what, m_path.c_str(), std::strerror(err));
  } else {
    log_printf_at(qv::LogPriority::kError, "CMyIniFileMem::%s: %s\n", what, m_path.c_str());
  }
  m_failed = true;
  m_size = m_pos = 0;
  std::fclose(m_file);
  m_file = nullptr;
}

// Returns true while unread bytes remain. Otherwise it refills m_buffer from the file. At end of
// file it closes the file, so later calls return false at once.
bool CIniReader::more() {
  if (m_pos < m_size) return true;
  if (m_file == nullptr || m_failed) return false;
  const std::size_t n = std::fread(m_buffer.get(), 1, kReadChunk, m_file);
  if (n == 0) {
    if (std::ferror(m_file) != 0) {
      fail("error read file", errno != 0 ? errno : EIO);
    } else {
      std::fclose(m_file);
      m_file = nullptr;
    }
    return false;
  }
  // A running total catches a file that grows past the limit after fstat, and any file that fstat
  // did not size.
  if (m_read_total + n > CMyIniFileMem::kMaxFileSize) {
    fail("file too large, not loaded", 0);  // grew while it was read
    return false;
  }
  m_read_total += n;
  m_data = m_buffer.get();
  m_size = n;
  m_pos = 0;
  return true;
}

// One line without its '\n' and with every '\r' dropped; a last line
// without '\n' is taken like any other.
bool CIniReader::read_line() {
  m_line.clear();
  if (!more()) return false;
  // Capped so the count never reaches 0x80000000, the bit that Section uses as kReported.
  if (m_number < UINT32_MAX / 2) ++m_number;
  // A line can span chunks. The loop takes the next chunk until it finds a '\n' or the data ends.
  do {
    const char* p = m_data + m_pos;
    const std::size_t left = m_size - m_pos;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
    const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - p) : left;
    // Every '\r' inside the line is dropped, not only one before '\n': "a\rb\r\n" gives "ab".
    for (const char* q = p; q < p + n;) {
      const char* cr = static_cast<const char*>(std::memchr(q, '\r', static_cast<std::size_t>(p + n - q)));
      const char* end = cr != nullptr ? cr : p + n;
      m_line.append(q, static_cast<std::size_t>(end - q));
      q = cr != nullptr ? cr + 1 : end;
    }
    m_pos += n;
    if (nl != nullptr) {
      ++m_pos;
      break;
    }
  } while (more());
  // A read that failed mid-line returns false, so the partial line is never parsed.
  return !m_failed;
}

void CIniReader::note(CMyIniFileMem::LineNote why) {
  // Beyond kMaxLineNotes, an ignored line is only counted. finish reports the count once.
  if (m_notes.size() >= CMyIniFileMem::kMaxLineNotes) {
    ++m_skipped_notes;
    return;
  }
  m_notes.push_back(CMyIniFileMem::LineNoteAt{m_number, why});
  if (m_log) {
    log_printf_at(qv::LogPriority::kWarning, "CMyIniFileMem::read %s:%u: %s\n", m_path.c_str(),
                  static_cast<unsigned>(m_number), line_note_text(why));
  }
}

void CIniReader::finish() {
  if (m_finished) return;
  m_finished = true;
  if (m_log && !m_failed && m_skipped_notes > 0) {
    log_printf("CMyIniFileMem::read %s: %zu more lines ignored\n", m_path.c_str(), m_skipped_notes);
  }
}

bool CIniReader::Next(Entry& entry) {
  while (read_line()) {
    if (m_line.empty()) continue;
    const std::string_view line(m_line);
    if (line[0] == '[') {
      // The name runs to the last ']': "[a]b]" names a section "a]b", and "[]" names one with an
      // empty name.
      const std::size_t close = line.find_last_of(']');
      if (close != std::string_view::npos && close >= 1) {
        m_in_section = true;
        m_after_bad_header = false;
        entry = Entry{true, line.substr(1, close - 1), std::string_view(), m_number};
        return true;
      }
      // Ends the section; lines up to the next valid header are ignored.
      m_in_section = false;
      m_after_bad_header = true;
      note(CMyIniFileMem::LineNote::UnclosedHeader);
      continue;
    }
    // Comment lines are skipped everywhere, even outside a section, without a note.
    if (line[0] == ';') continue;
    if (!m_in_section) {
      // The lines below a broken header were noted with the header.
      if (!m_after_bad_header) note(CMyIniFileMem::LineNote::OutsideSection);
      continue;
    }
    const std::size_t eq = line.find('=');
    // "=5" is noted as NoKey, and "abc" as NoKeyValue.
    if (eq == std::string_view::npos || eq == 0) {
      note(eq == 0 ? CMyIniFileMem::LineNote::NoKey : CMyIniFileMem::LineNote::NoKeyValue);
      continue;
    }
    // The split is at the first '=': "a=b=c" gives the key "a" and the value "b=c". Both views
    // point into m_line.
    entry = Entry{false, line.substr(0, eq), line.substr(eq + 1), m_number};
    return true;
  }
  finish();
  return false;
}

// The header that ends a section is copied into m_header, because the Entry views die at the next
// Next call.
std::unique_ptr<CMyIniFileMem::Section> CIniReader::NextSection() {
  Entry e;
  if (!m_have_header) {
    // Pairs come only inside a section: the first entry is a header.
    if (!Next(e)) return nullptr;
    m_header.assign(e.key);
  }
  m_have_header = false;
  // A header with no pairs still gives an empty section. After the last section, Next fails and
  // the following call returns nullptr.
  auto section = std::make_unique<CMyIniFileMem::Section>(m_header);
  while (Next(e)) {
    if (e.header) {
      m_header.assign(e.key);
      m_have_header = true;
      break;
    }
    section->Add(std::string(e.key), std::string(e.value), e.line);
  }
  return section;
}

// ---------------------------------------------------------------- file system

std::string get_cwd_path() {
  std::vector<char> buf(256);
  // The buffer doubles from 256 while getcwd reports ERANGE. The last size tried is 131072, and
  // after that the result is empty.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
  std::string dir = buf.data();
  // For the root, "/" stays "/".
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// With without_last, "a\\b\\c.ini" becomes "a/b". A bare "c.ini" leaves nothing and gives 0.
int make_path(const char* path, bool without_last) {
  std::string p = path ? path : "";
  if (p.empty()) return 0;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (without_last) {
    const std::size_t slash = p.find_last_of('/');
    p = (slash == std::string::npos) ? std::string() : p.substr(0, slash);
  }
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return 0;
  // Starting at 1 skips the leading '/' of an absolute path. mkdir errors are ignored, and the
  // final stat decides the result.
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
  }
  ::mkdir(p.c_str(), 0755);
  struct stat st;
  return (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int file_exists(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The check on size keeps "/" itself intact.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  return (!p.empty() && ::stat(p.c_str(), &st) == 0) ? 1 : 0;
}

int list_dir_files(const char* dir, std::vector<std::string>& names) {
  std::string d = dir ? dir : "";
  for (char& c : d) {
    if (c == '\\') c = '/';
  }
  DIR* dp = ::opendir(d.c_str());
  if (dp == nullptr) return 0;
  while (const dirent* e = ::readdir(dp)) {
    if (e->d_name[0] == '.') continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN, and a link has to be followed, so stat decides. A link
    // to a directory is left out. A dangling link fails stat and is listed.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      const std::string full = d + (d.empty() || d.back() == '/' ? "" : "/") + e->d_name;
      is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Names are appended to whatever the vector already holds.
    if (!is_dir) names.emplace_back(e->d_name);
  }
  ::closedir(dp);
  return 1;
}
