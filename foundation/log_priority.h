// The priority of a log line, for the journal. The log has no levels: every
// module says what happened in its own words, and the words the program
// wrote (a line's format, before any value is put into it) tell an error
// from a warning from chatter. What a peer sent (a user name, a reply, a
// value) fills the format's conversions and never counts: a made-up name
// holding "DEBUG" does not lower a refusal, a reply holding "ERROR" does not
// raise one. Where the words of a format mislead, its call gives the
// priority itself (log_printf_at). When standard output is the journal, each
// line written there begins with its priority as sd-daemon(3) gives it
// ("<3>", "<4>", "<5>", "<6>"), which the journal takes off and keeps with
// the entry, so `journalctl -p warning` finds every error and warning. The
// file log and the trace keep the lines as they are.
#pragma once

namespace qv {

// syslog's numbers.
enum class LogPriority : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// The priority of a printf format by its words, whatever their case; its
// conversions ("%s", "%5.2f", ...) are no words:
// - an error says that something failed: "error", "failed", "cannot",
//   "lost", "not written", "not saved", ...;
// - a warning says that input or a setting was refused or not what it should
//   be: "warning", "refused", "dropped", "ignored", "unknown", "invalid",
//   "wrong", "too ...", "not", "no", "without", "empty", "timeout",
//   "left out", "out of range", ...;
// - anything else is information, and so is a trace of what passes (a format
//   that begins with "<-" or "->", or holds "DEBUG"), and a format with no
//   words of its own ("%s\n").
// A new log text that reports a fault uses these words, or its call says
// its priority.
LogPriority log_priority_of_format(const char* fmt);

// True when `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>"
// in decimal, as systemd sets it for a service whose output is the journal)
// names the file that `fd` is open on. False for a missing or garbled value.
bool journal_stream_matches(const char* journal_stream, int fd);

}  // namespace qv
