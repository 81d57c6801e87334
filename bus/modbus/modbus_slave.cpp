// CQuorvan_MODBUS_SLAVE: construction and start; see modbus_slave.h.
#include "bus/modbus/modbus_slave.h"

CQuorvan_MODBUS_SLAVE::CQuorvan_MODBUS_SLAVE(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_MODBUS_SL) {}

int CQuorvan_MODBUS_SLAVE::start() {
  close();
  // Opened with open(1, 0, "MODBUS_SLAVE") once the enabling key is tested.
  return 1;
}
