// The heating-module daemon.
// Its start opens it as "Hanazeder" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_Hanazeder : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_Hanazeder(CDaemonHost& host);
  int start() override;
};
