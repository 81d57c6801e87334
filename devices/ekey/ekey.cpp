// CQuorvan_EKEY: construction and start; see ekey.h.
#include "devices/ekey/ekey.h"

CQuorvan_EKEY::CQuorvan_EKEY() = default;

int CQuorvan_EKEY::start() {
  close();
  // Opened with open(1, 0, "EKEY") once the enabling key is tested.
  return 1;
}
