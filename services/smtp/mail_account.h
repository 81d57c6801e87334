// Which account a mail goes out through: the maker's account when the
// switch `UseWestnet` of "quorvan_mail.ini" is set, else the installer's
// configured server. The maker's account is only what its settings hold:
// nothing is compiled in, so with no such account provisioned the mail
// fails with "Unable to determine remote server" and connects nowhere; the
// error then names the switch, since a configured `MailSmtpSvr` is not used
// while it is set.
//
// Also here: what the mail's callers share of the settings, the files of
// the configuration directory that a mail names (attachments, the CA file)
// and the text of a failed mail.
#pragma once

#include <memory>
#include <string>

#include "services/smtp/smtp.h"
#include "settings/service_files.h"

class CSettings;

struct MailAccountNames {
  const char* builtin_from_name;     // display name through the maker's account
  const char* configured_from_name;  // display name through the configured one
};

// Server, login, password, TLS, sender and Reply-To of `smtp`. `sender` is
// the caller's sender address for the configured account (the maker's
// account has its own). `MailserverSecurity` switches TLS on for either
// account; a CA file named in `MailserverCAFile` that cannot be used throws
// TLS_FAILED (its refusal logged with `who`), never falling back to the
// system's store.
void Mail_Set_Account(CSmtp& smtp, const CSettings& settings, const MailConfig& config, const char* sender,
                      const MailAccountNames& names, const char* who);

// The full path of a file of the configuration directory that a mail entry
// or a script names, or empty when it cannot be used. A missing file (or
// one that is not a plain file) gives empty without a word; a name that
// leads out of the configuration directory or the base directory (an
// absolute path, "..", a link), or to the key file, is refused with the
// log line "<who> - refused path: <dir><name>".
std::string Mail_Config_File(const char* who, const CSettings& settings, const std::string& name);

// Opens a file of the configuration directory that a mail attaches, once:
// the mail is sent from this descriptor. A link as the last component is
// refused like a name that leads out (the line above), and so is the key
// file; a missing file, or one that is not a plain file (a FIFO cannot
// hold the caller), gives nullptr without a word.
std::shared_ptr<const MailFile> Mail_Open_Attachment(const char* who, const CSettings& settings,
                                                     const std::string& name);

// The log text of a failed mail: the error with its detail (the server's
// reply line, the TLS reason) and, when the maker's account was used, the
// switch that chose it.
std::string Mail_Error_Text(const ECSmtp& e, const MailConfig& config);
