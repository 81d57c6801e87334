// CQuorvan_MAILD: triggers, lock times and the mail of an entry; see maild.h.
#include "services/maild/maild.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "services/smtp/mail_account.h"
#include "services/smtp/smtp.h"
#include "settings/settings.h"

namespace {

// Attachments of an alarm mail together: at most this many bytes.
constexpr long long kMaxAttachBytes = 4000000;

// The pieces of a list of addresses or file names: separated by any of
// ",", ";" and blank, empty pieces left out.
std::vector<std::string> split_list(const char* text, std::size_t width) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < width && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == ',' || c == ';' || c == ' ') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

bool triggers(int typ, double v, double last) {
  switch (typ) {
    case 0: return v != 0.0 && last == 0.0;
    case 1: return v == 0.0 && last != 0.0;
    case 2: return v != last;
    case 3: return true;
    default: return false;
  }
}

std::string field(const char* text, std::size_t width) { return std::string(text, strnlen(text, width)); }

}  // namespace

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host) : CQuorvan_MAILD(host, g_settings) {}

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host, const CSettings& settings)
    : CQuorvan_DAEMOND(host, FROM_MAILD), m_settings(settings), m_run(std::make_shared<Run>()) {}

CQuorvan_MAILD::~CQuorvan_MAILD() {
  close();
  while (m_thread_running.load() == 1) qv::sleep_ms(1);  // tests only: a mail may still run
}

int CQuorvan_MAILD::start() {
  close();
  auto run = std::make_shared<Run>();
  run->config = m_settings.m_mail_config.Get();
  if (run->config->UseIte == 0) return 1;
  for (const MailAlarm& alarm : run->config->alarms) {
    auto entry = std::make_unique<Entry>();
    entry->alarm = alarm;
    run->entries.push_back(std::move(entry));
  }
  std::atomic_store(&m_run, run);
  return open(1, 0, "MAILD");
}

int CQuorvan_MAILD::close() {
  log_printf("MAILD::close()\n");
  CQuorvan_DAEMOND::close();
  // A worker still in a mail keeps its own reference to the entries.
  std::atomic_store(&m_run, std::make_shared<Run>());
  return 1;
}

void CQuorvan_MAILD::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.cmd != CMD_WRITE) return;
  const std::shared_ptr<Run> run = current();
  if (!run->config) return;
  for (const std::unique_ptr<Entry>& e : run->entries) {
    EibUnit& unit = e->alarm.EIBUnit;
    if (unit.Name[0] == '\0' || unit.Eis_Typ == 0 || !EibUnit_Match(unit, tgm.dst_addr)) continue;
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    const double v = eis_decode(unit.Eis_Typ, unit.Value, unit.Signed);
    const bool fire = triggers(e->alarm.Typ, v, e->last_value);
    e->last_value = v;
    if (!fire || e->lock_countdown.load() != 0) continue;
    SendingMail(e->alarm, *run->config);
    e->lock_countdown.store(e->alarm.Sleeptime);
  }
}

void CQuorvan_MAILD::Thread_OnTimer_1s() {
  const std::shared_ptr<Run> run = current();
  for (const std::unique_ptr<Entry>& e : run->entries) {
    int32_t v = e->lock_countdown.load();
    while (v > 0 && !e->lock_countdown.compare_exchange_weak(v, v - 1)) {
    }
  }
}

void CQuorvan_MAILD::SendingMail(const MailAlarm& entry, const MailConfig& config) {
  log_printf("MAILD::SendingMail\n");
  const double value = EibUnit_Get_Value(entry.EIBUnit);
  try {
    CSmtp mail;
    Mail_Set_Account(mail, config, field(entry.AddrSender, sizeof entry.AddrSender).c_str(),
                     MailAccountNames{qv::kRelease5308 ? "Quorvan" : "Simplarix", "Quorvan"});
    mail.SetSubjectLine(field(entry.Subject, sizeof entry.Subject).c_str());
    for (const std::string& to : split_list(entry.AddrTo, sizeof entry.AddrTo)) mail.AddToAddress(to.c_str());

    char line[512];
    mail.AppendBodyLine(field(entry.Body, sizeof entry.Body).c_str());
    mail.AppendBodyLine("");
    mail.AppendBodyLine("");
    // These two lines carry a line end of their own, which the client sends
    // as an empty line (never as a bare line feed inside the mail).
    std::snprintf(line, sizeof line, "Geraet: %s\n", entry.EIBUnit.Name);
    mail.AppendBodyLine(line);
    std::snprintf(line, sizeof line, "Wert: %.2f\n", value);
    mail.AppendBodyLine(line);
    mail.AppendBodyLine("");
    mail.AppendBodyLine("");

    std::vector<std::string> kept;
    long long sum = 0;
    for (const std::string& name : split_list(entry.Filename, sizeof entry.Filename)) {
      const std::string path = m_settings.Config_Path(name.c_str());
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;  // a missing file is skipped silently
      if (sum + static_cast<long long>(st.st_size) > kMaxAttachBytes) {
        const std::string dashes(61, '-');
        mail.AppendBodyLine(dashes.c_str());
        mail.AppendBodyLine(dashes.c_str());
        mail.AppendBodyLine("ERROR: Attachment exceed 4 MB, cannot attach the file(s)!");
        mail.AppendBodyLine(dashes.c_str());
        mail.AppendBodyLine(dashes.c_str());
        break;
      }
      sum += static_cast<long long>(st.st_size);
      kept.push_back(path);
    }
    for (const std::string& path : kept) {
      log_printf("MAILD::ATACHING FILE: %s\n", path.c_str());
      mail.AddAttachment(path.c_str());
    }
    log_printf("MAILD::Start sending the Mail:\n");
    mail.Transmit();
    log_printf("MAILD::Mail was send successfully\n");
  } catch (const ECSmtp& e) {
    log_printf("MAILD::Error: %s\n", e.GetErrorText());
  }
}
