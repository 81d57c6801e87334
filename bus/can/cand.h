// The CAN daemon.
// Its start opens it as "CAND" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_CAND : public CQuorvan_DAEMOND {
 public:
  CQuorvan_CAND();
  int start() override;
};
