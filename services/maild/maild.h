// The alarm mail daemon: a write to a watched unit whose value meets the
// trigger of its mail entry ("Mail_%d" of "quorvan_mail.ini") sends a mail
// that names the unit and the value, with files of the configuration
// directory attached, through the SMTP client. After a mail (sent or
// failed) the entry stays quiet for its lock time. It runs only when
// `UseIte` is set and opens as "MAILD" with telegrams and no client
// messages.
//
// A mail that could not be sent waits in a bounded queue and is tried
// again, the pause doubling from kRetryFirstMs up to kRetryMaxMs, until
// kRetryForMs after its first failure; every try and the give-up are
// logged. A failure of the server or the account (unreachable, no TLS,
// log-in refused) ends a round of tries, since the mails behind would fail
// alike; a mail the server refuses for good (a 5xx reply to the sender,
// the recipients or the data) is given up at once. The queue lives as long
// as the daemon object, so a restart of the daemon (a changed mail file, a
// re-initialisation) keeps it and the next try uses the new settings; what
// is still queued at the program's stop, or when the mail daemon is
// switched off, is given up with a log line.
//
// Threads: the worker judges the triggers and sends the mails (a mail
// blocks it for the SMTP dialogue, at most CSmtp::kDialogueMs); the 1 s
// tick counts the lock times down. Both reach the entries of the current
// run through a shared pointer they copy, so a close that cannot wait out
// a mail in progress frees nothing the mail still reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "settings/service_files.h"

class CSettings;
class ECSmtp;

class CQuorvan_MAILD : public CQuorvan_DAEMOND {
 public:
  // Mails waiting for another try: at most this many (each is bounded by
  // the fields of its entry); the oldest gives way to a new one.
  static constexpr std::size_t kRetryQueueLimit = 32;
  static constexpr int64_t kRetryFirstMs = 10000;
  static constexpr int64_t kRetryMaxMs = 300000;
  static constexpr int64_t kRetryForMs = 3600000;

  // One configured mail with its run-time part.
  struct Entry {
    MailAlarm alarm;
    double last_value = 0.0;
    std::atomic<int32_t> lock_countdown{0};  // seconds; shared with the tick thread
  };

  // One alarm mail as it goes out; rebuilt into a fresh client at every try.
  struct Mail {
    std::string sender;
    std::string subject;
    std::vector<std::string> to;
    std::vector<std::string> body;
    std::vector<std::string> attachments;  // checked paths
    int tries = 0;
    int64_t first_failed_ms = 0;  // monotonic
  };

  explicit CQuorvan_MAILD(CDaemonHost& host);
  // `settings` gives the mail file and the configuration directory.
  CQuorvan_MAILD(CDaemonHost& host, const CSettings& settings);
  ~CQuorvan_MAILD() override;

  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override {}
  void Thread_Exit() override {}
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;

  // Sends the mail of one entry on the calling thread; a failed mail is
  // queued for another try.
  void SendingMail(const MailAlarm& entry, const MailConfig& config);

  // Mails waiting for another try.
  std::size_t Queued() const;
  // Tests shorten the SMTP client's waits (0: the client's own).
  void SetMailWaits(int wait_ms, int dialogue_ms) {
    m_wait_ms = wait_ms;
    m_dialogue_ms = dialogue_ms;
  }

 protected:
  int Idle_Wait_Ms() const override;

 private:
  struct Run {
    std::shared_ptr<const MailConfig> config;
    std::vector<std::unique_ptr<Entry>> entries;
  };
  std::shared_ptr<Run> current() const { return std::atomic_load(&m_run); }

  Mail Compose(const MailAlarm& entry) const;
  // One try; false with the failure in `error`.
  bool Transmit(const Mail& mail, const MailConfig& config, std::string& error, bool& for_good,
                bool& server_failed) const;
  void Enqueue(Mail mail, int64_t now);
  // Tries the queued mails that are due (worker).
  void RetryQueued(const MailConfig& config);
  void GiveUp(const Mail& mail, const char* why);
  void GiveUpAll(const char* why);
  int64_t Now() const;

  const CSettings& m_settings;
  std::shared_ptr<Run> m_run;  // replaced whole; read with atomic_load

  mutable std::mutex m_queue_lock;
  std::deque<Mail> m_queue;               // guarded by m_queue_lock
  std::atomic<int64_t> m_next_try_ms{0};  // monotonic; 0 while nothing waits
  int64_t m_backoff_ms = kRetryFirstMs;   // worker only
  std::atomic<int> m_wait_ms{0};
  std::atomic<int> m_dialogue_ms{0};
};
