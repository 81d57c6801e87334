// CQuorvan_CAND: construction and start; see cand.h.
#include "bus/can/cand.h"

CQuorvan_CAND::CQuorvan_CAND(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CAND) {}

int CQuorvan_CAND::start() {
  close();
  // Opened with open(1, 1, "CAND") once the enabling key is tested.
  return 1;
}
