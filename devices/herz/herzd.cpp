// CQuorvan_HERZD: construction and start; see herzd.h.
#include "devices/herz/herzd.h"

CQuorvan_HERZD::CQuorvan_HERZD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_HERZ) {}

int CQuorvan_HERZD::start() {
  close();
  // Opened with open(1, 0, "HERZD") once the enabling key is tested.
  return 1;
}
