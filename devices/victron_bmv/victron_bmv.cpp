// CQuorvan_Victron_BMV: construction and start; see victron_bmv.h.
#include "devices/victron_bmv/victron_bmv.h"

CQuorvan_Victron_BMV::CQuorvan_Victron_BMV() = default;

int CQuorvan_Victron_BMV::start() {
  close();
  // Opened with open(1, 0, "VICTRON_BMV") once the enabling key is tested.
  return 1;
}
