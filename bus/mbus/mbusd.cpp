// CQuorvan_MBUSD: construction and start; see mbusd.h.
#include "bus/mbus/mbusd.h"

CQuorvan_MBUSD::CQuorvan_MBUSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_MBUSD) {}

int CQuorvan_MBUSD::start() {
  close();
  // Opened with open(1, 1, "MBUSD") once the enabling key is tested.
  return 1;
}
