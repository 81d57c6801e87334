// The mail account of a mail; see mail_account.h.
#include "services/smtp/mail_account.h"

void Mail_Set_Account(CSmtp& smtp, const MailConfig& config, const char* sender, const MailAccountNames& names) {
  if (config.UseWestnet != 0) {
    smtp.SetServer(config.Builtin_MailSmtpSvr, config.Builtin_MailserverPort, true);
    smtp.SetAccountName(config.Builtin_User);
    smtp.SetAccountPassword(config.Builtin_Password);
    smtp.SetFromName(names.builtin_from_name);
    smtp.SetFromAddress(config.Builtin_AddrSender);
  } else {
    // An empty login means a server that takes mail without AUTH.
    smtp.SetServer(config.MailSmtpSvr, static_cast<uint16_t>(config.MailserverPort), config.User[0] != '\0');
    smtp.SetAccountName(config.User);
    smtp.SetAccountPassword(config.Password);
    smtp.SetFromName(names.configured_from_name);
    smtp.SetFromAddress(sender);
  }
  smtp.SetReplyAddress(kMailNoReplyAddress);
}
