// The M-Bus daemon: reads M-Bus meters.
// Its start opens it as "MBUSD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/client_messages.h"
#include "foundation/daemon.h"

class CQuorvan_MBUSD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_MBUSD(CDaemonHost& host);
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;

 private:
  static constexpr int32_t kServed[] = {netmsg::Mbus_Rx_Trace, netmsg::Mbus_Tx_Trace, netmsg::Mbus_Request_Data, netmsg::Mbus_Init_Baudrate, netmsg::Mbus_Set_Node_Addr, netmsg::Mbus_Init_Node};
};
