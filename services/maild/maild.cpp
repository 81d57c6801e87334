// CQuorvan_MAILD: triggers, lock times, the mail of an entry, the outbox's
// queue, its sender and its spool; see maild.h.
#include "services/maild/maild.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/atomic_file.h"
#include "foundation/eis_codec.h"
#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "services/maild/mail_spool.h"
#include "services/smtp/mail_account.h"
#include "services/smtp/smtp.h"
#include "settings/settings.h"

namespace {

// Attachments of an alarm mail together: at most this many bytes.
constexpr long long kMaxAttachBytes = 4000000;
// The largest spool file read back: far above what kRetryQueueLimit mails
// of bounded fields write.
constexpr long long kMaxSpoolBytes = 4 * 1024 * 1024;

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

constexpr char kWho[] = "MAILD::SendingMail";

// The prefix of a mail's dialogue lines: those of whoever made it.
const char* prefix_of(OutgoingMail::From from) {
  switch (from) {
    case OutgoingMail::From::ScriptBlock:
      return "CLogic_GUI_Control_SCRIPT::";
    case OutgoingMail::From::ScriptDaemon:
      return "SCRIPT::";
    case OutgoingMail::From::Alarm:
      break;
  }
  return "MAILD::";
}

std::string who_of(OutgoingMail::From from) {
  return from == OutgoingMail::From::Alarm ? std::string(kWho) : std::string(prefix_of(from)) + "qvn_sendmail";
}

bool is_alarm(const OutgoingMail& mail) { return mail.from == OutgoingMail::From::Alarm; }

// The pause after a round of retries that failed.
int64_t doubled(int64_t pause) { return std::min(pause * 2, CQuorvan_MAILD::kRetryMaxMs); }

}  // namespace

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host) : CQuorvan_MAILD(host, host.Settings()) {}

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host, const CSettings& settings)
    : CQuorvan_DAEMOND(host, FROM_MAILD), m_settings(settings), m_run(std::make_shared<Run>()) {
  Host().RegisterMailOutbox(*this);
}

CQuorvan_MAILD::~CQuorvan_MAILD() {
  Host().UnregisterMailOutbox(*this);
  close();
  m_sender.Stop();  // tests only: a mail may still run
  wait_for_worker(-1);
}

int64_t CQuorvan_MAILD::Now() const { return Host().Clock().MonotonicMs(); }

