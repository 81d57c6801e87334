// The weather-station daemon: reads the telegrams the station sends unasked
// on a serial line (elsner_telegram.h), checks their sum and publishes the
// fields to up to 20 configured units as write telegrams: a unit when its
// encoded value changed, every field that carries a value after each
// minute's refresh. Nothing is sent to the station.
//
// A read error, 22 reads in a row without a byte (4 s each), a runaway or a
// too short telegram close the port; the next step opens it again, and a
// failed open is retried every 10 s.
#pragma once

#include <memory>

#include "devices/common/serial_device.h"
#include "devices/elsner/elsner_telegram.h"
#include "settings/device_files.h"

class CQuorvan_ELSNERD : public CSerialDeviceDaemon {
 public:
  explicit CQuorvan_ELSNERD(CDaemonHost& host);
  ~CQuorvan_ELSNERD() override;
  int start() override;

 private:
  bool Open_Line() override;
  Reading Read_Reading() override;
  void Publish(bool refresh) override;
  void dump() const;

  // The settings of this run, taken at start; the unit copies are the
  // worker's own.
  std::shared_ptr<const SerialConfig> m_config = std::make_shared<const SerialConfig>();
  EibUnit m_units[kElsnerUnitCount] = {};

  ElsnerReceiver m_receiver;
};
