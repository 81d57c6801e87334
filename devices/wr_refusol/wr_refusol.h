// The Refusol inverter daemon: reads single parameters of the inverters on
// one shared serial line (refusol_frame.h). Each configured unit names an
// inverter, a parameter and its index; the daemon asks for it in the
// unit's own interval, one request at a time with a pause between two, and
// publishes the value when its encoded bytes changed. Every
// `m_zyklisch_senden` seconds each unit's next good reply is published
// once whatever its value.
//
// A silent inverter costs 2 s per request and is logged; a line that fails
// is closed and opened again by the next pass. Bytes left on the line from
// an earlier answer are dropped before a request, so a reply is never
// taken for another unit's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/common/cyclic_flag.h"
#include "foundation/daemon.h"
#include "foundation/serial.h"
#include "settings/device_files.h"

class CQuorvan_WR_REFUSOL : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_WR_REFUSOL(CDaemonHost& host);
  ~CQuorvan_WR_REFUSOL() override;
  int start() override;
  int close() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;

 private:
  struct Unit {
    WrRefusolUnit entry;
    bool force = false;  // publish the next good reply whatever its value
  };
  void request(Unit& unit);

  // The settings of this run, taken at start; the units are the worker's.
  std::shared_ptr<const WrRefusolConfig> m_config = std::make_shared<const WrRefusolConfig>();
  std::vector<Unit> m_units;

  CSerial m_serial;
  std::size_t m_next = 0;

  // Shared with the tick threads.
  std::mutex m_countdown_lock;
  std::vector<int32_t> m_countdowns;  // ms until each unit is due; guarded by m_countdown_lock
  std::atomic<int32_t> m_pause{0};    // ms until the next request may go
  std::atomic<int32_t> m_sleeptime{0};
  CyclicFlag m_cyclic;
};
