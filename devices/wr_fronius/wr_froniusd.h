// The Fronius inverter daemon, in its unfinished state: it opens the
// configured serial line and, for each used inverter in its interval,
// builds the poll request (fronius_frame.h) and logs it without writing it;
// then it waits briefly for a reply byte and logs that nothing (or too
// little) came. It publishes nothing, so the inverters' units never get a
// value. A port that cannot be opened is tried again every 10 s.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/common/cyclic_flag.h"
#include "foundation/daemon.h"
#include "foundation/serial.h"
#include "settings/device_files.h"

class CQuorvan_WR_FRONIUSD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_WR_FRONIUSD(CDaemonHost& host);
  ~CQuorvan_WR_FRONIUSD() override;
  int start() override;
  int close() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;

 private:
  void poll(const WrFroniusEntry& inverter);

  // The settings of this run, taken at start.
  std::shared_ptr<const WrFroniusConfig> m_config = std::make_shared<const WrFroniusConfig>();
  std::vector<WrFroniusEntry> m_inverters;  // the worker's; the tick only counts down

  CSerial m_serial;

  std::mutex m_countdown_lock;
  std::vector<int32_t> m_countdowns;  // guarded by m_countdown_lock
  CyclicFlag m_cyclic;  // raised every period; nothing reads it
};
