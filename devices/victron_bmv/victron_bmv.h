// The battery monitor daemon.
// Its start opens it as "VICTRON_BMV" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_Victron_BMV : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_Victron_BMV(CDaemonHost& host);
  int start() override;
};
