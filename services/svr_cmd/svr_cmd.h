// The server-command daemon: runs configured commands on telegrams.
// Its start opens it as "SVR_CMD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_SVR_CMD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SVR_CMD(CDaemonHost& host);
  int start() override;
};
