// The M-Bus daemon: an M-Bus master on one serial line. It reads the
// configured meters one at a time on their intervals (a short request, the
// meter's long reply), decodes up to 16 record values per meter into units
// and publishes them as write telegrams. Panels trigger readings and send
// baud-rate, initialisation and address commands (210-213) and see every
// frame as hex text (201, 202). Routed telegrams are not taken. Its start
// opens it as "MBUSD" when "m_fuse_it" is set.
//
// The port is opened around every exchange, so a device plugged in later is
// used from the next exchange on. Everything runs on the worker except the
// tick that counts the meters' seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/mbus/mbus_frame.h"
#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/log.h"
#include "foundation/serial.h"
#include "settings/bus_files.h"

class CQuorvan_MBUSD : public CQuorvan_DAEMOND {
 public:
  // Each read step of a reply waits this long for its bytes.
  static constexpr int kReadTimeoutMs = 5000;
  // A command's pause between the frame and the reply.
  static constexpr int kCommandPauseMs = 2500;
  static constexpr int kPauseAfterReadMs = 100;
  // Payload of the trace messages 201 and 202.
  static constexpr std::size_t kTraceSize = 2048;

  explicit CQuorvan_MBUSD(CDaemonHost& host);
  ~CQuorvan_MBUSD() override;
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;
  int close() override;
  // Routed telegrams are not taken.
  using CQuorvan_DAEMOND::OnNetvar;
  void OnNetvar(TelegramRecord tgm, TelegramWriter writer) override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;

 private:
  // One exchange: its log line, the frame, the pause before the reply, the
  // no-answer line.
  struct Exchange {
    std::string line;
    bool line_verbose_only = false;  // only with "LogMbus"
    MbusMessage request;
    int pause_ms = 0;
    const char* no_answer = QV_LOG_FORMAT("MBUSD::error no answer from meter: %d\n");
    int no_answer_arg = 0;
  };

  void Read_Meter(std::size_t meter);
  void Run_Exchange(std::size_t meter, const Exchange& exchange);
  bool Open_Port();
  // True when the bytes count as a reply; `reply` holds what was read.
  bool Receive(std::vector<uint8_t>& reply);
  // Reads exactly `count` more bytes into reply; logs the short count.
  bool Read_More(std::vector<uint8_t>& reply, int count);
  // The link-layer test of a received frame, with its log lines.
  bool Check_Frame(const std::vector<uint8_t>& reply);
  void On_Reply(std::size_t meter, const std::vector<uint8_t>& reply);
  void Decode_Values(std::size_t meter, const std::vector<uint8_t>& reply);
  void Publish(std::size_t meter);
  void Send_Trace(int32_t typ, const std::string& text);

  static constexpr int32_t kServed[] = {netmsg::Mbus_Rx_Trace, netmsg::Mbus_Tx_Trace, netmsg::Mbus_Request_Data, netmsg::Mbus_Init_Baudrate, netmsg::Mbus_Set_Node_Addr, netmsg::Mbus_Init_Node};

  CSerial m_serial;
  // The settings of this run and its copy of the meters (their units are
  // the daemon's own); replaced only by start while the worker is stopped.
  std::shared_ptr<const MbusConfig> m_config = std::make_shared<const MbusConfig>();
  std::vector<MbusMeterConfig> m_meters;
  // Seconds since each meter was last read: counted by the tick, read and
  // reset by the worker. The lock orders the tick against start's swap.
  std::mutex m_seconds_lock;
  std::unique_ptr<std::atomic<int32_t>[]> m_seconds;
  std::size_t m_seconds_count = 0;  // guarded by m_seconds_lock

  // Replies whose application data cannot be read, and records lost.
  enum DropKind { kDropNoRecords, kDropRecords, kDropKinds };
  qv::DropLog m_drops{kDropKinds};
};
