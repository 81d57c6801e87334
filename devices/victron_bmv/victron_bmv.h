// The battery monitor daemon: reads the monitor's text output on a serial
// line (19200 baud, 8N1, fixed), keeps 24 values filled from the labels it
// knows (bmv_text.h) and publishes them to 24 configured units as write
// telegrams: a unit when its encoded value changed, every unit once after
// the minute's refresh. Nothing is sent to the monitor.
//
// Silence of about 2 s within a line, an over-long line or a line that went
// away closes the port; the next worker step opens it again, and a failed
// open is retried every 10 s.
#pragma once

#include <memory>

#include "devices/common/line_assembler.h"
#include "devices/common/serial_device.h"
#include "devices/victron_bmv/bmv_text.h"
#include "settings/device_files.h"

class CQuorvan_Victron_BMV : public CSerialDeviceDaemon {
 public:
  explicit CQuorvan_Victron_BMV(CDaemonHost& host);
  ~CQuorvan_Victron_BMV() override;
  int start() override;
  int close() override;

 private:
  bool Open_Line() override;
  Reading Read_Reading() override;
  void Publish(bool refresh) override;

  // The settings of this run, taken at start; the unit copies are the
  // worker's own.
  std::shared_ptr<const VictronBmvConfig> m_config = std::make_shared<const VictronBmvConfig>();
  EibUnit m_units[kVictronUnits] = {};

  LineAssembler m_line{kBmvLineOptions};
  // Kept across restarts: units are republished as values change.
  double m_values[kBmvEntries] = {};
};
