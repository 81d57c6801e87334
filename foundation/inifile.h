// An INI file held in memory: ordered sections of ordered key/value pairs.
// Every configuration and state file of the server goes through this class.
// A reader loads a file and reads every key through a typed get with a
// compiled default; a writer loads, sets and lets the object save itself on
// destruction. Duplicate sections and keys are kept in file order and every
// lookup takes the first, as the configuration tools expect.
//
// File format as read: '\r' is dropped anywhere, '\n' ends a line (a last
// line without one is still taken), empty lines and lines starting with ';'
// are skipped, "[name]" opens a section (the name runs to the last ']'), and
// "key=value" splits at the first '='. Nothing is trimmed.
//
// Numbers are written and read in the "C" locale ("." as decimal point; a ","
// is read as "."), whatever locale the process runs in. Saving replaces the
// file atomically (see foundation/atomic_file.h).
//
// What a file gets wrong is logged, with the file and the line, and the
// reading goes on as before: a line that is no "key=value", a section
// header without ']', a line before the first section (when loaded), and
// a value that does not read as the type a typed get asks for, with the
// value taken instead (once per pair and load).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/atomic_file.h"

class CIniReader;

class CMyIniFileMem {
 public:
  class Section {
   public:
    explicit Section(std::string name) : m_name(std::move(name)) {}
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    const std::string& Name() const { return m_name; }
    std::size_t KeyCount() const { return m_keys.size(); }
    const std::string& Key(std::size_t i) const { return m_keys[i]; }
    const std::string& Value(std::size_t i) const { return m_values[i]; }

    // Appends the pair, even when the key is already there. line: its line
    // in the file, 0 for a pair that was not read from one.
    void Add(const std::string& key, const std::string& value, uint32_t line = 0);
    uint32_t Line(std::size_t i) const { return m_lines[i] & ~kReported; }
    // The value of the first matching key. A missing key is appended with the
    // default, which is also kept as the section's scratch value. The
    // reference stays valid until the section changes.
    const std::string& GetValue(const char* key, const char* def);
    // Replaces the first matching key's value or appends the pair.
    void SetValue(const char* key, const char* value);
    // The first matching value, or nullptr; changes nothing.
    const std::string* Find(const char* key) const;
    // The line of the first matching pair, once: 0 when the key came from
    // no file line or its line was asked for before.
    uint32_t TakeLineToReport(const char* key);

   private:
    long FindIndex(std::string_view key) const;
    static constexpr uint32_t kReported = 0x80000000u;

    std::string m_name;
    std::string m_scratch;
    // Vectors: a deque costs over 1 KB per section, and the unit file has
    // one section per unit. The index holds views into m_keys and is
    // dropped when an append moves them.
    std::vector<std::string> m_keys;
    std::vector<std::string> m_values;
    std::vector<uint32_t> m_lines;  // file line of each pair; kReported once logged
    // Built once a section grows large (the unit values file has one key per
    // unit); first occurrence only.
    mutable std::unordered_map<std::string_view, std::size_t> m_index;
    mutable bool m_indexed = false;
  };

  CMyIniFileMem();
  // Path = dir + subdir + file; then Load.
  CMyIniFileMem(const char* dir, const char* subdir, const char* file);
  // Saves when a path is set and the object was changed.
  ~CMyIniFileMem();
  CMyIniFileMem(const CMyIniFileMem&) = delete;
  CMyIniFileMem& operator=(const CMyIniFileMem&) = delete;

  // Path = prefix + name; clears the content and reads the file. 1 when the
  // file was read (an empty file included), 0 when it could not be read; the
  // object is then empty. The changed flag is left as it is.
  int Load(const char* prefix, const char* name);
  // Re-reads a resident object: clears the changed flag, path = dir + subdir + file.
  int Load(const char* dir, const char* subdir, const char* file);
  // Reads the file at path as Load does, but keeps no path: the object never
  // saves itself, and its owner writes Text() where and when it decides.
  int Read(const char* path);
  // Parses file content from memory into the (cleared) object; the path and
  // the changed flag stay. The loader and the fuzz harness use it. Lines it
  // ignored are noted (see LineNotes), not logged.
  void LoadFromBuffer(const char* data, std::size_t size);
  // Lines the last load ignored: the line number and why. At most
  // kMaxLineNotes are kept; SkippedLineNotes counts the rest.
  enum class LineNote : uint8_t { NoKeyValue, NoKey, OutsideSection, UnclosedHeader };
  struct LineNoteAt {
    uint32_t line;
    LineNote note;
  };
  const std::vector<LineNoteAt>& LineNotes() const { return m_line_notes; }
  std::size_t SkippedLineNotes() const { return m_skipped_notes; }
  static constexpr std::size_t kMaxLineNotes = 10;
  // Removes every section; path and changed flag stay.
  void Clear();
  // Writes the sections and pairs, each section followed by a blank line.
  // Returns 1, or 0 with "CMyIniFileMem::error save file: %s\n". A successful
  // save clears the changed flag.
  int Save();
  // The text Save writes.
  std::string Text() const;
  const char* GetPath() const { return m_path.c_str(); }
  // Mode of the saved file (see qv::AtomicFile): 0600 for files that hold
  // secrets. By default a saved file keeps the mode of the one it replaces.
  void SetFileMode(int mode) { m_file_mode = mode; }
  bool IsChanged() const { return m_changed; }
  // Quiet: the next loads and gets log no line about the file's content
  // (for a file read again whose findings were logged already).
  void SetQuiet(bool quiet) { m_quiet = quiet; }
  // The same for every file of the process, for a run that reads the files
  // the server reads right after it (the first start): what is wrong in
  // them is said once, by the server.
  static void SetQuietEverywhere(bool quiet);
  static bool QuietEverywhere();