int CQuorvan_MAILD::start() {
  close();
  if (!m_spool_loaded) {
    m_spool_loaded = true;
    Load_Spool();
  }
  auto run = std::make_shared<Run>();
  run->config = m_settings.m_mail_config.Get();
  if (run->config->UseIte == 0) {
    // The script functions' mails do not depend on the alarm mail's switch.
    Give_Up_Where([](const Held& h) { return is_alarm(h.mail); }, "the alarm mail is off (UseIte=0)");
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
  return CQuorvan_DAEMOND::close();
}

// After the worker: its exit queues what its telegrams trigger.
void CQuorvan_MAILD::Close_Own() { std::atomic_store(&m_run, std::make_shared<Run>()); }

// A restart keeps the queue and its sender; the program's stop keeps the
// mails in the spool file.
bool CQuorvan_MAILD::Held_At_Stop() {
  // A stop before the first start leaves the spool as it found it.
  if (!m_spool_loaded.load()) return true;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    if (m_stopped) return true;
    m_stopped = true;
  }
  // A mail in its dialogue is kept with the others: sent twice rather than
  // lost when its server takes it after all.
  m_sender.RequestStop();
  m_sender.WaitEnd(kStopWaitMs);
  return Save_Spool(true);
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
    SendingMail(e->alarm);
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

std::size_t CQuorvan_MAILD::Queued() const {
  std::lock_guard<std::mutex> lock(m_queue_lock);
  return m_queue.size();
}

OutgoingMail CQuorvan_MAILD::Compose(const MailAlarm& entry) const {
  OutgoingMail mail;
  mail.from = OutgoingMail::From::Alarm;
  const double value = EibUnit_Get_Value(entry.EIBUnit);
  mail.sender = qv::field_text(entry.AddrSender, sizeof entry.AddrSender);
  mail.subject = qv::field_text(entry.Subject, sizeof entry.Subject);
  mail.to = split_list(entry.AddrTo, sizeof entry.AddrTo);
  char line[512];
  mail.body.push_back(qv::field_text(entry.Body, sizeof entry.Body));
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

  // Attachments are files of the configuration directory, opened here once
  // and sent from these descriptors: a name that leads elsewhere or a link
  // is refused (logged), a missing file skipped silently.
  long long sum = 0;
  for (const std::string& name : split_list(entry.Filename, sizeof entry.Filename)) {
    std::shared_ptr<const MailFile> file = Mail_Open_Attachment(kWho, m_settings, name);
    struct stat st {};
    if (!file || ::fstat(file->Fd(), &st) != 0) continue;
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
    mail.attachments.push_back(std::move(file));
  }
  for (const auto& file : mail.attachments) log_printf("MAILD::ATACHING FILE: %s\n", file->Path().c_str());
  return mail;
}

void CQuorvan_MAILD::SendingMail(const MailAlarm& entry) {
  log_printf("MAILD::SendingMail\n");
  Queue_Mail(Compose(entry));
}

// ------------------------------------------------------------------ queue

void CQuorvan_MAILD::Queue_Mail(OutgoingMail mail) {
  QueueLines lines;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    while (m_queue.size() >= kRetryQueueLimit) {
      auto oldest = m_queue.begin();
      while (oldest != m_queue.end() && oldest->in_flight) ++oldest;
      if (oldest == m_queue.end()) break;
      Give_Up_Locked(oldest, "the retry queue is full", lines);
    }
    Held held;
    held.id = ++m_next_id;
    held.mail = std::move(mail);
    m_queue.push_back(std::move(held));
    stopped = m_stopped;
  }
  Say(lines);
  if (stopped) {
    // After the stop closed the daemon: kept at once, or said lost.
    Save_Spool(true);
    return;
  }
  Start_Sender();
  m_sender_wake.Wake();
}

void CQuorvan_MAILD::Say(const QueueLines& lines) {
  for (const QueueLine& line : lines) log_printf_at(line.priority, "%s", line.text.c_str());
}

std::deque<CQuorvan_MAILD::Held>::iterator CQuorvan_MAILD::Give_Up_Locked(std::deque<Held>::iterator it,
                                                                          const char* why, QueueLines& lines) {
  char line[512];
  std::snprintf(line, sizeof line, "MAILD::Giving up the mail \"%s\" after %d tries: %s\n", it->mail.subject.c_str(),
                it->tries, why);
  // The mail is lost: an error, whatever the words.
  lines.push_back({qv::LogPriority::kError, line});
  if (it->in_spool) m_spool_dirty = true;
  return m_queue.erase(it);
}

template <class Which>
void CQuorvan_MAILD::Give_Up_Where_Locked(Which which, const char* why, QueueLines& lines) {
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    it = !it->in_flight && which(*it) ? Give_Up_Locked(it, why, lines) : it + 1;
  }
}

template <class Which>
void CQuorvan_MAILD::Give_Up_Where(Which which, const char* why) {
  QueueLines lines;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    Give_Up_Where_Locked(which, why, lines);
  }
  Say(lines);
  if (!lines.empty()) m_sender_wake.Wake();  // the spool follows
}

// ----------------------------------------------------------------- sender

void CQuorvan_MAILD::Start_Sender() {
  if (m_sender.Running()) return;
  m_sender.Start(
      "MAILD sender", [this] { Sender(); }, [this] { m_sender_wake.Wake(); });
}

void CQuorvan_MAILD::Sender() {
  for (;;) {
    // The spool first: a mail that began to wait, or a kept one that left.
    Save_Spool(false);
    if (m_sender.Stopping()) return;
    const Step step = Next_Step();
    if (step.id != 0) {
      Try(step.id, step.retry);
    } else {
      m_sender_wake.Wait(step.wait_ms);
    }
  }
}

