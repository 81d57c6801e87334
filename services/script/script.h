// The Lua script daemon. The re-initialisation starts it last, after the pause has ended, so its start-up script runs with routing active.
// It always runs: its start opens it as "SCRIPT".
#pragma once

#include "foundation/daemon.h"

class CQuorvan_SCRIPT : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SCRIPT(CDaemonHost& host);
  int start() override;
};
