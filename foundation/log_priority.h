// The priority of a log line, for the journal. The log has no levels: every
// module says what happened in its own words, and those words tell an error
// from a warning from chatter. When standard output is the journal, each line
// written there begins with its priority as sd-daemon(3) gives it ("<3>",
// "<4>", "<6>"), which the journal takes off and keeps with the entry, so
// `journalctl -p warning` finds every error and warning. The file log and the
// trace keep the lines as they are.
#pragma once

namespace qv {

// syslog's numbers.
enum class LogPriority : int { kError = 3, kWarning = 4, kInfo = 6 };

// The priority of a message (its text without the stamp), by its words,
// whatever their case:
// - an error says that something failed: "error", "failed", "cannot",
//   "lost", "not written", "not saved", ...;
// - a warning says that input or a setting was refused or not what it should
//   be: "warning", "refused", "dropped", "ignored", "unknown", "invalid",
//   "wrong", "too ...", "not", "no", "without", "empty", "timeout", ...;
// - anything else is information, and so is a trace of what passes (a line
//   that begins with "<-" or "->", or holds "DEBUG"), whatever it carries.
// A new log text that reports a fault uses these words.
LogPriority log_priority_of(const char* message);

// True when `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>"
// in decimal, as systemd sets it for a service whose output is the journal)
// names the file that `fd` is open on. False for a missing or garbled value.
bool journal_stream_matches(const char* journal_stream, int fd);

}  // namespace qv
