// The Modbus master: polls Modbus RTU and TCP slaves.
// Its start opens it as "MODBUS_MASTER" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "bus/modbus/modbus.h"
#include "foundation/daemon.h"

class CQuorvan_MODBUS_MASTER : public CQuorvan_DAEMOND, public CQuorvan_MODBUS {
 public:
  explicit CQuorvan_MODBUS_MASTER(CDaemonHost& host);
  const SupervisedThread* Supervised_Thread() const override { return &kSupervised; }
  int start() override;

 private:
  static constexpr SupervisedThread kSupervised{"MODBUS READ", &Wd_Modbus_Read, WatchdogSwitch::ModbusRead};
};
