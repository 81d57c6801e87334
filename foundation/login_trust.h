// The addresses that proved a target to a server (logged in with the
// server's password, as a web user, or entered a PIN), kept across a
// restart: the panels and phones of the building get their own budget of
// guesses (foundation/login_throttle.h) from the first moment, however many
// strangers guess meanwhile.
//
// Each server keeps them in a small state file of the base directory (not
// the configuration directory: configuration transfer never sends it),
// rewritten whole through the atomic writer with mode 0600, since it tells
// who logs in as whom from where. It is written rarely: a new address at
// most once a minute, a change in the order of the proofs alone at most once
// an hour, and whatever changed at a close. A file that cannot be read, or
// lines of it that are no address, cost their line and leave the rest; only
// a regular file is read, opened without blocking, and anything else in its
// place (a FIFO, a directory) is named in the line and not opened.
//
// One line per address and target, oldest proof first:
//
//   # addresses that proved a target, oldest first
//   127.0.0.2 the server password
//   192.168.1.20 user root
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/login_throttle.h"

// The file's content for these addresses. A target whose name holds a
// control character is left out (no configured name holds one).
std::string login_trust_text(const std::vector<CTargetBudget::Trusted>& trusted);

// The addresses of a file's content, at most `limit`. A line that is no
// dotted IPv4 address, a blank and a target name of at most
// CTargetBudget::kMaxTargetSize characters is left out and counted in
// `skipped`, and so are the lines beyond the limit. Blank lines and "#"
// lines are no entries.
std::vector<CTargetBudget::Trusted> parse_login_trust(const char* data, std::size_t size, std::size_t limit,
                                                      std::size_t& skipped);

class CLoginTrustFile {
 public:
  // The shortest time between two writes for new addresses, and for a
  // change in the order of their proofs alone.
  static constexpr int64_t kSaveMs = 60 * 1000;
  static constexpr int64_t kMoveSaveMs = 60 * 60 * 1000;
  // The largest file read.
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  explicit CLoginTrustFile(CLoginThrottle& throttle) : m_throttle(throttle) {}

  struct Loaded {
    bool found = false;  // the file was there
    int error = 0;       // errno of a failed open or read; 0: none
    bool too_large = false;
    // Not a regular file but what is named here ("a FIFO"): not read.
    const char* not_regular = nullptr;
    std::size_t trusted = 0;
    std::size_t skipped = 0;
    // Something of the file could not be taken: its line is a warning.
    bool Partial() const { return error != 0 || too_large || skipped != 0 || not_regular != nullptr; }
  };
  // Reads the file at `path` into the throttle once; later calls (a
  // restart of the server in the same run) only keep the path. An empty
  // path keeps nothing.
  Loaded Load(const std::string& path);

  enum class Saved {
    kNothing,  // nothing to write, or not due yet
    kWritten,
    kFailed,       // a write failed, the first since the last that worked
    kFailedAgain,  // it failed again: the caller said so already
  };
  // Writes the file when what it holds has changed and its pause has
  // passed (`now_ms` monotonic).
  Saved Save_If_Due(int64_t now_ms);
  // Writes whatever changed (a close).
  Saved Save(int64_t now_ms);
  // What a load says, or a failed write (kFailed), for the caller's line:
  // the text after its module's tag, "\n" included; empty: nothing to say.
  std::string Load_Text(const Loaded& loaded);
  std::string Failure_Text();

  // The servers' calls: Load of `file_name` in `base_dir` (nothing kept
  // when `base_dir` is empty), its line after "<tag>::" (a warning when
  // something of the file could not be taken); and Save_If_Due
  // (`due_only`) or Save, with the line of a write that failed first.
  Loaded Load_From(const std::string& base_dir, const char* file_name, const char* tag);
  Saved Save_And_Say(int64_t now_ms, bool due_only, const char* tag);

 private:
  Saved Write_Locked(int64_t now_ms);

  CLoginThrottle& m_throttle;
  std::mutex m_lock;
  std::string m_path;
  bool m_loaded = false;
  bool m_dirty = false;    // the file holds lines that could not be taken
  bool m_written = false;  // tried at least once
  bool m_failing = false;
  int m_error = 0;
  int64_t m_saved_ms = 0;
  uint64_t m_saved_changes = 0;
  uint64_t m_saved_moves = 0;
};
