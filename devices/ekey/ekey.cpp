// CQuorvan_EKEY: construction and start; see ekey.h.
#include "devices/ekey/ekey.h"

CQuorvan_EKEY::CQuorvan_EKEY(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_EKEY) {}

int CQuorvan_EKEY::start() {
  close();
  // Opened with open(1, 0, "EKEY") once the enabling key is tested.
  return 1;
}
