// The Sonos daemon.
// Its start opens it as "SONOS" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_SONOS : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SONOS(CDaemonHost& host);
  int start() override;
};
