// The Sonos daemon: when the value of a configured unit changes in the
// configured way, it sends one of the fixed UPnP control requests (or a
// request text of the user's own) to a player. It reads nothing back and
// produces no telegrams. Its entry list and edge test are those of the
// server commands. Its start opens it as "SONOS" when its enabling key is
// set.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/daemon.h"
#include "settings/device_files.h"

class CQuorvan_SONOS : public CQuorvan_DAEMOND {
 public:
  // The pause before each follow-up request of a URI request.
  static constexpr uint32_t kFollowUpPauseMs = 500;

  explicit CQuorvan_SONOS(CDaemonHost& host);
  int start() override;
  int close() override;
  void Thread_Init() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;

  // Builds and sends the request(s) of one entry for the unit's value. On
  // the worker; public for tests.
  void doCmd(const SonosCmdEntry& entry, double value);

 private:
  struct Entry {
    SonosCmdEntry config;
    double last_value = 0;
  };

  // One request to the entry's player.
  void send(const SonosCmdEntry& entry, const std::string& request);

  // Set by start, taken by the worker's Thread_Init: a worker that outlived
  // a close keeps its own list until it starts over.
  std::mutex m_pending_lock;
  std::shared_ptr<const std::vector<SonosCmdEntry>> m_pending;

  std::vector<Entry> m_entries;  // the worker's own

  // Cuts a connect short when the daemon closes.
  std::atomic<bool> m_stop_send{false};
};
