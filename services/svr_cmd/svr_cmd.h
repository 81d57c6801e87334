// The server-command daemon: when the value of a configured unit changes in
// the configured way, it runs a shell command or sends a text to a host by
// TCP or UDP. The text comes from the configuration or from a file of the
// configuration directory, and the unit's value can be put into it. Its
// start opens it as "SVR_CMD" when its enabling key is set; it produces no
// telegrams.
//
// The writes of its entries' units go through the send stage, so those
// routed before a stop are still tested and run within the stop's bound,
// and a re-initialisation keeps them. A text a host does not take (it
// cannot be reached) is not held: an action that happens when the host
// comes back, minutes later, is not what the write asked for. It is said
// with its line and counted.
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
  void Thread_Init() override;

  // Builds the entry's text with the value in it and runs or sends it. On
  // the worker; public for tests. False when a text to send did not reach
  // its host (said).
  bool Execute(const SvrCmdEntry& entry, double value);

 protected:
  // Writes to an entry's unit are the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  // The trigger test; kNoLink when a text the write fired did not reach
  // its host, kNoTarget when no entry has its unit.
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // The last text to send reached its host (and after every start): the
  // count of what did not is said when one does again.
  bool Line_Up() const override { return m_reached.load(); }
  bool Holds_While_Down() const override { return false; }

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
  // a close still works with its own list until it starts over. The
  // routing thread reads it to know the entries' units.
  mutable std::mutex m_pending_lock;
  std::shared_ptr<const Run> m_pending;

  // The worker's own.
  std::vector<Entry> m_entries;
  std::string m_config_dir;

  std::atomic<bool> m_reached{true};
};
