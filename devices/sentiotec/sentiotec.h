// The sauna daemon.
// Its start opens it as "SENTIOTEC" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_SENTIOTEC : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SENTIOTEC(CDaemonHost& host);
  int start() override;
};
