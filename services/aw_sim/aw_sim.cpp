// CQuorvan_AW_Sim: construction and start; see aw_sim.h.
#include "services/aw_sim/aw_sim.h"

CQuorvan_AW_Sim::CQuorvan_AW_Sim(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_AW_SIM) {}

int CQuorvan_AW_Sim::start() {
  close();
  // Opened with open(1, 1, "AW_SIM") once the enabling key is tested.
  return 1;
}
