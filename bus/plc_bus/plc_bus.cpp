// CQuorvan_PLC_BUS: construction and start; see plc_bus.h.
#include "bus/plc_bus/plc_bus.h"

CQuorvan_PLC_BUS::CQuorvan_PLC_BUS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_PLC_BUS) {}

int CQuorvan_PLC_BUS::start() {
  close();
  // Opened with open(1, 1, "PLC_BUS") once the enabling key is tested.
  return 1;
}
