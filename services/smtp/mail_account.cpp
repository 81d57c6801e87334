// The mail account of a mail; see mail_account.h.
#include "services/smtp/mail_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/fixed_text.h"
#include "foundation/safe_path.h"
#include "settings/settings.h"

void Mail_Set_Account(CSmtp& smtp, const CSettings& settings, const MailConfig& config, const char* sender,
                      const MailAccountNames& names, const char* who) {
  // With UseWestnet set, the built-in account always logs in (third argument true) and takes its
  // port, login and sender from the Builtin_ fields; the caller's `sender` is used only in the
  // other branch.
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
  // Returning before SetTls means that, with MailserverSecurity at 0, a CA file that is named is
  // neither checked nor used.
  if (config.MailserverSecurity == 0) return;
  const std::string ca_name = qv::field_text(config.MailserverCAFile, sizeof config.MailserverCAFile);
  std::string ca_path;
  // When no CA file is named, an empty path goes on to SetTls.
  if (!ca_name.empty()) {
    ca_path = Mail_Config_File(who, settings, ca_name);
    if (ca_path.empty()) throw ECSmtp(ECSmtp::TLS_FAILED, "MailserverCAFile " + ca_name + " cannot be used");
  }
  smtp.SetTls(true, ca_path);
}

namespace {

// A plain file of the configuration directory, opened with `flags`, and
// its full path; -1 for anything else (a refusal is logged).
int open_config_file(const char* who, const CSettings& settings, const std::string& name, int flags,
                     std::string& path) {
  // Base and configuration directory are both read from this one object, so they always come from
  // the same settings.
  const auto main_config = settings.m_main_config.Get();
  const std::string base = main_config->m_base_dir;
  const std::string dir = main_config->m_path_config;
  // An empty name is refused here, before any open.
  if (name.empty() || !Client_Path_Allowed(who, dir, name)) return -1;
  const int fd = Open_Client_File(who, base, dir, name, flags);
  if (fd < 0) return -1;
  struct stat st {};
  // A descriptor that is not a plain file (a directory or a FIFO) is closed here, so the caller
  // only ever gets -1 for it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // The path is a plain concatenation. For example, base "/q/", dir "cfg/" and name "ca.pem" give
  // "/q/cfg/ca.pem".
  path = base + dir + name;
  return fd;
}

}  // namespace

std::string Mail_Config_File(const char* who, const CSettings& settings, const std::string& name) {
  std::string path;
  const int fd = open_config_file(who, settings, name, O_RDONLY, path);
  // The file is opened only to check it and is closed again. Whoever uses the returned path opens
  // it anew.
  if (fd < 0) return std::string();
  ::close(fd);
  return path;
}

std::shared_ptr<const MailFile> Mail_Open_Attachment(const char* who, const CSettings& settings,
                                                     const std::string& name) {
  std::string path;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps an open of a FIFO from
  // waiting.
  const int fd = open_config_file(who, settings, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, path);
  if (fd < 0) return nullptr;
  // From here on the mail reads this descriptor rather than the path, and SendAttachments reads it
  // with pread from offset 0 on every try.
  return std::make_shared<const MailFile>(name, path, fd);
}

std::string Mail_Error_Text(const ECSmtp& e, const MailConfig& config) {
  std::string text = e.Describe();
  // The account matters once the mail could be composed.
  const int code = e.GetErrorNum();
  // Codes from UNDEF_MSG_HEADER to UNDEF_RECIPIENT_MAIL get no account note. The test depends on
  // the numeric order of those codes.
  const bool composed = !(code >= ECSmtp::UNDEF_MSG_HEADER && code <= ECSmtp::UNDEF_RECIPIENT_MAIL);
  if (config.UseWestnet != 0 && composed) {
    text +=
        " - the built-in account is used (UseWestnet=1 in quorvan_mail.ini); UseWestnet=0 sends through "
        "MailSmtpSvr";
    const std::string configured = qv::field_text(config.MailSmtpSvr, sizeof config.MailSmtpSvr);
    // The configured server is named only when one is set.
    if (!configured.empty()) text += " " + configured;
  }
  return text;
}
