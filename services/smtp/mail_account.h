// Which account a mail goes out through: the maker's account when the
// switch `UseWestnet` of "quorvan_mail.ini" is set, else the installer's
// configured server. The maker's account is only what its settings hold:
// nothing is compiled in, so with no such account provisioned the mail
// fails with "Unable to determine remote server" and connects nowhere.
#pragma once

#include "services/smtp/smtp.h"
#include "settings/service_files.h"

struct MailAccountNames {
  const char* builtin_from_name;     // display name through the maker's account
  const char* configured_from_name;  // display name through the configured one
};

// Server, login, password, sender and Reply-To of `smtp`. `sender` is the
// caller's sender address for the configured account (the maker's account
// has its own).
void Mail_Set_Account(CSmtp& smtp, const MailConfig& config, const char* sender, const MailAccountNames& names);
