// The boiler daemon.
// Its start opens it as "HERZD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_HERZD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_HERZD(CDaemonHost& host);
  int start() override;
};
