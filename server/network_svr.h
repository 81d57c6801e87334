// The TCP server of the client protocol: panels, configuration tools and
// other servers connect here. One thread accepts, one reader per connection
// reads and deciphers messages and queues them for the main loop, and one
// writer drains a bounded send queue per connection without ever blocking on
// a socket, so a slow or dead client cannot hold up the others.
//
// Connections are known by a connection id, unique for the whole run and
// never 0; it is the `sock` of every queued message and the target of every
// reply, so a reply never reaches a later connection that got the same
// socket number. The connections are the listener's (its table, and
// whether each has logged in); the entry carries the password checks the
// dispatcher answers and the connection's send queue.
//
// Until a connection has logged in (and the server has a password), it is
// sent nothing but the answers to its version request and password check,
// it may send nothing larger than the password, and its password checks are
// slowed down per source address and rationed across all sources
// (foundation/login_throttle.h). Who is taken, who gives way and how soon a
// connection must log in are the listener's (foundation/listener.h, the
// client port's row of foundation/door_limits.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/door_limits.h"
#include "foundation/listener.h"
#include "foundation/peer_lines.h"
#include "foundation/thread_end.h"
#include "foundation/wake_event.h"
#include "server/clients.h"

class NETWORK_SVR : public CClientSink {
 public:
  // Receive and send time-out of every connection: a connection silent for
  // the client port's idle time gives up after three receives time out.
  static constexpr int kReceiveTries = 3;
  static constexpr int kSockTimeoutSeconds = qv::Door_Limits(qv::Door::kClientPort).idle_s / kReceiveTries;
  // Bytes that may wait for one client; past this it is dropped from sending.
  static constexpr std::size_t kClientQueueMaxBytes = 16u * 1024u * 1024u;
  // Headers with a wrong cob_id in a row after which the stream is given up.
  static constexpr int kMaxBadHeaders = 16;
  // Before the log-in: the largest payload (the password field).
  static constexpr uint32_t kPreLoginMaxPayload = 64;

  NETWORK_SVR();
  ~NETWORK_SVR() override;
  NETWORK_SVR(const NETWORK_SVR&) = delete;
  NETWORK_SVR& operator=(const NETWORK_SVR&) = delete;

  // The listen port instead of `ServerPort` of the settings (0 = any free
  // port, for tests). Tests also set the time-out in seconds.
  void set_port(int port) { m_port_override = port; }
  void set_sock_timeout_seconds(int seconds) { m_timeout_s = seconds; }
  // Bound port once listening (tests ask for port 0 and read it here), else 0.
  int bound_port() const { return m_bound_port.load(); }
  bool listening() const { return m_listening.load(); }

  // CClientSink.
  int start() override;
  void close() override;
  void set_crypto_mode(int32_t mode) override;
  void network_settings_changed() override;
  int send_msg(int32_t typ, int32_t len, const void* data, int32_t target) override;
  int send_msg_others(int32_t typ, int32_t len, const void* data, int32_t exclude) override;
  int connection_count() override { return static_cast<int>(m_listen.Count()); }
  int thread_count() override { return m_threads.Running(); }

  // SO_RCVTIMEO and SO_SNDTIMEO of a socket.
  static void set_sock_timeout(int sock, int seconds);

