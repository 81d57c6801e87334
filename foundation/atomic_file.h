// The one way this program rewrites a file. The new content goes to a
// temporary file in the same directory, is flushed to the disk and renamed
// over the old file, so a power cut leaves either the old or the new file,
// never a torn one. Every module that rewrites a file (INI and state files,
// unit values, CSV trims, system files) goes through here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qv {

// Mode of the new file: kKeepMode keeps the mode of the file it replaces (a
// new file gets 0644 less the process's file-creation mask); any other
// value is applied as given, e.g. 0600 for files that hold secrets.
inline constexpr int kKeepMode = -1;

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // a file that was not committed is discarded
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside `path`. false on failure (errno set).
  bool Open(const std::string& path, int mode = kKeepMode);
  // The temporary file, for fprintf-style writers; nullptr when not open.
  FILE* Stream() { return m_file; }
  bool Write(const void* data, std::size_t size);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Flushes, syncs and renames over the target. false when any step failed
  // (including an earlier failed write); the old file is then untouched.
  bool Commit();
  // Drops the temporary file; the target stays as it was.
  void Abort();

 private:
  FILE* m_file = nullptr;
  std::string m_path;
  std::string m_temp;
  int m_mode = kKeepMode;
  bool m_failed = false;
};

// Whole-file form of the above.
bool atomic_write_file(const std::string& path, const void* data, std::size_t size, int mode = kKeepMode);
inline bool atomic_write_file(const std::string& path, const std::string& text, int mode = kKeepMode) {
  return atomic_write_file(path, text.data(), text.size(), mode);
}

// Whether a file name (without its directory) has the form of the temporary
// files above: "<name>.tmpXXXXXX", the X being six letters or digits.
bool is_temp_file_name(const std::string& name);

// Removes the temporary files that a writer killed between creating and
// renaming them left in `dir` (not in its subdirectories): regular files
// whose name has the form above, nothing else. Logs one line per file,
// beginning with `log_prefix`. Run it only while nothing writes there.
// Returns the number of files removed.
int remove_temp_leftovers(const std::string& dir, const char* log_prefix);

}  // namespace qv
