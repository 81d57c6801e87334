// CQuorvan_Victron_BMV: construction and start; see victron_bmv.h.
#include "devices/victron_bmv/victron_bmv.h"

CQuorvan_Victron_BMV::CQuorvan_Victron_BMV(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_VICTRON_BMV) {}

int CQuorvan_Victron_BMV::start() {
  close();
  // Opened with open(1, 0, "VICTRON_BMV") once the enabling key is tested.
  return 1;
}
