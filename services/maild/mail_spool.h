// The mail spool: the mails the mail daemon still holds, kept in a small
// file of the base directory, kMailSpoolFileName, so that a stop, a crash
// or a power cut does not lose them; the next start sends them. The base
// directory, not the configuration directory: configuration transfer
// never sends it, and switching the configuration keeps it. The file is
// rewritten whole through the atomic writer with mode 0600 (mails can hold
// alarm texts). It holds no account data: a mail goes out with the account
// that the settings give at its try.
//
// One section per mail, in queue order:
//
//   [Mail_0]
//   From=alarm            (or "block", "script": who made it)
//   Sender=server@example.org
//   Subject=Pumpe gestoert
//   To=ops@example.org    (one line per recipient)
//   Body=Stoerung         (one line per body line)
//   Attachment=report.txt (one line per file of the configuration directory)
//   Tries=3
//   Waited=120000         (ms since its first failure)
//
// Texts are written with "\" as "\\", CR as "\r" and LF as "\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mail_outbox.h"

inline constexpr char kMailSpoolFileName[] = "quorvan_mail_spool.ini";

struct SpooledMail {
  OutgoingMail::From from = OutgoingMail::From::Alarm;
  std::string sender;
  std::string subject;
  std::vector<std::string> to;
  std::vector<std::string> body;
  std::vector<std::string> attachments;  // names in the configuration directory
  int tries = 0;
  int64_t waited_ms = 0;
};

// The file's content for these mails.
std::string mail_spool_text(const std::vector<SpooledMail>& mails);

// The mails of a spool file's content, at most `limit`. A section that is
// no mail (no or an unknown From, no recipient, a count that is not a
// whole number from 0 on) is left out and counted in `skipped`, and so are
// the mails beyond the limit.
std::vector<SpooledMail> parse_mail_spool(const char* data, std::size_t size, std::size_t limit, std::size_t& skipped);

// The escaping of the texts; an unknown escape keeps its character.
std::string mail_spool_escape(const std::string& text);
std::string mail_spool_unescape(const std::string& text);
