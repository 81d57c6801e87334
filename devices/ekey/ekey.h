// The ekey fingerprint-reader daemon.
// Its start opens it as "EKEY" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_EKEY : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_EKEY(CDaemonHost& host);
  int start() override;
};
