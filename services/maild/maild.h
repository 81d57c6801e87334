// The alarm mail daemon: a write to a watched unit whose value meets the
// trigger of its mail entry ("Mail_%d" of "quorvan_mail.ini") makes a mail
// that names the unit and the value, with files of the configuration
// directory attached. After a mail the entry stays quiet for its lock
// time. The alarm mail runs only when `UseIte` is set and opens as "MAILD"
// with telegrams and no client messages.
//
// The daemon is also the one outbox of the program (CMailOutbox, registered
// with the host for its whole life, whether `UseIte` is set or not): the
// script functions hand their mails to it as the alarm mail does. Its
// sender thread alone talks to the SMTP server, so neither the worker nor
// any caller waits for a slow or silent server; a caller returns as soon as
// its mail is queued.
//
// A mail that could not be sent waits in the same bounded queue and is
// tried again, the pause doubling from kRetryFirstMs up to kRetryMaxMs,
// until kRetryForMs after its first failure; every try and every give-up
// are logged. A failure of the server (unreachable, no TLS) ends a round of
// tries, since the mails behind would fail alike. A refusal for good is
// not tried again: a 5xx reply to the sender, the recipients or the data
// gives that mail up; a 5xx reply to the greeting, EHLO, STARTTLS, AUTH or
// the log-in (535) refuses the account, and every waiting mail is given up
// with it, rather than costing the account one failed log-in after another.
//
// The queue lives as long as the daemon object: a restart of the daemon (a
// changed mail file, a re-initialisation) keeps it and the next try uses
// the new settings; switching the alarm mail off gives its waiting alarm
// mails up. The mails it holds are kept in the spool file (mail_spool.h)
// whenever a mail begins to wait or a kept one leaves, and all of them at
// the program's stop; the first start after it sends them. A stop that
// cannot keep them says how many it lost, and its close returns 0, which
// makes the exit status 1.
//
// Threads: the worker judges the triggers and queues the mails; the sender
// sends them (a mail holds it for the SMTP dialogue, at most
// CSmtp::kDialogueMs); the 1 s tick counts the lock times down. The worker
// and the tick reach the entries of the current run through a shared
// pointer they copy.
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
#include "foundation/log_priority.h"
#include "foundation/mail_outbox.h"
#include "foundation/reader_thread.h"
#include "foundation/wake_event.h"
#include "settings/service_files.h"

class CSettings;
class ECSmtp;
struct SpooledMail;

class CQuorvan_MAILD : public CQuorvan_DAEMOND, public CMailOutbox {
 public:
  // Mails held at most, new and waiting together (each is bounded by the
  // fields of its entry or script call); the oldest gives way to a new one.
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

  explicit CQuorvan_MAILD(CDaemonHost& host);
  // `settings` gives the mail file, the configuration and base directories.
  CQuorvan_MAILD(CDaemonHost& host, const CSettings& settings);
  ~CQuorvan_MAILD() override;

  int start() override;
  int close() override;
  void Close_Own() override;
  bool Held_At_Stop() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override {}
  void Thread_OnTimer_1s() override;

  // Makes the mail of one entry and queues it.
  void SendingMail(const MailAlarm& entry);
  // CMailOutbox: any thread, returns at once.
  void Queue_Mail(OutgoingMail mail) override;

  // Mails held: not sent yet, or waiting for another try.
  std::size_t Queued() const;
  // Tests: the clock moved, the sender looks again.
  void Wake_Sender() { m_sender_wake.Wake(); }
  // Tests shorten the SMTP client's waits (0: the client's own).
  void SetMailWaits(int wait_ms, int dialogue_ms) {
    m_wait_ms = wait_ms;
    m_dialogue_ms = dialogue_ms;
  }

 private:
  struct Run {
    std::shared_ptr<const MailConfig> config;
    std::vector<std::unique_ptr<Entry>> entries;
  };
  std::shared_ptr<Run> current() const { return std::atomic_load(&m_run); }

  // A mail in the queue.
  struct Held {
    uint64_t id = 0;
    OutgoingMail mail;
    int tries = 0;                // 0: not tried yet; from 1 on it waits for another try
    int64_t first_failed_ms = 0;  // monotonic
    bool in_flight = false;       // the sender is trying it
    bool in_spool = false;        // the spool file holds it
    bool delivered = false;       // the server took it; its dialogue is ending
  };
  // What the sender does next.
  struct Step {
    uint64_t id = 0;  // 0: nothing now
    bool retry = false;
    int wait_ms = -1;
  };
  struct Outcome {
    bool sent = false;
    bool mail_for_good = false;
    bool account_for_good = false;
    bool server_failed = false;
    std::string error;
  };

  OutgoingMail Compose(const MailAlarm& entry) const;
  // `id`: the held mail, which leaves the spool as soon as the server has
  // taken it.
  Outcome Transmit(const OutgoingMail& mail, uint64_t id);
  // The server took the held mail `id`: a kill before its dialogue ends
  // must not have the next start send it again.
  void Took_Mail(uint64_t id);
  void Sender();
  void Start_Sender();
  Step Next_Step();
  void Try(uint64_t id, bool retry);
  // Mails that failed once and wait for another try (in flight or not).
  std::size_t Waiting_Locked() const;
  // Lines said once the queue's lock is let go, each with its priority.
  struct QueueLine {
    qv::LogPriority priority;
    std::string text;
  };
  using QueueLines = std::vector<QueueLine>;
  static void Say(const QueueLines& lines);
  // The end of a retry round: the next one after the doubled pause.
  void End_Round_Locked(int64_t now, QueueLines& lines);
  // Returns the mail after the one given up.
  std::deque<Held>::iterator Give_Up_Locked(std::deque<Held>::iterator it, const char* why, QueueLines& lines);
  // Gives up the held mails that `which` selects (none in flight).
  template <class Which>
  void Give_Up_Where_Locked(Which which, const char* why, QueueLines& lines);
  template <class Which>
  void Give_Up_Where(Which which, const char* why);
  void Load_Spool();
  // Writes every held mail into the spool file (removes it when none is
  // held) when a mail began to wait or a kept one left since the last
  // write, or `always`. False when it could not be written (logged).
  bool Save_Spool(bool always);
  std::string Spool_Path() const;
  int64_t Now() const;

  const CSettings& m_settings;
  std::shared_ptr<Run> m_run;  // replaced whole; read with atomic_load

  mutable std::mutex m_queue_lock;
  std::deque<Held> m_queue;              // guarded by m_queue_lock, oldest first
  uint64_t m_next_id = 0;                // guarded by m_queue_lock
  int64_t m_next_try_ms = 0;             // guarded; monotonic, 0 while nothing waits
  int64_t m_backoff_ms = kRetryFirstMs;  // guarded
  std::deque<uint64_t> m_round;          // guarded: waiting mails still to try in this round
  bool m_round_running = false;          // guarded
  bool m_spool_dirty = false;            // guarded: the spool file is behind the queue
  bool m_stopped = false;                // guarded: the program's stop closed the daemon

  std::mutex m_spool_lock;                  // one writer of the spool file at a time
  std::atomic<bool> m_spool_loaded{false};  // set by the first start
  bool m_spool_failed = false;              // guarded by m_spool_lock: the last write failed (logged once)

  qv::WakeEvent m_sender_wake;
  qv::ReaderThread m_sender;
  std::atomic<int> m_wait_ms{0};
  std::atomic<int> m_dialogue_ms{0};
};
