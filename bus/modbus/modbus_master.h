// The Modbus master: polls Modbus RTU slaves on its serial line and Modbus
// TCP slaves, one request at a time from its worker, in a round robin over
// the configured units, each at its own interval. Polled coils and
// registers become telegrams on the unit's address and the addresses after
// it (origin FROM_MODBUS_MA); written telegrams to those addresses become
// write requests (function codes 5, 6 and 16). The lines and connections
// are the transport's (modbus_transport.h). A slave that starts or stops
// answering is said in one line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/modbus/modbus.h"
#include "bus/modbus/modbus_frames.h"
#include "bus/modbus/modbus_transport.h"
#include "foundation/daemon.h"
#include "settings/bus_files.h"

class CQuorvan_MODBUS_MASTER : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  explicit CQuorvan_MODBUS_MASTER(CDaemonHost& host);
  ~CQuorvan_MODBUS_MASTER() override;
  const SupervisedThread* Supervised_Thread() const override { return &kSupervised; }
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_10ms() override;
  void Thread_OnTimer_1s() override;

  // Tests: the units as the worker keeps them.
  std::size_t Unit_Count() const { return m_units.size(); }
  int Unit_Socket(std::size_t i) const { return m_units[i].socket; }

 private:
  static constexpr SupervisedThread kSupervised{"MODBUS READ", &Wd_Modbus_Read, WatchdogSwitch::ModbusRead};

  bool log_on() const;
  void poll_step();
  void poll_unit(ModbusMasterUnit& unit);
  void publish_bits(ModbusMasterUnit& unit, const ModbusReply& reply);
  void publish_registers(ModbusMasterUnit& unit, const ModbusReply& reply);
  // Sends one request and reads its reply; true when the reply succeeded.
  // The data of a successful read point into the transport's buffer.
  bool exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply);
  // Logs a slave that starts or stops answering.
  void note_slave(const ModbusMasterUnit& unit, ModbusHeard heard);
  bool write_unit(const ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm);

  // Written by start while the worker is stopped, used by the worker only.
  std::shared_ptr<const ModbusMasterConfig> m_config = std::make_shared<const ModbusMasterConfig>();
  std::size_t m_scan = 0;
  std::vector<ModbusMasterUnit> m_units;
  // Whether each slave answered last time (TCP: by address, RTU: by
  // slave address); a slave not yet asked is missing.
  std::map<std::string, bool> m_slave_up;

  // Shared with the tick threads. The pause between requests ends with a
  // wake of the worker.
  std::atomic<int32_t> m_pause{0};
  std::mutex m_countdown_lock;  // the countdowns and their number
  std::vector<int32_t> m_countdowns;
  // Set by close before the worker is stopped, so a connect ends at once.
  std::atomic<bool> m_closing{false};
  // The serial line and the TCP connections (the worker's; its hold-off
  // is run down by the tick).
  CModbusMasterTransport m_transport;
};
