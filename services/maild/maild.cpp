// CQuorvan_MAILD: triggers, lock times and the mail of an entry; see maild.h.
#include "services/maild/maild.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "foundation/release.h"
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

constexpr char kWho[] = "MAILD::SendingMail";

}  // namespace

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host) : CQuorvan_MAILD(host, g_settings) {}

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host, const CSettings& settings)
    : CQuorvan_DAEMOND(host, FROM_MAILD), m_settings(settings), m_run(std::make_shared<Run>()) {}

CQuorvan_MAILD::~CQuorvan_MAILD() {
  close();
  wait_for_worker(-1);  // tests only: a mail may still run
}

int64_t CQuorvan_MAILD::Now() const { return Host().Clock().MonotonicMs(); }

int CQuorvan_MAILD::start() {
  close();
  auto run = std::make_shared<Run>();
  run->config = m_settings.m_mail_config.Get();
  if (run->config->UseIte == 0) {
    GiveUpAll("the alarm mail is off (UseIte=0)");
    return 1;
  }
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
  // A restart keeps the queue; the program's stop ends it.
  if (Shutdown_Flag.load()) GiveUpAll("the program stops");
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

void CQuorvan_MAILD::Thread_Cycle() {
  const int64_t due = m_next_try_ms.load();
  if (due != 0 && Now() >= due) {
    const std::shared_ptr<Run> run = current();
    if (run->config) RetryQueued(*run->config);
  }
  CQuorvan_DAEMOND::Thread_Cycle();
}

int CQuorvan_MAILD::Idle_Wait_Ms() const {
  const int64_t due = m_next_try_ms.load();
  if (due == 0) return -1;
  const int64_t left = due - Now();
  if (left <= 0) return 0;
  return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

void CQuorvan_MAILD::Thread_OnTimer_1s() {
  const std::shared_ptr<Run> run = current();
  for (const std::unique_ptr<Entry>& e : run->entries) {
    int32_t v = e->lock_countdown.load();
    while (v > 0 && !e->lock_countdown.compare_exchange_weak(v, v - 1)) {
    }
  }
}

std::size_t CQuorvan_MAILD::Queued() const {
  std::lock_guard<std::mutex> lock(m_queue_lock);
  return m_queue.size();
}

CQuorvan_MAILD::Mail CQuorvan_MAILD::Compose(const MailAlarm& entry) const {
  Mail mail;
  const double value = EibUnit_Get_Value(entry.EIBUnit);
  mail.sender = field(entry.AddrSender, sizeof entry.AddrSender);
  mail.subject = field(entry.Subject, sizeof entry.Subject);
  mail.to = split_list(entry.AddrTo, sizeof entry.AddrTo);
  char line[512];
  mail.body.push_back(field(entry.Body, sizeof entry.Body));
  mail.body.emplace_back();
  mail.body.emplace_back();
  // These two lines carry a line end of their own, which the client sends
  // as an empty line (never as a bare line feed inside the mail).
  std::snprintf(line, sizeof line, "Geraet: %s\n", entry.EIBUnit.Name);
  mail.body.push_back(line);
  std::snprintf(line, sizeof line, "Wert: %.2f\n", value);
  mail.body.push_back(line);
  mail.body.emplace_back();
  mail.body.emplace_back();

  // Attachments are files of the configuration directory: a name that
  // leads elsewhere is refused (logged), a missing file skipped silently.
  long long sum = 0;
  for (const std::string& name : split_list(entry.Filename, sizeof entry.Filename)) {
    const std::string path = Mail_Config_File(kWho, m_settings, name);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    if (sum + static_cast<long long>(st.st_size) > kMaxAttachBytes) {
      const std::string dashes(61, '-');
      mail.body.push_back(dashes);
      mail.body.push_back(dashes);
      mail.body.push_back("ERROR: Attachment exceed 4 MB, cannot attach the file(s)!");
      mail.body.push_back(dashes);
      mail.body.push_back(dashes);
      break;
    }
    sum += static_cast<long long>(st.st_size);
    mail.attachments.push_back(path);
  }
  for (const std::string& path : mail.attachments) log_printf("MAILD::ATACHING FILE: %s\n", path.c_str());
  return mail;
}

bool CQuorvan_MAILD::Transmit(const Mail& mail, const MailConfig& config, std::string& error, bool& for_good,
                              bool& server_failed) const {
  try {
    CSmtp smtp;
    if (m_wait_ms.load() > 0) smtp.SetWaitMs(m_wait_ms.load());
    if (m_dialogue_ms.load() > 0) smtp.SetDialogueMs(m_dialogue_ms.load());
    Mail_Set_Account(smtp, m_settings, config, mail.sender.c_str(),
                     MailAccountNames{qv::kRelease5308 ? "Quorvan" : "Simplarix", "Quorvan"}, kWho);
    smtp.SetSubjectLine(mail.subject.c_str());
    for (const std::string& to : mail.to) smtp.AddToAddress(to.c_str());
    for (const std::string& line : mail.body) smtp.AppendBodyLine(line.c_str());
    for (const std::string& path : mail.attachments) smtp.AddAttachment(path.c_str());
    smtp.Transmit();
    return true;
  } catch (const ECSmtp& e) {
    error = Mail_Error_Text(e, config);
    for_good = e.MailRefusedForGood();
    // A refusal of this mail alone (4xx to the sender, the recipients or
    // the data) says nothing about the mails behind it.
    const int c = e.GetErrorNum();
    const bool this_mail = c == ECSmtp::COMMAND_MAIL_FROM || c == ECSmtp::COMMAND_RCPT_TO ||
                           c == ECSmtp::COMMAND_DATA || c == ECSmtp::MSG_BODY_ERROR;
    server_failed = !for_good && !this_mail;
    return false;
  }
}

void CQuorvan_MAILD::SendingMail(const MailAlarm& entry, const MailConfig& config) {
  log_printf("MAILD::SendingMail\n");
  Mail mail = Compose(entry);
  log_printf("MAILD::Start sending the Mail:\n");
  std::string error;
  bool for_good = false;
  bool server_failed = false;
  if (Transmit(mail, config, error, for_good, server_failed)) {
    log_printf("MAILD::Mail was send successfully\n");
    // The server is back: what waits goes now.
    if (m_next_try_ms.load() != 0) {
      m_backoff_ms = kRetryFirstMs;
      m_next_try_ms.store(Now());
    }
    return;
  }
  log_printf("MAILD::Error: %s\n", error.c_str());
  mail.tries = 1;
  if (for_good) {
    GiveUp(mail, "refused for good");
    return;
  }
  const int64_t now = Now();
  mail.first_failed_ms = now;
  Enqueue(std::move(mail), now);
}

void CQuorvan_MAILD::Enqueue(Mail mail, int64_t now) {
  std::vector<Mail> dropped;
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    if (m_queue.empty()) {
      m_backoff_ms = kRetryFirstMs;
      m_next_try_ms.store(now + kRetryFirstMs);
    }
    while (m_queue.size() >= kRetryQueueLimit) {
      dropped.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    m_queue.push_back(std::move(mail));
    waiting = m_queue.size();
  }
  for (const Mail& m : dropped) GiveUp(m, "the retry queue is full");
  const int64_t next = m_next_try_ms.load() - now;
  log_printf("MAILD::Mail queued for another try in %lld s (%zu waiting)\n",
             static_cast<long long>(next > 0 ? (next + 999) / 1000 : 0), waiting);
}

void CQuorvan_MAILD::RetryQueued(const MailConfig& config) {
  std::deque<Mail> pending;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    pending.swap(m_queue);
  }
  std::deque<Mail> kept;
  bool server_failed = false;
  for (Mail& mail : pending) {
    if (server_failed || Shutdown_Flag.load()) {
      kept.push_back(std::move(mail));
      continue;
    }
    if (Now() - mail.first_failed_ms >= kRetryForMs) {
      GiveUp(mail, "its time is up");
      continue;
    }
    ++mail.tries;
    log_printf("MAILD::Retrying the mail \"%s\" (try %d)\n", mail.subject.c_str(), mail.tries);
    std::string error;
    bool for_good = false;
    if (Transmit(mail, config, error, for_good, server_failed)) {
      log_printf("MAILD::Mail was send successfully\n");
      continue;
    }
    log_printf("MAILD::Error: %s\n", error.c_str());
    if (for_good) {
      GiveUp(mail, "refused for good");
    } else if (Now() - mail.first_failed_ms >= kRetryForMs) {
      GiveUp(mail, "its time is up");
    } else {
      kept.push_back(std::move(mail));
    }
  }
  const int64_t now = Now();
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    // Mails queued meanwhile stay behind the older ones.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) m_queue.push_front(std::move(*it));
    waiting = m_queue.size();
    if (waiting == 0) {
      m_next_try_ms.store(0);
      return;
    }
    m_backoff_ms = m_backoff_ms * 2 < kRetryMaxMs ? m_backoff_ms * 2 : kRetryMaxMs;
    m_next_try_ms.store(now + m_backoff_ms);
  }
  if (Shutdown_Flag.load()) {
    GiveUpAll("the program stops");
    return;
  }
  log_printf("MAILD::Next try in %lld s (%zu waiting)\n", static_cast<long long>(m_backoff_ms / 1000), waiting);
}

void CQuorvan_MAILD::GiveUp(const Mail& mail, const char* why) {
  log_printf("MAILD::Giving up the mail \"%s\" after %d tries: %s\n", mail.subject.c_str(), mail.tries, why);
}

void CQuorvan_MAILD::GiveUpAll(const char* why) {
  std::deque<Mail> all;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    all.swap(m_queue);
    m_next_try_ms.store(0);
  }
  for (const Mail& mail : all) GiveUp(mail, why);
}
