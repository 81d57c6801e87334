// The Modbus TCP slave.
// Its start opens it as "MODBUS_SLAVE" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "bus/modbus/modbus.h"
#include "foundation/daemon.h"

class CQuorvan_MODBUS_SLAVE : public CQuorvan_DAEMOND, public CQuorvan_MODBUS {
 public:
  explicit CQuorvan_MODBUS_SLAVE(CDaemonHost& host);
  int start() override;
};
