// The daemon of a device that talks on its own on a serial line (battery
// monitor, boiler, weather station): the worker keeps the line open, reads
// what the device says, closes the line when a read fails and publishes
// each complete reading; a device class gives only how to open its line,
// how to read one reading and how to publish it. Nothing is sent to the
// device, and routed telegrams are ignored.
//
// A line that cannot be opened is tried again every 10 s. A class opens its
// line at once when it went away (kAtOnce) or after the same 10 s pause
// (kAfterPause, for a class that opens it in its start already). The worker
// never naps between readings: the next read waits on the line.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/daemon.h"
#include "foundation/serial.h"

class CSerialDeviceDaemon : public CQuorvan_DAEMOND {
 public:
  // Stops the worker (it reads the line), then closes the line.
  int close() override;
  using CQuorvan_DAEMOND::OnNetvar;
  void OnNetvar(TelegramRecord, TelegramWriter) override {}
  void Thread_Cycle() override;
  // Every minute the next reading publishes every unit, changed or not.
  void Thread_OnTimer_60s() override;

 protected:
  enum class Reopen { kAtOnce, kAfterPause };
  // What one read brought.
  enum class Reading {
    kData,    // a complete reading: publish it
    kSilent,  // nothing usable; the line stays open
    kFailed,  // the line failed or the device said nonsense: close it
    kIdle,    // nothing to read in this configuration: wait for the stop
  };

  CSerialDeviceDaemon(CDaemonHost& host, int32_t origin, Reopen reopen);

  // Opens m_serial from the settings of this run; false when that failed
  // (CSerial logs it).
  virtual bool Open_Line() = 0;
  // Reads one reading off m_serial (the worker's stop request ends it).
  virtual Reading Read_Reading() = 0;
  // Publishes the reading just read; refresh: every unit, changed or not.
  virtual void Publish(bool refresh) = 0;

  // The next reading publishes every unit (a start).
  void Request_Refresh() { m_refresh = 1; }

  CSerial m_serial;

 private:
  Reopen m_reopen;
  std::atomic<uint8_t> m_refresh{0};
};
