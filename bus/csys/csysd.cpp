// CQuorvan_CSYSD: construction and start; see csysd.h.
#include "bus/csys/csysd.h"

CQuorvan_CSYSD::CQuorvan_CSYSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CSYSD) {}

int CQuorvan_CSYSD::start() {
  close();
  // Opened with open(1, 0, "CSYSD") once the enabling key is tested.
  return 1;
}
