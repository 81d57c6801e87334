// The CODESYS network-variable daemon: exchanges telegrams with up to 16
// CODESYS controllers over UDP. Each controller (peer) owns one main group:
// a routed telegram to that main group goes to that peer, one to
// 255/255/255 (the restart announcement among them) to every peer.
// Telegrams a peer sends for its main group are routed with origin
// FROM_CSYSD. With "UseAck" the worker waits up to 150 ms for the peer's
// acknowledgement after every datagram and sends once more when none comes.
//
// Its start opens it as "CSYSD" (telegrams only) when "m_fuse_it" is set.
// A link that cannot be set up (its port taken, say) is opened again by the
// worker every 10 s.
//
// The telegrams for the peers go through the daemon base's send stage:
// while the link is not set up they wait for it, a re-initialisation keeps
// them, and the program's stop sends them within its bound and counts the
// rest. What the controllers send while a re-initialisation or a reload
// has the daemon closed waits in the receiving socket, which the close
// keeps bound, and is routed once the daemon reads again; a start on
// another port, or one that leaves the daemon closed, says what the old
// port missed.
#pragma once

#include <cstdint>
#include <memory>

#include "bus/csys/csys_network.h"
#include "foundation/daemon.h"
#include "settings/bus_files.h"

class CQuorvan_CSYSD : public CQuorvan_DAEMOND {
 public:
  static constexpr int kAckWaitMs = 150;

  explicit CQuorvan_CSYSD(CDaemonHost& host);
  ~CQuorvan_CSYSD() override;
  int start() override;
  void Thread_Cycle() override;
  // Tests wait longer, so that a busy machine cannot make an answer late.
  void SetAckWaitMs(int ms) { m_ack_wait_ms = ms; }

  CSYS_NETWORK m_network;

 protected:
  void Close_Own() override;
  // The send stage's line: telegrams a peer takes, one datagram to each.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;

 private:
  // Sends to peer n and, with "UseAck", waits for its acknowledgement;
  // false when the datagram could not be sent.
  bool send_to_peer(int n, const TelegramRecord& t);
  void open_network();

  // Taken by start while the worker and the reader are stopped (atomically:
  // For_Line reads it on the routing thread).
  std::shared_ptr<const CsysdConfig> m_config = std::make_shared<const CsysdConfig>();
  int32_t m_sleep_ms = 0;  // "TpUartSleeptime" of the KNX file
  int m_ack_wait_ms = kAckWaitMs;
};
