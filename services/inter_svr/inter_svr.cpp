// CQuorvan_Inter_Svr: construction and start; see inter_svr.h.
#include "services/inter_svr/inter_svr.h"

CQuorvan_Inter_Svr::CQuorvan_Inter_Svr(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_INTER_SVR) {}

int CQuorvan_Inter_Svr::start() {
  close();
  // Opened with open(1, 1, "INTER_SVR") once the enabling key is tested.
  return 1;
}
