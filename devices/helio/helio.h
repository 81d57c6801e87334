// The heat-pump daemon.
// Its start opens it as "HELIO" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_HELIO : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_HELIO(CDaemonHost& host);
  int start() override;
};
