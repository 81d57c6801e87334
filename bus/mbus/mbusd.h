// The M-Bus daemon: reads M-Bus meters.
// Its start opens it as "MBUSD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_MBUSD : public CQuorvan_DAEMOND {
 public:
  CQuorvan_MBUSD();
  int start() override;
};
