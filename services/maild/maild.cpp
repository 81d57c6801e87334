// CQuorvan_MAILD: construction and start; see maild.h.
#include "services/maild/maild.h"

CQuorvan_MAILD::CQuorvan_MAILD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_MAILD) {}

int CQuorvan_MAILD::start() {
  close();
  // Opened with open(1, 0, "MAILD") once the enabling key is tested.
  return 1;
}
