// The Modbus TCP slave: makes units readable and writable for a Modbus TCP
// master on port 502, one request at a time. A register table ties a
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
// One request is answered at a time, and no connection may keep the other
// masters out: the slave holds the connections of several masters at once
// and answers whichever request is whole first, so a connection that has
// only begun a request holds nothing. A begun request must end within a
// short time-out. Who is taken, who gives way at the caps and when a
// connection without a request is closed are the listener's
// (foundation/listener.h, the slave's row of foundation/door_limits.h): by
// host and by service, where being served means a whole request answered,
// recently. A connection is taken only once its first request has begun
// (a silent one a few seconds late). Bad and incomplete requests cost one
// log line per kind per minute.
#pragma once

#include <netinet/in.h>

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
#include "foundation/door_limits.h"
#include "foundation/drop_log.h"
#include "foundation/listener.h"
#include "foundation/reader_thread.h"
#include "foundation/stop_refusals.h"
#include "foundation/wake_event.h"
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
  uint8_t before[14] = {};     // that entry's value bytes before the write
};

// Answers one whole request frame from the register table into `reply`
// (kModbusSlaveReplySize bytes). A write changes its entry's unit value.
ModbusSlaveAnswer ModbusSlave_Answer(const uint8_t* request, std::size_t size, std::vector<ModbusSlaveUnit>& table,
                                     uint8_t* reply);

class CQuorvan_MODBUS_SLAVE : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  static constexpr int kModbusTcpPort = 502;
  // How long a whole request may take once its first byte is in (the
  // slave's row).
  static constexpr int kRequestTimeoutMs = qv::Door_Limits(qv::Door::kModbusSlave).request_s * 1000;
  // How long a reply may wait for room in the send buffer: only a master
  // that does not take its replies fills it.
  static constexpr int kReplyWaitMs = 200;
  // Connections held at once, and from one host (the slave's row).
  static constexpr std::size_t kMaxConnections =
      static_cast<std::size_t>(qv::Door_Limits(qv::Door::kModbusSlave).connections);
  static constexpr std::size_t kMaxPerSource =
      static_cast<std::size_t>(qv::Door_Limits(qv::Door::kModbusSlave).per_host);

  explicit CQuorvan_MODBUS_SLAVE(CDaemonHost& host);
  ~CQuorvan_MODBUS_SLAVE() override;
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;

  // The port the server listens on (502); tests set 0, a free port the
  // system picks, and ask Listen_Port which.
  std::atomic<int> m_port{kModbusTcpPort};
  // The request time-out of a connection; tests change it, and the
  // listener's time-outs.
  std::atomic<int> m_request_timeout_ms{kRequestTimeoutMs};
  qv::Listener& Door() { return m_listener; }
  // Tests: the server thread runs, and the value of a register entry.
  bool Server_Running() const { return m_server.Running(); }
  // The port the listener is bound to; -1 while there is none.
  int Listen_Port();
  double Entry_Value(std::size_t i);

 private:
  struct Connection;  // one master's connection and the request it sends
  // The connections, the listener's table (each a Connection).
  using Pool = qv::Listener::Conns;
  enum class Taken { kWaiting, kWhole, kEnd };

  bool log_on() const;
  void server_thread();
  // One wait for whatever comes first (a connection, bytes, a deadline, the
  // stop) and what it brought.
  void serve_pass(int listen_fd, std::size_t& first);
  // Ends the connections that are over (given way, timed out, failed).
  void end_over(const Pool& pool);
  // Reads what the connection has sent of its request, never beyond it.
  Taken take_bytes(Connection& c);
  // Answers a whole request; false when the reply cannot go out.
  bool answer(Connection& c);
  void end_connection(Connection& c);
  void log_request(const ModbusSlaveAnswer& a, const std::string& peer, bool trace);

  std::shared_ptr<const ModbusSlaveConfig> m_config = std::make_shared<const ModbusSlaveConfig>();
  // The register table: rebuilt by start while no thread runs, read by the
  // server thread and updated by the worker, both under the lock.
  std::mutex m_table_lock;
  std::vector<ModbusSlaveUnit> m_table;
  std::atomic<bool> m_has_table{false};

  // Ends the server thread's wait for a stop.
  qv::WakeEvent m_wake;
  // Port 502: the masters' connections, their caps and time-outs; its
  // socket is opened by the server thread and kept across a
  // re-initialisation.
  qv::Listener m_listener;
  // Its table as the server thread's passes walk it (that thread only).
  qv::Listener::View m_pool{m_listener};
  qv::ReaderThread m_server;

  // Bad and incomplete requests, each kind once a minute.
  qv::DropLog m_drops;
  // Writes answered "busy" because the server stops.
  qv::StopRefusals m_refused_writes;
};
