// The CODESYS network-variable daemon.
// Its start opens it as "CSYSD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_CSYSD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_CSYSD(CDaemonHost& host);
  int start() override;
};
