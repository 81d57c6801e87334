// CQuorvan_SENTIOTEC: construction and start; see sentiotec.h.
#include "devices/sentiotec/sentiotec.h"

CQuorvan_SENTIOTEC::CQuorvan_SENTIOTEC(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SENTIOTEC) {}

int CQuorvan_SENTIOTEC::start() {
  close();
  // Opened with open(1, 0, "SENTIOTEC") once the enabling key is tested.
  return 1;
}
