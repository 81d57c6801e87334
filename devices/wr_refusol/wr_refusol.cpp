// CQuorvan_WR_REFUSOL: construction and start; see wr_refusol.h.
#include "devices/wr_refusol/wr_refusol.h"

CQuorvan_WR_REFUSOL::CQuorvan_WR_REFUSOL(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_REFUSOL) {}

int CQuorvan_WR_REFUSOL::start() {
  close();
  // Opened with open(0, 0, "WR_REFUSOL") once the enabling key is tested.
  return 1;
}
