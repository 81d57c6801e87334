// The alarm mail daemon: a write to a watched unit whose value meets the
// trigger of its mail entry ("Mail_%d" of "quorvan_mail.ini") sends a mail
// that names the unit and the value, with files of the configuration
// directory attached, through the SMTP client. After a mail (sent or
// failed) the entry stays quiet for its lock time. It runs only when
// `UseIte` is set and opens as "MAILD" with telegrams and no client
// messages.
//
// Threads: the worker judges the triggers and sends the mails (a mail
// blocks it for the SMTP dialogue); the 1 s tick counts the lock times
// down. Both reach the entries of the current run through a shared
// pointer they copy, so a close that cannot wait out a mail in progress
// frees nothing the mail still reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/daemon.h"
#include "settings/service_files.h"

class CSettings;

class CQuorvan_MAILD : public CQuorvan_DAEMOND {
 public:
  // One configured mail with its run-time part.
  struct Entry {
    MailAlarm alarm;
    double last_value = 0.0;
    std::atomic<int32_t> lock_countdown{0};  // seconds; shared with the tick thread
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
  void Thread_OnTimer_1s() override;

  // Sends the mail of one entry on the calling thread.
  void SendingMail(const MailAlarm& entry, const MailConfig& config);

 private:
  struct Run {
    std::shared_ptr<const MailConfig> config;
    std::vector<std::unique_ptr<Entry>> entries;
  };
  std::shared_ptr<Run> current() const { return std::atomic_load(&m_run); }

  const CSettings& m_settings;
  std::shared_ptr<Run> m_run;  // replaced whole; read with atomic_load
};
