// The PLC-BUS daemon: drives PLC-BUS powerline actuators through an
// interface on a serial line (9600 8N1). Write telegrams to configured
// units become on, off, dim, bright, fade stop and preset dim commands,
// read telegrams and the start ask the actuators for their state, and the
// state replies are published with origin FROM_PLC_BUS. Dimmers of the
// timed kind get a fade stop a configured number of seconds after a dim or
// bright. Panels send raw commands with message 220. Its start opens it as
// "PLC_BUS" when "m_use_it" is set.
//
// The writes go through the daemon base's send stage: while the line is
// closed (the interface unplugged, or not there yet) they wait for it, a
// re-initialisation keeps them, and the program's stop sends them within
// its bound, pausing "m_sleeptime" after each frame as always, and counts
// the rest. Reads of the units (state requests) go the same way, in their
// order among the writes.
//
// Threads: the worker sends every command (the fade stops too: the tick
// only counts the seconds down, so no command ever sleeps on the shared
// tick thread) and opens the line; one reader per opening reads the
// replies, and it is joined before the line is opened again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/plc_bus/plc_bus_frame.h"
#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/reader_thread.h"
#include "foundation/serial.h"
#include "settings/bus_files.h"

class CQuorvan_PLC_BUS : public CQuorvan_DAEMOND {
 public:
  static constexpr int kFirstByteWaitMs = 100;
  static constexpr int kFlushMaxBytes = 32;

  explicit CQuorvan_PLC_BUS(CDaemonHost& host);
  ~CQuorvan_PLC_BUS() override;
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;
  int close() override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;

 protected:
  // The send stage's line: the writes and reads of the units, one command
  // per unit each.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;

 private:
  // Sends one command frame and pauses "m_sleeptime" afterwards; false when
  // it could not be written (the line is closed or went away).
  bool Send_Command(const PlcBusCommand& command);
  bool Send_Command(const PlcBusUnit& unit, uint8_t command, uint8_t data1, uint8_t data2, bool ack);
  bool stopping() const;
  void Open_Port();
  void thread_serial_read();
  void Read_Frame();
  void Flush();
  void On_Reply(const PlcBusReply& reply);
  void Send_Due_Fade_Stops();

  static constexpr int32_t kServed[] = {netmsg::PlcBus_Cmd};

  CSerial m_serial;
  // Set by close, cleared by start: nothing is sent or read while set.
  std::atomic<uint8_t> m_stop{0};
  qv::ReaderThread m_reader;
  // The settings of this run; replaced only by start while the threads are
  // stopped (atomically: For_Line reads them on the routing thread).
  std::shared_ptr<const PlcBusConfig> m_config = std::make_shared<const PlcBusConfig>();
  // The units: their configuration is fixed for the run; their values (the
  // reader), fade countdowns (`state`: the worker sets them, the tick
  // counts them down) and the fade stops due are guarded by the lock.
  std::mutex m_units_lock;
  std::vector<PlcBusUnit> m_units;
  std::vector<std::size_t> m_fade_due;
  // The PLC-BUS lock: one frame (and its trace line) at a time.
  std::mutex m_frame_lock;
};
