// The alarm panel daemon: the intrusion-alarm panel's serial protocol.
// Its start opens it as "ABID" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_ABID : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_ABID(CDaemonHost& host);
  int start() override;
};
