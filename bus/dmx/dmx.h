// The DMX driver.
// Its start opens it as "DMX" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "bus/modbus/modbus.h"
#include "foundation/daemon.h"

class CQuorvan_DMX : public CQuorvan_DAEMOND, public CQuorvan_MODBUS {
 public:
  explicit CQuorvan_DMX(CDaemonHost& host);
  int start() override;
};
