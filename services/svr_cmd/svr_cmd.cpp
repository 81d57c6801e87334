// CQuorvan_SVR_CMD: construction and start; see svr_cmd.h.
#include "services/svr_cmd/svr_cmd.h"

CQuorvan_SVR_CMD::CQuorvan_SVR_CMD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SVR_CMD) {}

int CQuorvan_SVR_CMD::start() {
  close();
  // Opened with open(1, 0, "SVR_CMD") once the enabling key is tested.
  return 1;
}
