// The lines of the Modbus master: the serial line of its RTU slaves and the
// TCP connections of its TCP slaves. One exchange sends a request and reads
// its reply on the unit's line; the master's poll round and its writes
// decide what is asked and what the answers mean.
//
// The serial line is opened with a hold-off of 10 s between tries; a slave
// that says nothing at all closes it, to be opened again at once. Units of
// one TCP device (the same address text) share one connection; closing it
// resets every unit that holds it, so none keeps a descriptor that may
// already belong to another socket. Connects are bounded and a close cuts
// them short. Every reply is checked against its request before a value is
// taken from it; a write's answer counts by its exception bit alone. What a
// slave sends beyond its reply is thrown away up to a bound, and a slave
// that keeps sending loses its connection. Malformed replies cost one line
// per kind per minute.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus/modbus/modbus_frames.h"
#include "foundation/daemon_host.h"
#include "foundation/drop_log.h"
#include "foundation/reopen_back_off.h"
#include "foundation/serial.h"
#include "foundation/wake_event.h"
#include "settings/bus_files.h"

// What an exchange learnt of its slave: no answer at all, an answer (a
// reply or an exception), or nothing certain (a malformed reply).
enum class ModbusHeard { kNothing, kAnswer, kUnclear };

// A unit with an address text is a TCP slave's; the others are on the
// serial line.
inline bool Modbus_On_Tcp(const ModbusMasterUnit& u) { return u.tcp_addr[0] != '\0'; }

class CModbusMasterTransport {
 public:
  // How long a TCP connect may hold the worker.
  static constexpr int kConnectTimeoutMs = 3000;
  // Receive time-out of a TCP reply, per receive call.
  static constexpr int kTcpReceiveTimeoutMs = 6000;
  // Bytes a slave may send beyond its reply before its connection is closed.
  static constexpr std::size_t kDrainMaxBytes = 4 * kModbusReplyBufferSize;

  // trace: the Modbus log switch, read at every use; closing: set by the
  // daemon's close (Cut_Short_Flag), ends a connect or a drain at once; stop: the worker's
  // stop request, which skips a drain; host: every reply heard counts a
  // watchdog tick of the Modbus reader.
  CModbusMasterTransport(const std::atomic<int32_t>& trace, const std::atomic<bool>& closing,
                         const std::atomic<uint8_t>& stop, CDaemonHost& host);

  // The settings and the units of a run, taken by the start while the
  // worker is stopped; the units' sockets are the connections'.
  void Configure(std::shared_ptr<const ModbusMasterConfig> config, std::vector<ModbusMasterUnit>* units);

  // Opens the serial line unless it is open, has no device, or its
  // hold-off runs.
  void Open_Serial();
  bool Serial_Open() const { return m_serial.IsOpen(); }
  // Reads and drops what waits on the serial line (129 bytes at most).
  void Flush_Serial();
  // Closes every connection and the serial line and ends the hold-off.
  void Close();
  // A transport of its own for a try apart from the worker: each wait for
  // a TCP reply also ends when `cut` is woken.
  void Set_Cut(qv::WakeEvent* cut) { m_cut = cut; }
  // Closes the unit's connection (and lets go of it in every unit).
  void Close_Connection(ModbusMasterUnit& unit) {
    tcp_close(unit.socket);
    unit.socket = -1;
  }
  // Connects a TCP unit (and every unit of its device); false when that
  // failed (logged).
  bool Connect(ModbusMasterUnit& unit);
  void Close_Connections();

  // Sends one request on the unit's line and reads its reply: true when
  // the reply succeeded; its data then point into the transport's buffer.
  // heard: what the slave's answer says of it.
  bool Exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply, ModbusHeard& heard);

 private:
  bool log_on() const { return m_trace.load() != 0; }

  // The serial line.
  bool exchange_serial(const ModbusRequest& request, ModbusReply& reply, ModbusHeard& heard);
  bool read_serial_reply(const ModbusExpect& expect, ModbusReply& reply, ModbusHeard& heard);
  bool read_reply_head(ModbusHeard& heard);
  bool read_exception(const ModbusExpect& expect, ModbusReply& reply, ModbusHeard& heard);
  bool read_reply_body(ModbusRtuShape shape, const ModbusExpect& expect);
  bool check_serial_reply(const ModbusExpect& expect, ModbusReply& reply, ModbusHeard& heard);
  bool read_more(int count, int timeout_ms);
  bool too_little();
  void log_reply() const;

  // The TCP connections.
  bool exchange_tcp(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply, ModbusHeard& heard);
  int read_tcp(int fd, uint8_t* out, std::size_t want);
  void drain_tcp(int fd);
  void tcp_close(int fd);

  const std::atomic<int32_t>& m_trace;
  const std::atomic<bool>& m_closing;
  const std::atomic<uint8_t>& m_stop;
  CDaemonHost& m_host;  // counts the reader's passes for the watchdog
  // Set by Configure while the worker is stopped, used by the worker only.
  std::shared_ptr<const ModbusMasterConfig> m_config = std::make_shared<const ModbusMasterConfig>();
  std::vector<ModbusMasterUnit>* m_units = nullptr;

  CSerial m_serial;
  qv::ReopenBackOff m_reopen;  // the serial line's, on the host's clock
  uint8_t m_transaction = 0;
  uint8_t m_buffer[kModbusReplyBufferSize] = {};
  std::size_t m_size = 0;  // bytes of the serial reply in m_buffer
  qv::DropLog m_drops;
  qv::WakeEvent* m_cut = nullptr;
};
