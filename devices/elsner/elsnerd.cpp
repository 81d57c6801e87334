// CQuorvan_ELSNERD: construction and start; see elsnerd.h.
#include "devices/elsner/elsnerd.h"

CQuorvan_ELSNERD::CQuorvan_ELSNERD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_ELSNER) {}

int CQuorvan_ELSNERD::start() {
  close();
  // Opened with open(1, 0, "ELSNERD") once the enabling key is tested.
  return 1;
}