CQuorvan_MAILD::Step CQuorvan_MAILD::Next_Step() {
  QueueLines lines;
  Step step;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    const int64_t now = Now();
    // New mails first: an alarm does not wait behind a round of retries.
    for (const Held& h : m_queue) {
      if (h.tries == 0 && !h.in_flight) {
        step.id = h.id;
        break;
      }
    }
    while (step.id == 0) {
      if (!m_round.empty()) {
        const uint64_t id = m_round.front();
        m_round.pop_front();
        for (const Held& h : m_queue) {
          if (h.id == id && !h.in_flight) {
            step.id = id;
            step.retry = true;
          }
        }
        continue;
      }
      if (m_round_running) {
        End_Round_Locked(now, lines);
        continue;
      }
      bool waiting = false;
      for (const Held& h : m_queue) waiting = waiting || (h.tries > 0 && !h.in_flight);
      if (!waiting || m_next_try_ms == 0) break;
      if (now < m_next_try_ms) {
        const int64_t left = m_next_try_ms - now;
        step.wait_ms = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
        break;
      }
      // A new round: every mail that waits now, oldest first.
      m_round_running = true;
      for (const Held& h : m_queue) {
        if (h.tries > 0 && !h.in_flight) m_round.push_back(h.id);
      }
    }
  }
  Say(lines);
  return step;
}

std::size_t CQuorvan_MAILD::Waiting_Locked() const {
  return static_cast<std::size_t>(
      std::count_if(m_queue.begin(), m_queue.end(), [](const Held& h) { return h.tries > 0; }));
}

void CQuorvan_MAILD::End_Round_Locked(int64_t now, QueueLines& lines) {
  m_round_running = false;
  m_round.clear();
  const std::size_t waiting = Waiting_Locked();
  if (waiting == 0) {
    m_next_try_ms = 0;
    return;
  }
  m_backoff_ms = doubled(m_backoff_ms);
  m_next_try_ms = now + m_backoff_ms;
  char line[128];
  std::snprintf(line, sizeof line, "MAILD::Next try in %lld s (%zu waiting)\n",
                static_cast<long long>(m_backoff_ms / 1000), waiting);
  lines.push_back({qv::LogPriority::kInfo, line});
}

void CQuorvan_MAILD::Try(uint64_t id, bool retry) {
  OutgoingMail mail;
  int tries = 0;
  QueueLines lines;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    auto it = m_queue.begin();
    while (it != m_queue.end() && it->id != id) ++it;
    if (it == m_queue.end()) return;
    if (retry && Now() - it->first_failed_ms >= kRetryForMs) {
      Give_Up_Locked(it, "its time is up", lines);
    } else {
      it->in_flight = true;
      if (retry) ++it->tries;
      tries = it->tries;
      mail = it->mail;
    }
  }
  Say(lines);
  if (!lines.empty()) return;

  const char* prefix = prefix_of(mail.from);
  if (retry) {
    log_printf("MAILD::Retrying the mail \"%s\" (try %d)\n", mail.subject.c_str(), tries);
  } else {
    log_printf("%sStart sending the Mail:\n", prefix);
  }
  const Outcome out = Transmit(mail, id);
  if (out.sent) {
    if (!out.error.empty()) log_printf("%sError: %s (after the server took the mail)\n", prefix, out.error.c_str());
    log_printf("%sMail was send successfully\n", prefix);
  } else {
    log_printf("%sError: %s\n", prefix, out.error.c_str());
  }

  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    auto it = m_queue.begin();
    while (it != m_queue.end() && it->id != id) ++it;
    if (it == m_queue.end()) return;
    it->in_flight = false;
    bool waited_before = false;
    for (const Held& h : m_queue) waited_before = waited_before || (h.id != id && h.tries > 0);
    if (!retry) it->tries = 1;  // this try
    if (out.sent) {
      if (it->in_spool) m_spool_dirty = true;
      m_queue.erase(it);
      // The server is back: what waits goes now.
      if (!retry && waited_before && !m_round_running) {
        m_backoff_ms = kRetryFirstMs;
        m_next_try_ms = now;
      }
    } else if (out.account_for_good) {
      // Every mail through this account would be refused alike.
      Give_Up_Locked(it, "the server refuses the account", lines);
      Give_Up_Where_Locked([](const Held& h) { return h.tries > 0; }, "the server refuses the account", lines);
      m_round.clear();
    } else if (out.mail_for_good) {
      Give_Up_Locked(it, "refused for good", lines);
    } else if (!retry) {
      it->first_failed_ms = now;
      m_spool_dirty = true;
      if (!waited_before) {
        m_backoff_ms = kRetryFirstMs;
        m_next_try_ms = now + kRetryFirstMs;
      }
      const std::size_t waiting = Waiting_Locked();
      // Inside a round the next one comes after the round's doubled pause.
      const int64_t next = m_round_running ? doubled(m_backoff_ms) : m_next_try_ms - now;
      char line[128];
      std::snprintf(line, sizeof line, "MAILD::Mail queued for another try in %lld s (%zu waiting)\n",
                    static_cast<long long>(next > 0 ? (next + 999) / 1000 : 0), waiting);
      lines.push_back({qv::LogPriority::kInfo, line});
    } else if (now - it->first_failed_ms >= kRetryForMs) {
      Give_Up_Locked(it, "its time is up", lines);
    } else if (out.server_failed) {
      // The mails behind would fail alike: the round ends here.
      m_round.clear();
    }
  }
  Say(lines);
}

