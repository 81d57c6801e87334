// CQuorvan_DMX: construction and start; see dmx.h.
#include "bus/dmx/dmx.h"

CQuorvan_DMX::CQuorvan_DMX(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_DMX) {}

int CQuorvan_DMX::start() {
  close();
  // Opened with open(1, 0, "DMX") once the enabling key is tested.
  return 1;
}
