// The PLC-BUS daemon.
// Its start opens it as "PLC_BUS" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_PLC_BUS : public CQuorvan_DAEMOND {
 public:
  CQuorvan_PLC_BUS();
  int start() override;
};