void CQuorvan_MAILD::Took_Mail(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    auto it = m_queue.begin();
    while (it != m_queue.end() && it->id != id) ++it;
    if (it == m_queue.end() || !it->in_spool) return;
    it->delivered = true;
    m_spool_dirty = true;
  }
  Save_Spool(false);
}

CQuorvan_MAILD::Outcome CQuorvan_MAILD::Transmit(const OutgoingMail& mail, uint64_t id) {
  Outcome out;
  // The account as the settings give it now: a changed mail file counts
  // from the next try on.
  const std::shared_ptr<const MailConfig> config = m_settings.m_mail_config.Get();
  const bool alarm = is_alarm(mail);
  CSmtp smtp;
  try {
    if (m_wait_ms.load() > 0) smtp.SetWaitMs(m_wait_ms.load());
    if (m_dialogue_ms.load() > 0) smtp.SetDialogueMs(m_dialogue_ms.load());
    const MailAccountNames names{alarm && !qv::kRelease5308 ? "Simplarix" : "Quorvan", "Quorvan"};
    Mail_Set_Account(smtp, m_settings, *config, mail.sender.c_str(), names, who_of(mail.from).c_str());
    smtp.SetSubjectLine(mail.subject.c_str());
    for (const std::string& to : mail.to) smtp.AddToAddress(to.c_str());
    for (const std::string& line : mail.body) smtp.AppendBodyLine(line.c_str());
    for (const auto& file : mail.attachments) smtp.AddAttachment(file);
    smtp.SetOnAccepted([this, id] { Took_Mail(id); });
    smtp.Transmit();
    out.sent = true;
  } catch (const ECSmtp& e) {
    out.error = Mail_Error_Text(e, *config);
    // The server took the mail before the failure (at QUIT): another try
    // would send it twice.
    out.sent = smtp.MailAccepted();
    if (out.sent) return out;
    out.mail_for_good = e.MailRefusedForGood();
    out.account_for_good = e.AccountRefusedForGood();
    // A refusal of this mail alone (4xx to the sender, the recipients or
    // the data) says nothing about the mails behind it.
    const int c = e.GetErrorNum();
    const bool this_mail = c == ECSmtp::COMMAND_MAIL_FROM || c == ECSmtp::COMMAND_RCPT_TO ||
                           c == ECSmtp::COMMAND_DATA || c == ECSmtp::MSG_BODY_ERROR;
    out.server_failed = !out.mail_for_good && !out.account_for_good && !this_mail;
  }
  return out;
}

// ------------------------------------------------------------------ spool

std::string CQuorvan_MAILD::Spool_Path() const {
  return std::string(m_settings.m_main_config.Get()->m_base_dir) + kMailSpoolFileName;
}

