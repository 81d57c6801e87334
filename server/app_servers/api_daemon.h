// The text API server: other programs read and write unit values with
// one-line text commands (api_command.h) over TCP, one thread per
// connection, or over UDP, as "quorvan_api.ini" chooses. Every value that
// routing hands the daemon is pushed to every client, and a value one
// client writes is pushed to the other clients.
//
// The protocol has no log-in, so it serves only whom it is told to:
// [Global] "m_peers" names the addresses allowed to use it, over TCP and
// UDP; left empty it serves this host alone. Over UDP the allowed senders
// are also the push targets. TCP connections that stay idle give way to new
// ones before the slots run out, and at the cap in all one not served lately
// gives way to a newcomer from a host holding fewer (foundation/admission.h).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/peer_lines.h"
#include "foundation/reader_restart.h"
#include "server/app_servers/api_command.h"
#include "server/app_servers/app_server.h"
#include "settings/network_files.h"

class CQuorvan_API : public CAppServerDaemon {
 public:
  // Connections beyond this many are closed at once (logged). Connections
  // that sent nothing for kGiveWaySeconds, or nothing yet, count as idle:
  // they hold fewer slots and give way to new ones. Being served means
  // served recently: at the cap in all, one that sent nothing for
  // kServedRecentlySeconds gives way to a newcomer from a host holding
  // fewer, the host holding the most giving up its connection idle longest.
  static constexpr int kMaxClients = 32;
  static constexpr int kMaxPerSource = 16;
  static constexpr int kMaxIdle = 16;
  static constexpr int kMaxIdlePerSource = 8;
  static constexpr int kGiveWaySeconds = 60;
  static constexpr int kServedRecentlySeconds = 5;
  // A TCP connection that sends nothing for this long is closed; TCP
  // keep-alive finds vanished peers sooner.
  static constexpr int kIdleSeconds = 3600;
  // UDP senders remembered for pushes, the longest silent one replaced first.
  static constexpr std::size_t kMaxUdpPeers = 16;

  explicit CQuorvan_API(CDaemonHost& host);
  ~CQuorvan_API() override;
  int start() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;

  // One receive or datagram from a client: every command in it is served.
  // The UDP socket answers the sender given in `from`.
  void on_data_read_server(const char* data, std::size_t size, const std::shared_ptr<AppConnection>& from);

  // The time of being served recently, in ms; tests change it.
  std::atomic<int> m_served_recently_ms{kServedRecentlySeconds * 1000};

 protected:
  bool Admits_Peer(const sockaddr_in& peer) override;
  AdmissionEntry Admission_Of(const AppConnection& conn, int64_t now) const override;
  void Serve(const std::shared_ptr<AppConnection>& conn) override;
  // Over UDP the one reader thread takes the listener's place.
  void Listen() override;
  int Listener_Wait_Ms() const override { return m_udp_restart.WaitMs(); }

 private:
  void thread_socket_read_udp();
  // Sends text and its NUL to one client; to every client except `except`
  // when `to` is null, the TCP clients' as pushes of the worker's pass when
  // `push` is set.
  void send_text(const char* text, std::size_t len, AppConnection* to, const AppConnection* except, bool push = false);
  bool send_to(AppConnection& conn, const void* data, std::size_t size, int wait_ms);
  void remember_udp_peer(const sockaddr_in& peer);
  bool log_api() const;

  // The settings of this run, taken at start.
  std::shared_ptr<const ApiConfig> m_config = std::make_shared<const ApiConfig>();
  ApiPeers m_peers;
  // Refused connections, datagrams and commands: one line per kind a minute,
  // for each allowed host apart and for all others together. A refused
  // command's kind is kDropBadCommand plus its ApiParseResult.
  enum DropKind {
    kDropForeignConnection,
    kDropForeignDatagram,
    kDropUnknownAddress,
    kDropEmptyDatagram,
    kDropBadCommand,
    kDropKinds = kDropBadCommand + 4
  };
  qv::PeerLines m_drops{kDropKinds, qv::PeerLines::kMaxPeers, 60000, nullptr, "dropped"};
  // The UDP reader's failures (a socket that cannot be bound or fails):
  // its restart is paced and said once a minute.
  qv::ReaderRestart m_udp_restart;
  int m_udp_socket = -1;
};
