// The Modbus master: polls Modbus RTU slaves on its serial line and Modbus
// TCP slaves, one request at a time from its worker, in a round robin over
// the configured units, each at its own interval. Polled coils and
// registers become telegrams on the unit's address and the addresses after
// it (origin FROM_MODBUS_MA); written telegrams to those addresses become
// write requests (function codes 5, 6 and 16).
//
// Units of one TCP device (the same address text) share one connection;
// closing it resets every unit that holds it, so none keeps a descriptor
// that may already belong to another socket. Connects are bounded and a
// close cuts them short. Every reply is checked against its request before
// a value is taken from it; what a slave sends beyond its reply is thrown
// away up to a bound, and a slave that keeps sending loses its connection.
// A slave that starts or stops answering is said in one line; malformed
// replies cost one line per kind per minute.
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
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/serial.h"
#include "settings/bus_files.h"

class CQuorvan_MODBUS_MASTER : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  // How long a TCP connect may hold the worker.
  static constexpr int kConnectTimeoutMs = 3000;
  // Receive time-out of a TCP reply, per receive call.
  static constexpr int kTcpReceiveTimeoutMs = 6000;
  // Bytes a slave may send beyond its reply before its connection is closed.
  static constexpr std::size_t kDrainMaxBytes = 4 * kModbusReplyBufferSize;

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
  static constexpr SupervisedThread kSupervised{"MODBUS READ", WatchdogSwitch::ModbusRead};
  // What an exchange learnt of its slave: no answer at all, an answer (a
  // reply or an exception), or nothing certain (a malformed reply).
  enum class Heard { kNothing, kAnswer, kUnclear };

  bool log_on() const;
  void poll_step();
  void poll_unit(ModbusMasterUnit& unit);
  void publish_bits(ModbusMasterUnit& unit, const ModbusReply& reply);
  void publish_registers(ModbusMasterUnit& unit, const ModbusReply& reply);
  // Sends one request and reads its reply; true when the reply succeeded.
  // The data of a successful read point into m_buffer.
  bool exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply);
  bool exchange_serial(const ModbusRequest& request, ModbusReply& reply, Heard& heard);
  bool exchange_tcp(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply, Heard& heard);
  bool read_serial_reply(const ModbusExpect& expect, ModbusReply& reply, Heard& heard);
  int read_tcp(int fd, uint8_t* out, std::size_t want);
  void drain_tcp(int fd);
  // Logs a slave that starts or stops answering.
  void note_slave(const ModbusMasterUnit& unit, Heard heard);
  void log_exception(uint8_t code) const;
  void flush_serial();
  void open_serial();
  bool write_unit(const ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm);
  // TCP connections of the units.
  bool tcp_connect(ModbusMasterUnit& unit);
  void tcp_close(int fd);
  void tcp_close_all();

  // Written by start while the worker is stopped, used by the worker only.
  std::shared_ptr<const ModbusMasterConfig> m_config = std::make_shared<const ModbusMasterConfig>();
  CSerial m_serial;
  std::size_t m_scan = 0;
  uint8_t m_transaction = 0;
  std::vector<ModbusMasterUnit> m_units;
  uint8_t m_buffer[kModbusReplyBufferSize] = {};
  // Whether each slave answered last time (TCP: by address, RTU: by
  // slave address); a slave not yet asked is missing.
  std::map<std::string, bool> m_slave_up;
  qv::DropLog m_drops;

  // Shared with the tick threads.
  std::atomic<int32_t> m_pause{0};
  std::atomic<int32_t> m_reopen{0};
  std::mutex m_countdown_lock;  // the countdowns and their number
  std::vector<int32_t> m_countdowns;
  // Set by close before the worker is stopped, so a connect ends at once.
  std::atomic<bool> m_closing{false};
};
