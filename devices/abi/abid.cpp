// CQuorvan_ABID: construction and start; see abid.h.
#include "devices/abi/abid.h"

CQuorvan_ABID::CQuorvan_ABID(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_ABID) {}

int CQuorvan_ABID::start() {
  close();
  // Opened with open(1, 1, "ABID") once the enabling key is tested.
  return 1;
}
