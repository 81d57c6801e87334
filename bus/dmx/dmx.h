// The DMX driver: a DMX interface on a serial line, driven by short ASCII
// commands. Unit i of the list is channel i; a write or response to a
// unit's address sets its channel to the value (a read changes nothing). After every opening of the line the
// channel count is announced and every channel that has a value is sent
// again. The driver publishes nothing.
//
// The commands carry three digits: channels from 1000 on cannot be
// addressed and are refused with a log line, and levels are held to
// 0..255.
//
// The telegrams for the channels go through the daemon base's send stage,
// so a re-initialisation keeps what waits and the program's stop sets the
// channels within its bound. A level is state, not a queue: one that comes
// while the line is closed becomes its channel's level and goes out with
// the others when the line opens again, and a re-initialisation keeps the
// levels that have not reached the interface yet. A write that finds the
// interface gone (pulled, its line hung up) closes the line, which is then
// tried again every 10 s. Levels that never reached it and never will are
// counted in one line: at the program's stop, which then fails, and at a
// start that switches the driver off or moves their channel (another
// address in its place, or no such channel any more).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
  void Close_Own() override;
  bool Held_At_Stop() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;

  // The level of a unit's value: 0 for negative values and NaN, 255 for
  // everything above.
  static int Level(const EibUnit& unit);

 protected:
  // The send stage's line: writes and responses to the channels' units.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;

 private:
  // Sets the channel on the interface; true when it went out. One that did
  // not stays marked unsent.
  bool SetChannel(int channel, int level);
  void SetChannelCount(int count);
  void UpdateAll(bool log);
  bool write(const char* text);
  // The channels whose level has not reached the interface yet.
  std::size_t Unsent() const;

  // Written by start while the worker is stopped, used by the worker only.
  std::vector<EibUnit> m_units;
  // Per channel: its level has not reached the interface yet.
  std::vector<uint8_t> m_unsent;
  CSerial m_serial;
  // The settings of the last start: the port for the worker, the channels'
  // addresses for For_Line, which the routing thread asks while the daemon
  // is closed too. Replaced by start while the worker is stopped (atomic
  // access only).
  std::shared_ptr<const DmxConfig> m_line_config = std::make_shared<const DmxConfig>();

  // Shared with the tick thread.
  std::atomic<bool> m_resend{false};  // release 5.308: the 1 s resend is due
};
