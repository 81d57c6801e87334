// The Refusol inverter daemon.
// Its start opens it as "WR_REFUSOL" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_WR_REFUSOL : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_WR_REFUSOL(CDaemonHost& host);
  int start() override;
};
