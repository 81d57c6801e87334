// The alarm mail daemon: sends mails over SMTP on configured telegrams.
// Its start opens it as "MAILD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/daemon.h"

class CQuorvan_MAILD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_MAILD(CDaemonHost& host);
  int start() override;
};
