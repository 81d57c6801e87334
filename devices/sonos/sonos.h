// The Sonos daemon: when the value of a configured unit changes in the
// configured way, it sends one of the fixed UPnP control requests (or a
// request text of the user's own) to a player. It reads nothing back and
// produces no telegrams. Its entry list and edge test are those of the
// server commands. Its start opens it as "SONOS" when its enabling key is
// set.
//
// The telegrams of its entries go through the send stage, so those routed
// before a stop are still tested and sent within the stop's bound, and a
// re-initialisation keeps them. A request a player does not take (it
// cannot be reached) is not held: music that starts or stops when a
// player comes back minutes later is not what was asked for. It is said
// with its line and counted.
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

  // Builds and sends the request(s) of one entry for the unit's value. On
  // the worker; public for tests. False when a request did not reach the
  // player (said).
  bool doCmd(const SonosCmdEntry& entry, double value);

 protected:
  // Every command but a read to an entry's unit is the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  // The trigger test; kNoLink when a request the telegram fired did not
  // reach its player, kNoTarget when no entry has its unit.
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // The last request reached its player (and after every start): the
  // count of what did not is said when one does again.
  bool Line_Up() const override { return m_reached.load(); }
  bool Holds_While_Down() const override { return false; }

 private:
  struct Entry {
    SonosCmdEntry config;
    double last_value = 0;
  };

  // One request to the entry's player; false when it did not go.
  bool send(const SonosCmdEntry& entry, const std::string& request);
  // Set by start, taken by the worker's Thread_Init: a worker that outlived
  // a close keeps its own list until it starts over. The routing thread
  // reads it to know the entries' units.
  mutable std::mutex m_pending_lock;
  std::shared_ptr<const std::vector<SonosCmdEntry>> m_pending;

  std::vector<Entry> m_entries;  // the worker's own

  std::atomic<bool> m_reached{true};
};
