// The Modbus TCP slave: makes units readable and writable for a Modbus TCP
// master on port 502, one connection at a time. A register table ties a
// register address and function code to a unit: 3 and 4 read its value, 6
// and 16 write it and publish it as a telegram (origin FROM_MODBUS_SL).
// The slave keeps its register values current from every written or
// answered telegram of the units' addresses.
//
// A request is taken whole (however the master's bytes are split on the
// way), checked for the length its function code needs, and answered from
// the register values under their lock, so no reply carries a half-written
// value. Close wakes the server thread out of any wait and joins it.
//
// One connection is served at a time, so no connection may keep the other
// masters out: a request must arrive whole within a short time-out; while
// another master waits to connect, a connection gives way once its request
// is answered (or at once when it is idle); a connection is taken only once
// its first request has begun (a silent one a few seconds late); and it is
// closed after a minute without a request. Bad requests cost one log line per kind per
// minute.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/modbus/modbus.h"
#include "bus/modbus/modbus_frames.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/reader_thread.h"
#include "settings/bus_files.h"

// A reply of the slave fits the largest Modbus TCP frame.
inline constexpr std::size_t kModbusSlaveReplySize = kModbusTcpHeadSize + kModbusTcpMaxLength;

// What answering one request did, for the caller's log lines and telegram.
struct ModbusSlaveAnswer {
  ModbusRequestResult parsed = ModbusRequestResult::kTooShort;
  ModbusTcpRequest request;
  std::size_t reply_size = 0;  // 0: no reply (a frame without function code)
  uint8_t exception = 0;       // the exception code sent, 0 for none
  int written = -1;            // the table entry a write changed, -1 for none
};

// Answers one whole request frame from the register table into `reply`
// (kModbusSlaveReplySize bytes). A write changes its entry's unit value.
ModbusSlaveAnswer ModbusSlave_Answer(const uint8_t* request, std::size_t size, std::vector<ModbusSlaveUnit>& table,
                                     uint8_t* reply);

class CQuorvan_MODBUS_SLAVE : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  static constexpr int kModbusTcpPort = 502;
  // How long a whole request may take once its first byte is in.
  static constexpr int kRequestTimeoutMs = 2000;
  // How long a connection may stay without a request.
  static constexpr int kIdleTimeoutMs = 60000;

  explicit CQuorvan_MODBUS_SLAVE(CDaemonHost& host);
  ~CQuorvan_MODBUS_SLAVE() override;
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;

  // The port the server listens on (502); tests move it to a free one.
  std::atomic<int> m_port{kModbusTcpPort};
  // The idle time-out of a connection; tests shorten it.
  std::atomic<int> m_idle_timeout_ms{kIdleTimeoutMs};
  // Tests: the server thread runs, and the value of a register entry.
  bool Server_Running() const { return m_server.Running(); }
  double Entry_Value(std::size_t i);

 private:
  bool log_on() const;
  void server_thread();
  void serve(int fd, int listen_fd, const std::string& peer);
  bool wait_for_request(int fd, int listen_fd, const std::string& peer, bool answered);
  void log_request(const ModbusSlaveAnswer& a, const std::string& peer, bool trace);
  void wake();

  std::shared_ptr<const ModbusSlaveConfig> m_config = std::make_shared<const ModbusSlaveConfig>();
  // The register table: rebuilt by start while no thread runs, read by the
  // server thread and updated by the worker, both under the lock.
  std::mutex m_table_lock;
  std::vector<ModbusSlaveUnit> m_table;
  std::atomic<bool> m_has_table{false};

  qv::ReaderThread m_server;
  // The listening and the accepted socket; the lock orders their closing
  // against the wake-up of close, so it never shuts down a reused number.
  std::mutex m_socket_lock;
  int m_listen = -1;
  int m_conn = -1;

  // Bad requests and connections closed for holding the slot, each kind
  // once a minute.
  qv::DropLog m_drops;
};
