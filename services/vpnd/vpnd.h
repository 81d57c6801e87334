// The VPN announcement daemon.
// Its start opens it as "VPND" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_VPND : public CQuorvan_DAEMOND {
 public:
  CQuorvan_VPND();
  int start() override;
};
