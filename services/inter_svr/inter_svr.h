// The inter-server link daemon: couples this server with peer servers.
// Its start opens it as "INTER_SVR" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_Inter_Svr : public CQuorvan_DAEMOND {
 public:
  CQuorvan_Inter_Svr();
  int start() override;
};
