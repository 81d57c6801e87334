// The server-command daemon: when the value of a configured unit changes in
// the configured way, it runs a shell command or sends a text to a host by
// TCP or UDP. The text comes from the configuration or from a file of the
// configuration directory, and the unit's value can be put into it. Its
// start opens it as "SVR_CMD" when its enabling key is set; it produces no
// telegrams.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "settings/service_files.h"

class CQuorvan_SVR_CMD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SVR_CMD(CDaemonHost& host);
  int start() override;
  int close() override;
  void Thread_Init() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;

  // Builds the entry's text with the value in it and runs or sends it. On
  // the worker; public for tests.
  void Execute(const SvrCmdEntry& entry, double value);

 private:
  // What a start hands to the worker: the entries and the configuration
  // directory they read their files from.
  struct Run {
    std::vector<SvrCmdEntry> entries;
    std::string config_dir;
  };
  struct Entry {
    SvrCmdEntry config;
    double last_value = 0;
  };

  // The entry's text, or false when it cannot be built (logged).
  bool build_text(const SvrCmdEntry& entry, std::string& text) const;

  // Set by start, taken by the worker's Thread_Init: a worker that outlived
  // a close still works with its own list until it starts over.
  std::mutex m_pending_lock;
  std::shared_ptr<const Run> m_pending;

  // The worker's own.
  std::vector<Entry> m_entries;
  std::string m_config_dir;

  // Cuts a connect short when the daemon closes.
  std::atomic<bool> m_stop_send{false};
};
