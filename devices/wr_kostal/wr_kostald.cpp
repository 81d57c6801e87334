// CQuorvan_WR_KOSTALD: construction and start; see wr_kostald.h.
#include "devices/wr_kostal/wr_kostald.h"

CQuorvan_WR_KOSTALD::CQuorvan_WR_KOSTALD() = default;

int CQuorvan_WR_KOSTALD::start() {
  close();
  // Opened with open(1, 0, "WR_KOSTALD") once the enabling key is tested.
  return 1;
}
