// CQuorvan_ADS: construction and start; see ads_daemon.h.
#include "bus/ads/ads_daemon.h"

CQuorvan_ADS::CQuorvan_ADS() = default;

int CQuorvan_ADS::start() {
  close();
  // Opened with open(1, 1, "ADS") once the enabling key is tested.
  return 1;
}
