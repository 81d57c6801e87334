// CQuorvan_DMX: construction and start; see dmx.h.
#include "bus/dmx/dmx.h"

CQuorvan_DMX::CQuorvan_DMX() = default;

int CQuorvan_DMX::start() {
  close();
  // Opened with open(1, 0, "DMX") once the enabling key is tested.
  return 1;
}