  // Per-connection state for the dispatcher (main thread), the listener's;
  // an unknown id reads as not logged in. Set_Logged_In is false when no
  // slot is left among the logged-in connections (said): the dispatcher
  // refuses the log-in and ends the connection.
  bool Logged_In(int32_t conn);
  bool Set_Logged_In(int32_t conn);
  // The kinds of line about a connection. Until it has logged in, its
  // lines are input from outside like any other: the first of a kind is
  // logged, then one a minute with the count of those left out, so a flood
  // of connections or frames cannot flood the log (and push out what
  // follows). Once it has, they count in the same way for its address,
  // across all its connections, and so does a new connection from an
  // address that has logged in: one that comes back again and again costs
  // no more lines than one that stays.
  enum ClientLine : int {
    kLineEnter,
    kLineLeave,
    kLineDelayed,
    kLineLost,
    kLineNoMemory,
    kLineBadCobId,
    kLineBadStream,
    kLineTooBig,
    kLineBadSize,
    kLineLogOff,
    kLineLargeBeforeLogIn,
    kLineRefusedBeforeLogIn,  // the dispatcher's
    kLineFailedChecks,        // the dispatcher's
    kLineUnknownType,         // the dispatcher's
    kClientLineKinds
  };
  // A line about the connection, held back as above. True when it was logged.
  bool Client_Line(int32_t conn, ClientLine kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // True only the first time it is asked for a connection: the refusal of
  // messages before the log-in is logged once per connection.
  bool First_Refusal(int32_t conn);
  // Counts a failed password check; returns the count so far.
  int Failed_Login(int32_t conn);
  // True while the server password is empty: everybody is served.
  bool Open_Server() const { return m_open.load(); }
  // No_Read_Requests: CMD_READ values addressed to this connection are dropped.
  void Set_No_Read(int32_t conn);
  // Ends a connection once what was queued for it has been sent (the
  // answer that tells it why): its reader sees the socket shut down and
  // closes it.
  void Disconnect(int32_t conn);

 protected:
  // The writer's one non-blocking send of a batch of messages; a test holds
  // it to see what goes on meanwhile.
  virtual ssize_t Send_Batch(int fd, const msghdr& mh);

 private:
  struct Client;
  struct Buffer;
  using ClientPtr = std::shared_ptr<Client>;
  enum class LoginTurn { kFree, kCheck, kRefused, kEnd };

  void thread_accept();
  // Numbers a connection the listener took and starts its reader.
  void take_connection(const ClientPtr& c);
  void thread_sock_reader(ClientPtr client);
  void thread_sock_writer();
  // One writer pass over the clients with bytes waiting; empties `clients`.
  void write_clients(std::vector<ClientPtr>& clients, std::chrono::steady_clock::time_point now);
  // Counts what the writer's last send to the client did; false when
  // nothing more is sent to it.
  bool settle_locked(Client& c, std::chrono::steady_clock::time_point now);
  // One non-blocking send of what the writer took for the client, outside
  // the lock.
  void send_some(Client& c);
  bool start_reader(const ClientPtr& client);
  void read_loop(const ClientPtr& client);
  void read_messages(const ClientPtr& client);
  // 1 read, 0 give up the connection.
  int recv_exact(const ClientPtr& client, uint8_t* buf, std::size_t size, bool payload);
  // Checks, traces and ciphers a message once and queues it for the chosen
  // clients; value reads are left out for clients that asked for none.
  void send_built(int32_t typ, int32_t len, const void* data, int32_t target, bool may_drop_reads, int32_t exclude);
  void queue_to(const std::shared_ptr<Buffer>& msg, int32_t typ, int32_t target, bool drop_reads, int32_t exclude);
  // Waits for the source's turn to have a password checked: kCheck, or
  // kFree when nothing is throttled (an open server, a connection that has
  // logged in), kRefused when the server password's ration is used up (the
  // check is refused unchecked), kEnd when the connection should end
  // instead.
  LoginTurn wait_login_turn(const ClientPtr& client);
  // The verdict of a password check of the connection, for the throttle.
  void report_check_locked(Client& c, bool success);
  // Waits, at most kCheckAnswerMs, until the dispatcher has answered the
  // connection's password checks; false when the server stops or the
  // connection ends first.
  bool wait_check_answer(const ClientPtr& client);
  // Waits for the pre-log-in deadlines before a receive; false: time is up.
  bool wait_pre_login(const ClientPtr& client);
  ClientPtr find_locked(int32_t conn);
  void remove_client(const ClientPtr& client);
  void drop_from_sending_locked(Client& c);
  // Shuts the connection down and wakes what waits for it.
  void end_locked(Client& c);
  int32_t next_id_locked();

  qv::PeerLines m_lines{kClientLineKinds};
  // The key a client's lines count under: its address once it has logged
  // in, "" (a stranger's) before.
  static std::string lines_key(const Client& c);
  std::mutex m_lock;  // m_view, every client's id, queue and state
  // A password check was answered, a connection ends or the server stops:
  // ends a reader's wait for the answer (wait_check_answer).
  std::condition_variable m_check_answered;
  int32_t m_next_id = 1;

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_started{false};
  // Accept, writer and every reader: close waits for their end.
  qv::ThreadEnd m_threads;
  std::atomic<int> m_bound_port{0};
  std::atomic<int32_t> m_crypto_mode{0};
  std::atomic<bool> m_open{false};
  std::atomic<int> m_timeout_s{kSockTimeoutSeconds};
  int m_port_override = -1;  // -1: `ServerPort`
  // Wakes the writer: a message is queued (at the end of the queuing
  // thread's WakeBatch, so the main loop's pass wakes it once), or a close.
  qv::WakeEvent m_wake;
  // The port: who is taken, who gives way, the time to log in; its table
  // is the list of the connections.
  qv::Listener m_listen;
  // The table as the senders walk it, a telegram at a time, without the
  // listener's lock (guarded by m_lock).
  qv::Listener::View m_view{m_listen};
  std::thread m_accept_thread;
  std::thread m_writer_thread;
};