  // The value text. A known section without the key gets the key appended
  // with the default; an unknown section is not created. Never marks the
  // object changed. The text stays valid until the next GetString.
  const char* GetString(const char* section, const char* key, const char* def);
  // GetString into a fixed field: at most width - 1 characters, always terminated.
  void CopyString(char* dest, std::size_t width, const char* section, const char* key, const char* def);
  // Marks the object changed; sets the first matching key of the first
  // section of that name, appending the key or the section as needed. CR and
  // LF in section, key or value become blanks, so a value cannot add lines.
  void SetString(const char* section, const char* key, const char* value);

  int GetInt(const char* section, const char* key, int def);
  void SetInt(const char* section, const char* key, int value);
  long GetLong(const char* section, const char* key, long def);
  void SetLong(const char* section, const char* key, long value);
  // Read with strtod, then to unsigned 32 bits (negative and NaN give 0,
  // the fraction is dropped, beyond the range gives the range's end).
  uint32_t GetULong(const char* section, const char* key, uint32_t def);
  void SetULong(const char* section, const char* key, uint32_t value);
  // "%f" in the "C" locale; a "," in the text reads as ".".
  double GetDouble(const char* section, const char* key, double def);
  void SetDouble(const char* section, const char* key, double value);

  // The conversions of the typed gets, for callers that hold a value text
  // (the key engine of the settings). A text that is not a number gives 0.
  static int ToInt(const char* text);
  static long ToLong(const char* text);
  static uint32_t ToULong(const char* text);
  static double ToDouble(const char* text);
  static std::string FormatDouble(double value);
  // Whether the whole text reads as the type (blanks around it allowed):
  // GetULong's number from 0 to 4294967295 (a fraction is dropped, as
  // documented), GetDouble's finite number with "." or ",".
  static bool ULongTextOk(const char* text);
  static bool DoubleTextOk(const char* text);
  static constexpr const char* kULongWhat = "a number from 0 to 4294967295";

  // Logs that the value of key in section (as read from this object's file)
  // does not read as `what` ("a whole number", ...) and that `taken` was
  // used instead: "CMyIniFileMem::read <file>:<line>: <key> is not <what>,
  // <taken> taken". Once per pair and load; nothing for a key that no file
  // line gave. An empty `taken` is logged as "value not shown" (secrets).
  void Report_Value(const char* section, const char* key, const char* what, const std::string& taken);
  // The same for a section that the caller walks itself.
  static void Report_Value(const char* path, Section& section, const char* key, const char* what,
                           const std::string& taken);
  // A line about a value that reads as its type but means nothing here (a
  // unit name that names no unit): "CMyIniFileMem::read <file>:<line>:
  // <key> <note>", once per pair and load as above.
  void Report_Note(const char* section, const char* key, const std::string& note);
  static void Report_Note(const char* path, Section& section, const char* key, const std::string& note);

  std::size_t SectionCount() const { return m_sections.size(); }
  Section* GetSection(std::size_t i) { return m_sections[i].get(); }
  const Section* GetSection(std::size_t i) const { return m_sections[i].get(); }
  // The first section of that name, or nullptr.
  Section* FindSection(const char* name);
  const Section* FindSection(const char* name) const;

  // Files larger than this are refused by Load: no configuration file comes
  // near it, and a stray file must not exhaust the board's memory.
  static constexpr std::size_t kMaxFileSize = 64u * 1024u * 1024u;

  // The text of the value report, for a pair whose line the caller knows.
  static void Report_Line(const char* path, uint32_t line, const char* key, const char* what, const std::string& taken);

  // Pairs of this file that its reader does not take: a key it does not
  // know in a section it reads, the repeat of a key (the first is read),
  // or any key of a second section of a name it reads (only the first is
  // read). Each is logged with the file and its line: "CMyIniFileMem::read
  // <file>:<line>: <key> is not a key of [<section>], ignored" (or "is
  // given before in", "is in a second"), the first kMaxLineNotes of them
  // and a count of the rest. Nothing when quiet.
  enum class Unread : uint8_t { UnknownKey, RepeatedKey, SecondSection };
  struct UnreadPair {
    const Section* section;
    std::size_t index;
    Unread why;
  };
  void Report_Unread(const std::vector<UnreadPair>& pairs) const;

