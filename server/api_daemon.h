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
// ones before the slots run out (admission.h).
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/reader_restart.h"
#include "foundation/thread_end.h"
#include "server/app_socket.h"

class CQuorvan_API : public CQuorvan_DAEMOND {
 public:
  // Connections beyond this many are closed at once (logged). Connections
  // that sent nothing for kGiveWaySeconds, or nothing yet, count as idle:
  // they hold fewer slots and give way to new ones.
  static constexpr int kMaxClients = 32;
  static constexpr int kMaxPerSource = 16;
  static constexpr int kMaxIdle = 16;
  static constexpr int kMaxIdlePerSource = 8;
  static constexpr int kGiveWaySeconds = 60;
  // A TCP connection that sends nothing for this long is closed; TCP
  // keep-alive finds vanished peers sooner.
  static constexpr int kIdleSeconds = 3600;
  // UDP senders remembered for pushes, the longest silent one replaced first.
  static constexpr std::size_t kMaxUdpPeers = 16;

  explicit CQuorvan_API(CDaemonHost& host);
  ~CQuorvan_API() override;
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override { m_pushes.Clear(); }
  // Sends the pass's pushes, starts the server thread when none runs, then
  // pauses until a telegram comes: pushes go out as soon as routing hands
  // the daemon a value. A
  // server thread that ends wakes the worker; until it has counted itself
  // out, the worker looks again every cycle.
  void Thread_Cycle() override;
  int Idle_Wait_Ms() const override {
    return started.load() == 0 && closing.load() == 0 ? std::max(m_cycle_ms.load(), m_udp_restart.WaitMs()) : -1;
  }
  void Thread_OnTimer_1s() override { CQuorvan_DAEMOND::Thread_OnTimer_1s(); }

  // One receive or datagram from a client: every command in it is served.
  // The UDP socket answers the sender given in `from`.
  void on_data_read_server(const char* data, std::size_t size, const std::shared_ptr<AppConnection>& from);

  // Number of connected TCP clients and remembered UDP senders.
  std::size_t client_count();

  std::atomic<int32_t> listen_socket{-1};
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> closing{1};

 private:
  void thread_socket_read_tcp();
  void serve_tcp(std::shared_ptr<AppConnection> conn);
  void thread_socket_read_udp();
  // Sends text and its NUL to one client; to every client except `except`
  // when `to` is null, the TCP clients' through `gather` when given.
  void send_text(const char* text, std::size_t len, AppConnection* to, const AppConnection* except,
                 AppPushes* gather = nullptr);
  bool send_to(AppConnection& conn, const void* data, std::size_t size, int wait_ms);
  void remove_client(const AppConnection* conn);
  void remember_udp_peer(const sockaddr_in& peer);

  // Refused connections, datagrams and commands: one line per kind a minute.
  // A refused command's kind is kDropBadCommand plus its ApiParseResult.
  enum DropKind {
    kDropForeignConnection,
    kDropForeignDatagram,
    kDropTooMany,
    kDropUnknownAddress,
    kDropEmptyDatagram,
    kDropBadCommand,
    kDropKinds = kDropBadCommand + 4
  };
  qv::DropLog m_drops{kDropKinds};
  // The UDP reader's failures (a socket that cannot be bound or fails):
  // its restart is paced and said once a minute.
  qv::ReaderRestart m_udp_restart;

  // The value pushes of the worker's current pass (worker thread only).
  AppPushes m_pushes;
  // The server thread and the connections' threads: close waits for their
  // end, and the worker starts a new server thread once none runs.
  qv::ThreadEnd m_threads;
  // Wakes the server thread (accept or datagram receive) for a close.
  qv::WakeEvent m_listen_wake;
  int m_udp_socket = -1;
  CCriticalSection m_clients_lock;
  std::vector<std::shared_ptr<AppConnection>> m_clients;  // guarded by m_clients_lock
};
