// The heat-pump daemon: talks to the controller over one serial line in
// the frames of helio_frame.h. It logs in once ("~LIN;"), then reads one
// configured value per interval and publishes it; writes to writable units
// are sent as value commands, and the value the controller confirms goes
// back as a response telegram. Any failed reply closes the port, and the
// state machine starts over: open, log in, poll.
//
// Everything on the line happens on the worker; the log-out ("~LOUT") is
// sent once, when the worker ends, before the port closes.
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
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Exit() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_100ms() override;

 private:
  void step();
  void poll_next();
  bool send_command(const char* text);
  // Reads the answer to the last command: false (and the port closed) for
  // a short, damaged or error answer.
  bool receive(std::string& text);
  void logout();
  void publish(const EibUnit& unit, uint8_t cmd);

  // The settings of this run, taken at start; the unit copies are the
  // worker's own.
  std::shared_ptr<const HelioConfig> m_config = std::make_shared<const HelioConfig>();
  std::vector<HelioUnit> m_units;

  CSerial m_serial;
  std::size_t m_next = 0;
  std::atomic<int32_t> m_ticks{0};  // 100 ms steps since the last poll
  int m_state = 0;
  int m_retry = 0;
};
