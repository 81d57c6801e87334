// The PLC-BUS daemon.
// Its start opens it as "PLC_BUS" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/client_messages.h"
#include "foundation/daemon.h"

class CQuorvan_PLC_BUS : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_PLC_BUS(CDaemonHost& host);
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;

 private:
  static constexpr int32_t kServed[] = {netmsg::PlcBus_Cmd};
};
