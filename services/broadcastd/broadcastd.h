// The UDP broadcast daemon: couples servers of the same kind on one network
// segment without a connection. Routed telegrams go out as datagrams
// through its NETVAR member; telegrams that other servers broadcast are
// routed here with origin FROM_BROADCAST. Its start opens it as
// "BROADCASTD" when "BroadcastSend" or "BroadcastReceive" is set.
//
// What it sends goes through the send stage: a telegram the transport
// could not send (it is not open yet, or the send failed and closed it)
// waits until it is open again and goes first then; the transport is
// opened again at the next cycle, and after failures one after the other
// only after a pause that doubles up to a minute, so a segment that stays
// unreachable costs a few lines an hour. A re-initialisation keeps what
// waits, and the program's stop sends it before the transport closes.
//
// What the other servers send while a re-initialisation or a reload has
// the daemon closed waits in the receive socket, which the close keeps
// bound, and is routed once the daemon reads again (routing holds it until
// the pause ends); a start on another port, or one that leaves the daemon
// closed, says what the old port missed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/daemon.h"
#include "foundation/netvar.h"
#include "foundation/stop_refusals.h"
#include "foundation/telegram.h"

// The longest pause before the transport is opened again after sends that
// failed one after the other.
inline constexpr int64_t kBroadcastMaxReopenPauseMs = 60000;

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
// True when a telegram of another server is routed here.
bool Broadcast_Receive_Filter(const BroadcastConfig& config, const TelegramRecord& tgm);
// The pause before the transport is opened again after `failed` sends that
// failed one after the other: none after the first, then 1 s, doubling up
// to kBroadcastMaxReopenPauseMs.
int64_t Broadcast_Reopen_Pause_Ms(int failed);

class CQuorvan_BROADCASTD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_BROADCASTD(CDaemonHost& host);
  int start() override;
  void Thread_Cycle() override;
  // Reader thread of the transport: only routes.
  void OnBroadcastReceive(const TelegramRecord& tgm, const sockaddr_in& sender);

  NETVAR m_netvar;

 protected:
  void Close_Own() override;
  // What the send filter lets out is the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;

 private:
  // Opens a closed transport, or one whose reader ended on a receive error
  // once the pause after it is over, and opens anew one whose sends failed,
  // unless the worker is stopping or the pause after failed sends is not
  // over.
  void open_transport();
  std::shared_ptr<const BroadcastConfig> config() const { return std::atomic_load(&m_config); }

  // Taken by start (std::atomic_load / atomic_store), read by the worker,
  // the transport's reader and the routing thread.
  std::shared_ptr<const BroadcastConfig> m_config = std::make_shared<const BroadcastConfig>();
  // Sends that failed one after the other, and when the transport may be
  // opened again after them (monotonic ms). The worker's, or the closing
  // thread's once the worker has ended.
  std::atomic<int> m_failed_sends{0};
  std::atomic<int64_t> m_reopen_at{0};
  // A send failed: the transport is opened anew at m_reopen_at, and stays
  // open for the other servers' telegrams until then.
  std::atomic<bool> m_reopen_due{false};
  // The other servers' telegrams that the server, stopping, took no more.
  qv::StopRefusals m_refused;
};
