// The DMX driver: a DMX interface on a serial line, driven by short ASCII
// commands. Unit i of the list is channel i; a write or response to a
// unit's address sets its channel to the value (a read changes nothing). After every opening of the line the
// channel count is announced and every channel that has a value is sent
// again. The driver publishes nothing.
//
// The commands carry three digits: channels from 1000 on cannot be
// addressed and are refused with a log line, and levels are held to
// 0..255.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bus/modbus/modbus.h"
#include "foundation/daemon.h"
#include "foundation/serial.h"
#include "settings/bus_files.h"

class CQuorvan_DMX : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  // The highest channel and count the commands can carry.
  static constexpr int kMaxChannel = 999;

  explicit CQuorvan_DMX(CDaemonHost& host);
  ~CQuorvan_DMX() override;
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;

  // The level of a unit's value: 0 for negative values and NaN, 255 for
  // everything above.
  static int Level(const EibUnit& unit);

 private:
  void SetChannel(int channel, int level);
  void SetChannelCount(int count);
  void UpdateAll(bool log);
  bool write(const char* text);

  // Written by start while the worker is stopped, used by the worker only.
  DmxConfig m_settings{};
  std::vector<EibUnit> m_units;
  CSerial m_serial;

  // Shared with the tick thread.
  std::atomic<int32_t> m_reopen{0};
  std::atomic<bool> m_resend{false};  // release 5.308: the 1 s resend is due
};
