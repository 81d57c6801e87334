// The presence simulation: records telegrams and replays them.
// Its start opens it as "AW_SIM" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_AW_Sim : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_AW_Sim(CDaemonHost& host);
  int start() override;
};
