// The ADS daemon: exchanges variables with a Beckhoff controller.
// Its start opens it as "ADS" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_ADS : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_ADS(CDaemonHost& host);
  int start() override;
};
