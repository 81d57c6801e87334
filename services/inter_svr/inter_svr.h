// The inter-server link daemon: couples this server with peer servers of
// the same kind. For every configured peer it runs one client link
// (foundation/network_client.h), logs in like a panel, asks for all of the
// peer's unit values and from then on mirrors every value the peer reports
// here (main group shifted by the link's offset) and sends every local
// telegram whose address the peer reported back to it. A peer is reached
// directly or through the remote-access relay, which forwards the link to
// the server with a given serial number.
//
// A link logs in with the password of its own section (the peer's), never
// with this server's: a link without one sends the empty password, which a
// peer without PW_Server takes and no other does. What a peer sends
// is routed here only once the link is logged in, and local telegrams go to
// it only then.
//
// Local telegrams for an address a peer has reported (since the start of
// the program) go through the send stage. While no link is logged in they
// wait, bounded, and go once a link is up again; a re-initialisation keeps
// them (its links log in afresh), and the program's stop sends them before
// the links close. While some link is up, a telegram for a peer whose link
// is down is counted for that link and said when it is up again, or when
// its link closes (at the program's stop this fails the close).
//
// Threads: each link's reader runs the log-in and the receive path, the
// worker the forwarding, the tick thread the supervision (drops, keep-alive,
// reconnects, the log-in time-out). One lock guards the link records; it is
// never held while a message is sent or a link closes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/network_client.h"
#include "foundation/stop_refusals.h"
#include "settings/service_files.h"

class CQuorvan_Inter_Svr : public CQuorvan_DAEMOND, private CNetworkClientEvents {
 public:
  // Log-in states of a link.
  static constexpr int32_t kStateIdle = 0;
  static constexpr int32_t kStateSerialSent = 10;
  static constexpr int32_t kStatePasswordSent = 20;
  static constexpr int32_t kStateVersionAsked = 30;
  static constexpr int32_t kStateConfigAsked = 40;
  static constexpr int32_t kStateValuesAsked = 50;
  static constexpr int32_t kStateRunning = 100;
  // A peer that leaves a log-in step unanswered this many seconds is
  // dropped and tried again.
  static constexpr int32_t kLoginTimeoutS = 30;
  // The most addresses one peer can subscribe to.
  static constexpr std::size_t kMaxSubscriptions = 65536;
  static constexpr std::size_t kPasswordField = 64;

  explicit CQuorvan_Inter_Svr(CDaemonHost& host);
  ~CQuorvan_Inter_Svr() override;
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;
  int close() override;
  bool Held_At_Stop() override;
  void Thread_Init() override;
  void Thread_Exit() override;
  // A telegram for an address no peer has reported: nowhere to go.
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_OnTimer_1s() override;
  void Thread_OnTimer_10s() override;
  void Thread_OnTimer_60s() override;

  // The client link's events, on the link's reader thread (the disconnect
  // also on the thread that ended the connection).
  void INTER_SVR_on_connect(NETWORK_CLIENT* client);
  void INTER_SVR_on_message(NETWORK_CLIENT* client, int32_t typ, int32_t len, const uint8_t* data);
  void INTER_SVR_on_disconnect(NETWORK_CLIENT* client);

  // For tests: each link's counters, and its client.
  struct LinkState {
    int32_t rx_count;
    int32_t state;
    int32_t drop_countdown;
    std::size_t subscriptions;
  };
  std::vector<LinkState> Link_States() const;
  NETWORK_CLIENT* Link_Client(std::size_t index) const;
  // The waits of the links the next start makes; tests shorten them.
  void Set_Client_Times(const NETWORK_CLIENT::Times& times);

 protected:
  // Telegrams for an address a peer reported are the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  // To every running link whose peer reported the address; kNoLink while
  // no link runs.
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // A link runs: logged in, and the peer's values have come.
  bool Line_Up() const override;

 private:
  static constexpr int32_t kServed[] = {netmsg::VPN_Send_Serial_Ok, netmsg::VPN_Send_Serial_Error,
                                        netmsg::VPN_Send_Serial};

  struct Link {
    InterSvrEntry entry;
    std::size_t number = 0;  // of its section, svr_<number>
    bool relay = false;
    int32_t rx_count = 0;
    int32_t state = kStateIdle;
    int32_t drop_countdown = 0;
    int32_t login_seconds = 0;  // in a log-in step, toward kLoginTimeoutS
    bool subscriptions_full = false;
    bool refusal_said = false;  // the hint on a refused log-in, once a start
    bool up = false;       // said "up" and not yet "lost"
    uint64_t dropped = 0;  // local telegrams for the peer not sent since it was last up
    std::unique_ptr<NETWORK_CLIENT> client;
    std::unordered_set<uint32_t> subscriptions;  // peer addresses, inter_svr_key
  };

  // What a start hands to the worker.
  struct Run {
    std::vector<InterSvrEntry> entries;
    std::string relay_host;
  };

  // The links' events (CNetworkClientEvents): to the handlers above.
  void On_Connect(NETWORK_CLIENT* link, const char* host, int sock) override;
  void On_Message(NETWORK_CLIENT* link, int32_t typ, int32_t len, const uint8_t* data, int sock) override;
  void On_Disconnect(NETWORK_CLIENT* link) override;

  // m_links_lock held.
  Link* find_link(const NETWORK_CLIENT* client);
  // The peer as the log names it: "<address>:<port>", or "SN:<serial>:<port>"
  // through the relay.
  static std::string peer_name(const Link& link);
  // The trace prefix of a link ("<-INT_SVR(...): " / "->INT_SVR(...): ").
  static std::string trace_prefix(const Link& link, const char* arrow);
  // A link that connects: it has a peer.
  static bool wanted(const Link& link);
  // Opens a link's client toward its peer.
  static void open_link(Link& link);
  // m_links_lock held: the line of the telegrams a link could not send;
  // the number said.
  static uint64_t log_dropped(Link& link);
  // Sends a local telegram to every logged-in link that subscribes to it
  // and counts it for those that are down; false when no link is logged
  // in (nothing sent, nothing counted).
  bool forward(const TelegramRecord& tgm);

  // Set by start, taken by the worker's Thread_Init.
  std::mutex m_pending_lock;
  std::shared_ptr<const Run> m_pending;
  NETWORK_CLIENT::Times m_times;  // guarded by m_pending_lock

  // What a peer sends before its link is logged in.
  qv::DropLog m_early{1};
  // The peers' telegrams that the server, stopping, took no more.
  qv::StopRefusals m_refused;

  // Orders the lives of the clients: held by the tick supervision for its
  // whole pass and by the worker while it swaps the link array, so a client
  // is never deleted while the tick thread uses it.
  std::mutex m_clients_lock;
  // Guards the link array and every field of the links.
  mutable std::mutex m_links_lock;
  std::vector<std::unique_ptr<Link>> m_links;

  // Every local address a peer has reported since the program started
  // (inter_svr_key), at most kMaxSubscriptions: the telegrams the send
  // stage keeps for the links, also while they are closed.
  mutable std::mutex m_known_lock;
  std::unordered_set<uint32_t> m_known;  // guarded by m_known_lock
  // What the links' closes said they had dropped since the start.
  std::atomic<uint64_t> m_close_dropped{0};
};
