// The UDP broadcast daemon: couples servers of the same kind on one network
// segment without a connection. Routed telegrams go out as datagrams
// through its NETVAR member; telegrams that other servers broadcast are
// routed here with origin FROM_BROADCAST. Its start opens it as
// "BROADCASTD" when "BroadcastSend" or "BroadcastReceive" is set.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "foundation/daemon.h"
#include "foundation/telegram.h"
#include "foundation/netvar.h"

// The [Network] keys of the link, copied from the settings at every start.
struct BroadcastConfig {
  char BroadcastIpAdress[64];
  int32_t PortBroadcast;
  int32_t BroadcastSend;
  int32_t BroadcastReceive;
  int32_t Broadcast_Block_255_255_255;
};

// True when a routed telegram goes out on the link.
bool Broadcast_Send_Filter(const BroadcastConfig& config, const TelegramRecord& tgm);
// True when a telegram of another server is routed here (the pause flag
// aside).
bool Broadcast_Receive_Filter(const BroadcastConfig& config, const TelegramRecord& tgm);

class CQuorvan_BROADCASTD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_BROADCASTD(CDaemonHost& host);
  int start() override;
  int close() override;
  void Thread_Cycle() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  // Reader thread of the transport: only routes.
  void OnBroadcastReceive(const TelegramRecord& tgm, const sockaddr_in& sender);

  NETVAR m_netvar;

 private:
  // Opens a closed transport, or one whose reader ended on a receive error
  // once the pause after it is over, unless the worker is stopping.
  void open_transport();

  // Written by start while the worker and the transport's reader are
  // stopped, read by both while they run.
  BroadcastConfig m_config{};
};
