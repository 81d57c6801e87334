// CQuorvan_ADS: construction and start; see ads_daemon.h.
#include "bus/ads/ads_daemon.h"

CQuorvan_ADS::CQuorvan_ADS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_ADS) {}

int CQuorvan_ADS::start() {
  close();
  // Opened with open(1, 1, "ADS") once the enabling key is tested.
  return 1;
}
