// The weather-station daemon.
// Its start opens it as "ELSNERD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_ELSNERD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_ELSNERD(CDaemonHost& host);
  int start() override;
};
