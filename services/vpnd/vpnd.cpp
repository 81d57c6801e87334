// CQuorvan_VPND: construction and start; see vpnd.h.
#include "services/vpnd/vpnd.h"

CQuorvan_VPND::CQuorvan_VPND(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_VPN) {}

int CQuorvan_VPND::start() {
  close();
  // Opened with open(0, 0, "VPND") once the enabling key is tested.
  return 1;
}
