// CQuorvan_HELIO: construction and start; see helio.h.
#include "devices/helio/helio.h"

CQuorvan_HELIO::CQuorvan_HELIO(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_HELIO) {}

int CQuorvan_HELIO::start() {
  close();
  // Opened with open(1, 0, "HELIO") once the enabling key is tested.
  return 1;
}
