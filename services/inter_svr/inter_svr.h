// The inter-server link daemon: couples this server with peer servers.
// Its start opens it as "INTER_SVR" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/client_messages.h"
#include "foundation/daemon.h"

class CQuorvan_Inter_Svr : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_Inter_Svr(CDaemonHost& host);
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;

 private:
  static constexpr int32_t kServed[] = {netmsg::VPN_Send_Serial_Ok, netmsg::VPN_Send_Serial_Error, netmsg::VPN_Send_Serial};
};
