// The AVR-NET-IO driver.
// Its start opens it as "AVR_NET_IO" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "bus/modbus/modbus.h"
#include "foundation/daemon.h"

class CQuorvan_AVR_NET_IO : public CQuorvan_DAEMOND, public CQuorvan_MODBUS {
 public:
  explicit CQuorvan_AVR_NET_IO(CDaemonHost& host);
  int start() override;
};