void CQuorvan_MAILD::Load_Spool() {
  const std::string path = Spool_Path();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;  // nothing kept
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && static_cast<long long>(text.size()) <= kMaxSpoolBytes) {
    text.append(buffer, n);
  }
  std::fclose(f);
  std::size_t skipped = 0;
  const std::vector<SpooledMail> kept = parse_mail_spool(text.data(), text.size(), kRetryQueueLimit, skipped);
  if (static_cast<long long>(text.size()) > kMaxSpoolBytes) {
    log_printf("MAILD::Spool %s is larger than %lld bytes: read in part\n", path.c_str(), kMaxSpoolBytes);
  }
  if (skipped > 0) log_printf("MAILD::Spool %s: %zu entries are no mail, left out\n", path.c_str(), skipped);
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    for (const SpooledMail& s : kept) {
      Held held;
      held.id = ++m_next_id;
      held.mail.from = s.from;
      held.mail.sender = s.sender;
      held.mail.subject = s.subject;
      held.mail.to = s.to;
      held.mail.body = s.body;
      for (const std::string& name : s.attachments) {
        if (auto file = Mail_Open_Attachment(who_of(s.from).c_str(), m_settings, name)) {
          held.mail.attachments.push_back(std::move(file));
        }
      }
      held.tries = s.tries;
      held.first_failed_ms = now - s.waited_ms;
      held.in_spool = true;
      if (m_queue.size() < kRetryQueueLimit) m_queue.push_back(std::move(held));
    }
    // What waited goes at once.
    m_backoff_ms = kRetryFirstMs;
    m_next_try_ms = now;
    m_spool_dirty = skipped > 0;
  }
  log_printf("MAILD::%zu mails from the spool %s are sent again\n", kept.size(), path.c_str());
  if (!kept.empty() || skipped > 0) {
    Start_Sender();
    m_sender_wake.Wake();
  }
}

bool CQuorvan_MAILD::Save_Spool(bool always) {
  std::lock_guard<std::mutex> writer(m_spool_lock);
  std::vector<SpooledMail> mails;
  {
    std::lock_guard<std::mutex> lock(m_queue_lock);
    if (!always && !m_spool_dirty) return true;
    m_spool_dirty = false;
    const int64_t now = Now();
    for (Held& h : m_queue) {
      if (h.delivered) continue;
      h.in_spool = true;
      SpooledMail s;
      s.from = h.mail.from;
      s.sender = h.mail.sender;
      s.subject = h.mail.subject;
      s.to = h.mail.to;
      s.body = h.mail.body;
      for (const auto& file : h.mail.attachments) s.attachments.push_back(file->Name());
      s.tries = h.tries;
      s.waited_ms = h.tries > 0 && now > h.first_failed_ms ? now - h.first_failed_ms : 0;
      mails.push_back(std::move(s));
    }
  }
  const std::string path = Spool_Path();
  bool ok = true;
  const char* reason = "";
  if (mails.empty()) {
    ok = std::remove(path.c_str()) == 0 || errno == ENOENT;
    if (!ok) reason = std::strerror(errno);
  } else {
    ok = qv::atomic_write_file(path, mail_spool_text(mails), 0600);
    if (!ok) reason = std::strerror(errno != 0 ? errno : EIO);
  }
  if (ok) {
    m_spool_failed = false;
    return true;
  }
  bool stopped = false;
  {
    // Written again at the next change.
    std::lock_guard<std::mutex> lock(m_queue_lock);
    for (Held& h : m_queue) h.in_spool = false;
    stopped = m_stopped;
  }
  if (stopped && always) {
    // The stop's own write, or one after it: said with its count.
    log_printf("MAILD::close - %zu mails could not be kept in %s (%s): lost\n", mails.size(), path.c_str(), reason);
  } else if (!m_spool_failed && !stopped) {
    log_printf("MAILD::Spool %s not written (%s): the waiting mails are lost if the program ends\n", path.c_str(),
               reason);
  }
  m_spool_failed = true;
  return false;
}