 private:
  Section* AddSection(const std::string& name);
  int read_file(const std::string& path);
  void take(CIniReader& reader);

  std::vector<std::unique_ptr<Section>> m_sections;
  std::unordered_map<std::string_view, Section*> m_section_index;  // first of each name
  std::string m_path;
  std::string m_read_path;  // the file last read, named in the reports of its lines
  int m_file_mode = qv::kKeepMode;
  bool m_changed = false;
  std::string m_result;
  std::vector<LineNoteAt> m_line_notes;
  std::size_t m_skipped_notes = 0;
  bool m_quiet = false;
};

// Reads an INI file front to back by the rules of CMyIniFileMem, holding only
// the line at hand (or, through NextSection, one section): the unit and the
// logic file of a large installation are read this way, so that building
// their tables does not first hold the whole file parsed beside them.
//
// A file is logged about as CMyIniFileMem::Load logs it: an open error
// other than a missing file, a file over kMaxFileSize (refused before the
// first line) and a read error; and each ignored line as it is met, the
// first kMaxLineNotes of them, with the count of the rest at the end.
class CIniReader {
 public:
  // Reads the file at path; log_notes false keeps the ignored lines out of
  // the log (they are still noted).
  explicit CIniReader(const std::string& path, bool log_notes = true);
  // Reads file content held in memory; nothing is logged.
  struct InMemory {};
  CIniReader(InMemory, const char* data, std::size_t size);
  ~CIniReader();
  CIniReader(const CIniReader&) = delete;
  CIniReader& operator=(const CIniReader&) = delete;

  // False when the file could not be opened (a missing one included) or
  // was too large; it then gives nothing.
  bool Opened() const { return m_opened; }
  // A read error or the size limit ended the reading early: what was given
  // is not the whole file.
  bool Failed() const { return m_failed; }
  // The file is there but was not read whole: it could not be opened (for
  // another reason than its absence), was too large, or Failed.
  bool Unreadable() const { return m_refused || m_failed; }
  // Why an unreadable file was not read whole ("Is a directory", "file too
  // large"); empty otherwise.
  const std::string& Reason() const { return m_reason; }
  const std::string& Path() const { return m_path; }

  struct Entry {
    bool header;             // a section header, whose name is `key`
    std::string_view key;    // the section name or the key
    std::string_view value;  // empty for a header
    uint32_t line;
  };
  // The next section header or key=value pair of a section, in file order;
  // false at the end of the file or of the reading. The views stay valid
  // until the next call.
  bool Next(Entry& entry);
  // The next section with its pairs, or nullptr at the end. Not mixed with
  // Next on the same reader.
  std::unique_ptr<CMyIniFileMem::Section> NextSection();

  const std::vector<CMyIniFileMem::LineNoteAt>& LineNotes() const { return m_notes; }
  std::size_t SkippedLineNotes() const { return m_skipped_notes; }

 private:
  bool more();
  bool read_line();
  void note(CMyIniFileMem::LineNote why);
  void finish();
  void fail(const char* what, int err);

  std::string m_path;
  std::FILE* m_file = nullptr;
  std::unique_ptr<char[]> m_buffer;
  const char* m_data = nullptr;  // the bytes at hand: the buffer, or the content given
  std::size_t m_size = 0;
  std::size_t m_pos = 0;
  std::size_t m_read_total = 0;
  bool m_log = false;
  bool m_opened = false;
  bool m_failed = false;
  bool m_refused = false;  // there, but not opened
  std::string m_reason;
  bool m_finished = false;
  std::string m_line;
  uint32_t m_number = 0;
  bool m_in_section = false;
  bool m_after_bad_header = false;
  std::vector<CMyIniFileMem::LineNoteAt> m_notes;
  std::size_t m_skipped_notes = 0;
  std::string m_header;  // NextSection: the header that ended the last section
  uint32_t m_header_line = 0;
  bool m_have_header = false;
};

// The working directory followed by "/": the base directory of the server.
// Empty when it cannot be determined.
std::string get_cwd_path();
// Creates every directory of the path (mode 0755; existing ones are fine).
// With without_last, the part after the last '/' or '\' is a file name and
// is not created. Returns 1 when the directory exists afterwards, else 0.
int make_path(const char* path, bool without_last);
// 1 when the path ('\' read as '/', one trailing '/' ignored) exists.
int file_exists(const char* path);
// Appends the names of the entries of a directory that are not directories
// and do not start with '.'. 1 when the directory could be opened.
int list_dir_files(const char* dir, std::vector<std::string>& names);
