// The Refusol inverter daemon.
// Its start opens it as "WR_REFUSOL" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_WR_REFUSOL : public CQuorvan_DAEMOND {
 public:
  CQuorvan_WR_REFUSOL();
  int start() override;
};
