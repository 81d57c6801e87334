// CQuorvan_Hanazeder: construction and start; see hanazeder.h.
#include "devices/hanazeder/hanazeder.h"

CQuorvan_Hanazeder::CQuorvan_Hanazeder(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_HANAZEDER) {}

int CQuorvan_Hanazeder::start() {
  close();
  // Opened with open(1, 0, "Hanazeder") once the enabling key is tested.
  return 1;
}
