// The CAN daemon.
// Its start opens it as "CAND" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include "foundation/client_messages.h"
#include "foundation/daemon.h"

class CQuorvan_CAND : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_CAND(CDaemonHost& host);
  ClientMessageIds Served_Messages() const override { return kServed; }
  const SupervisedThread* Supervised_Thread() const override { return &kSupervised; }
  int start() override;

 private:
  static constexpr int32_t kServed[] = {netmsg::Can_Sdo_Segmented, netmsg::Can_Sdo_Segmented_Progress, netmsg::Can_Sdo_Segmented_Timeout, netmsg::Can_Sdo_Write, netmsg::Can_Sdo_Write_Ok, netmsg::Can_Sdo_Write_Error, netmsg::Can_Sdo_Read, netmsg::Can_Sdo_Read_Ok, netmsg::Can_Sdo_Read_Error};
  static constexpr SupervisedThread kSupervised{"CAN", &Wd_Can, WatchdogSwitch::Can};
};
