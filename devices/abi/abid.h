// The alarm panel daemon: connects the server to an intrusion-alarm panel
// over one serial line (the link, abi_comm.h). The worker opens the port,
// polls the panel's status groups in a fixed cycle and republishes every
// point periodically; the panel's reports become unit telegrams and writes
// to the command units become panel commands (abi_points.h). Its start
// opens it as "ABID" when "m_fuse_it" is set.
//
// The command writes go through the send stage, one at a time to the link
// (abi_comm.h), which says whether the panel took each. A command for a
// panel that does not answer is not held but counted, and the count is
// said when it answers again or at the close (see abi_comm.h for why); a
// re-initialisation keeps what waits, for a few seconds after the
// reopening at most, and the program's stop sends it before the reader
// ends.
#pragma once

#include <atomic>
#include <memory>

#include "devices/abi/abi_comm.h"
#include "foundation/daemon.h"
#include "settings/device_files.h"

class CQuorvan_ABID : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_ABID(CDaemonHost& host);
  ~CQuorvan_ABID() override;
  int start() override;
  int close() override;
  // A telegram on the command points other than a command write.
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;

  // The link while the daemon runs (tests).
  std::shared_ptr<CAbi_Comm> Link() const { return std::atomic_load(&m_link); }
  // How the link waits on the line, given to the next start (tests).
  AbiTimings m_timings;

 protected:
  // Writes to the command points are the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // The panel has answered on the open port.
  bool Line_Up() const override;
  bool Holds_While_Down() const override { return false; }

 private:
  // One step of the poll cycle of the configured variant.
  void poll_step(CAbi_Comm* link);

  std::shared_ptr<const AbiConfig> m_config = std::make_shared<const AbiConfig>();
  // The command points as the last start bound them (std::atomic_load /
  // atomic_store), for the routing thread; kept while the daemon is closed.
  std::shared_ptr<const AbiCommands> m_command_points = std::make_shared<const AbiCommands>();
  // Created by start, dropped by close; the worker holds its own reference
  // for each pass, so a worker that outlives a close never uses a freed link.
  std::shared_ptr<CAbi_Comm> m_link;  // std::atomic_load / atomic_store
  // Worker only.
  int m_poll_step = 0;
  int m_last_published = 0;
  // Counted by the 1 s tick, read by the worker.
  std::atomic<int> m_time_update{0};
  std::atomic<int> m_update_seconds{0};
};
