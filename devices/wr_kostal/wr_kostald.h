// The Kostal inverter daemon.
// Its start opens it as "WR_KOSTALD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_WR_KOSTALD : public CQuorvan_DAEMOND {
 public:
  CQuorvan_WR_KOSTALD();
  int start() override;
};
