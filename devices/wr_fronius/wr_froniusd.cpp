// CQuorvan_WR_FRONIUSD: construction and start; see wr_froniusd.h.
#include "devices/wr_fronius/wr_froniusd.h"

CQuorvan_WR_FRONIUSD::CQuorvan_WR_FRONIUSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_FRONIUS) {}

int CQuorvan_WR_FRONIUSD::start() {
  close();
  // Opened with open(0, 0, "WR_FRONIUSD") once the enabling key is tested.
  return 1;
}
