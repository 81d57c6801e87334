// CQuorvan_SONOS: construction and start; see sonos.h.
#include "devices/sonos/sonos.h"

CQuorvan_SONOS::CQuorvan_SONOS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SONOS) {}

int CQuorvan_SONOS::start() {
  close();
  // Opened with open(1, 0, "SONOS") once the enabling key is tested.
  return 1;
}
