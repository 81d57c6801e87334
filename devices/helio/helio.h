// The heat-pump daemon: talks to the controller over one serial line in
// the frames of helio_frame.h. It logs in once ("~LIN;"), then reads one
// configured value per interval and publishes it; writes to writable units
// are sent as value commands, and the value the controller confirms goes
// back as a response telegram. Any failed reply closes the port, and the
// state machine starts over: open, log in, poll.
//
// Everything on the line happens on the worker; the log-out ("~LOUT") is
// sent once, when the worker ends, before the port closes.
//
// The writes go through the send stage: a setpoint written while the
// controller is away (the port closed, the log-in not through) waits for
// it and is sent once it is logged in again, since the last value written
// is still what is wanted; a re-initialisation keeps what waits, and the
// program's stop sends it before the log-out.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/serial.h"
#include "settings/device_files.h"

class CQuorvan_HELIO : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_HELIO(CDaemonHost& host);
  ~CQuorvan_HELIO() override;
  int start() override;
  int close() override;
  void Thread_Exit() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_100ms() override;

 protected:
  // Writes to the writable units are the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // Logged in: the port is open and the controller took "~LIN;".
  bool Line_Up() const override;

 private:
  void step();
  // A failed reply closed the port: the log-in starts over.
  void lost();
  void poll_next();
  bool send_command(const char* text);
  // Reads the answer to the last command: false (and the port closed) for
  // a short, damaged or error answer.
  bool receive(std::string& text);
  void logout();
  void publish(const EibUnit& unit, uint8_t cmd);

  // The settings of this run, taken at start (std::atomic_load /
  // atomic_store: the routing thread reads its writable units); the unit
  // copies are the worker's own.
  std::shared_ptr<const HelioConfig> m_config = std::make_shared<const HelioConfig>();
  std::vector<HelioUnit> m_units;

  CSerial m_serial;
  std::size_t m_next = 0;
  std::atomic<int32_t> m_ticks{0};  // 100 ms steps since the last poll
  int m_state = 0;
  int m_retry = 0;
  std::atomic<bool> m_logged_in{false};
};
