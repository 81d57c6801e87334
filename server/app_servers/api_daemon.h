// The text API server: other programs read and write unit values with
// one-line text commands (api_command.h) over TCP, one thread per
// connection, or over UDP, as "quorvan_api.ini" chooses. Every value that
// routing hands the daemon is pushed to every client, and a value one
// client writes is pushed to the other clients.
//
// The protocol has no log-in, so it serves only whom it is told to:
// [Global] "m_peers" names the addresses allowed to use it, over TCP and
// UDP; left empty it serves this host alone. Over UDP the allowed senders
// of a command served are also the push targets, shared by host. Who of
// the TCP connections gives way at the caps is the listener's
// (foundation/listener.h), by host and by service: a connection served a
// command, or a push, recently keeps its place.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/door_limits.h"
#include "foundation/kept_udp_port.h"
#include "foundation/peer_lines.h"
#include "foundation/reader_restart.h"
#include "server/app_servers/api_command.h"
#include "server/app_servers/app_server.h"
#include "settings/network_files.h"

class CQuorvan_API : public CAppServerDaemon {
 public:
  // TCP connections at once (the text API's row of
  // foundation/door_limits.h, which also gives how long one may stay
  // silent; TCP keep-alive finds vanished peers sooner).
  static constexpr int kMaxClients = qv::Door_Limits(qv::Door::kTextApi).connections;
  // UDP senders remembered for pushes (the text API's row): at the bound
  // the host holding the most gives up the one silent longest.
  static constexpr std::size_t kMaxUdpPeers = static_cast<std::size_t>(qv::Door_Limits(qv::Door::kTextApi).udp_senders);

  explicit CQuorvan_API(CDaemonHost& host);
  ~CQuorvan_API() override;
  int start() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  std::size_t client_count() override;

  // One receive or datagram from a client: every command in it is served.
  // The UDP socket answers the sender given in `from`.
  void on_data_read_server(const char* data, std::size_t size, const std::shared_ptr<AppConnection>& from);

 protected:
  bool Admits_Peer(const sockaddr_in& peer) override;
  void Serve(const std::shared_ptr<AppConnection>& conn) override;
  // Over UDP the one reader thread takes the listener's place.
  void Listen() override;
  int Listener_Wait_Ms() const override { return m_udp_restart.WaitMs(); }

 private:
  void thread_socket_read_udp();
  // One datagram the UDP reader read from socket fd: its commands served,
  // or dropped with its line.
  void take_datagram(int fd, const uint8_t* data, const qv::UdpDatagram& d);
  // Sends text and its NUL to one client; to every client except `except`
  // when `to` is null, the TCP clients' as pushes of the worker's pass when
  // `push` is set.
  void send_text(const char* text, std::size_t len, AppConnection* to, const AppConnection* except, bool push = false);
  bool send_to(AppConnection& conn, const void* data, std::size_t size, int wait_ms);
  void remember_udp_peer(const sockaddr_in& peer);
  // A command of a client was served: a TCP connection keeps its place, a
  // UDP sender is remembered for the pushes.
  void served(AppConnection& conn);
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
    kDropLongDatagram,
    kDropBadCommand,
    kDropKinds = kDropBadCommand + 4
  };
  qv::PeerLines m_drops{kDropKinds, qv::PeerLines::kMaxPeers, 60000, nullptr, "dropped"};
  // The UDP reader's failures (a socket that cannot be bound or fails):
  // its restart is paced and said once a minute.
  qv::ReaderRestart m_udp_restart;
  // The UDP socket across a close that a start follows, with room for
  // what a program writes through a re-initialisation's pause (one write
  // every 0.5 ms is some 600 in 300 ms, more than the system's default
  // room holds).
  qv::KeptUdpPort m_udp_port{"API", qv::kBusyPortReceiveBuffer};
  int m_udp_socket = -1;
  // Over UDP the clients are the senders remembered for pushes (a TCP
  // connection is the listener's).
  CCriticalSection m_clients_lock;
  std::vector<std::shared_ptr<AppConnection>> m_clients;  // guarded by m_clients_lock
};
