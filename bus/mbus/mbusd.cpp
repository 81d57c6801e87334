// CQuorvan_MBUSD: construction and start; see mbusd.h.
#include "bus/mbus/mbusd.h"

CQuorvan_MBUSD::CQuorvan_MBUSD() = default;

int CQuorvan_MBUSD::start() {
  close();
  // Opened with open(1, 1, "MBUSD") once the enabling key is tested.
  return 1;
}
