// CQuorvan_MODBUS_MASTER: construction and start; see modbus_master.h.
#include "bus/modbus/modbus_master.h"

CQuorvan_MODBUS_MASTER::CQuorvan_MODBUS_MASTER(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_MODBUS_MA) {}

int CQuorvan_MODBUS_MASTER::start() {
  close();
  // Opened with open(1, 0, "MODBUS_MASTER") once the enabling key is tested.
  return 1;
}
