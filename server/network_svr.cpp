// The client server; see network_svr.h.
#include "server/network_svr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "foundation/client_messages.h"
#include "foundation/clock.h"
#include "foundation/countdowns.h"
#include "foundation/drop_log.h"
#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "foundation/login_throttle.h"
#include "foundation/login_trust.h"
#include "foundation/login_turn.h"
#include "foundation/network_framing.h"
#include "foundation/platform.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/thread_name.h"
#include "server/main_loop.h"
#include "settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a connection that has not logged in is sent: the answers to the
// messages it may send then.
bool pre_login_answer(int32_t typ) {
  return typ == netmsg::ReqVersion_Ok || typ == netmsg::CheckPassword_Ok || typ == netmsg::CheckPassword_Error;
}

// The guessing at the server's password from every connection of the
// client port, for the whole run (foundation/login_throttle.h), and the
// addresses that proved it, kept across a restart (foundation/login_trust.h).
CLoginThrottle& Client_Login_Throttle() {
  static CLoginThrottle t;
  return t;
}

CLoginTrustFile& Client_Login_Trust() {
  static CLoginTrustFile f(Client_Login_Throttle());
  return f;
}

// The panels' addresses that have logged in, a state file of the base
// directory.
constexpr char kTrustFileName[] = "quorvan_network_trust.txt";
// How often the accept thread looks whether the file is due.
constexpr int kTrustPollMs = 1000;

void Save_Login_Trust(bool due_only) { Client_Login_Trust().Save_And_Say(get_mono_ms(), due_only, "NETWORK_SVR"); }

// The client port's listener: its failures to open in its own words (a
// failed socket call with its result, then why).
constexpr qv::Listener::Shape kClientPort{qv::Door::kClientPort,
                                          "NETWORK_SVR",
                                          "panels and configuration tools",
                                          QV_LOG_FORMAT("NETWORK_SVR::socket_open error: -1 (errno %d: %s)\n"),
                                          QV_LOG_FORMAT("NETWORK_SVR::ERROR BIND TO PORT: %d: %s\n"),
                                          QV_LOG_FORMAT("NETWORK_SVR::error listen: %s\n"),
                                          "has not logged in",
                                          true,
                                          false,
                                          1000};
// One reader per connection: a small stack keeps a few hundred connections
// within the address space of a 32-bit board.
constexpr std::size_t kReaderStack = 256u * 1024u;
// A payload grows as it arrives, so a header that announces megabytes costs
// nothing until the bytes are really there.
constexpr std::size_t kPayloadChunk = 256u * 1024u;
// The writer is woken whenever a message is queued, and poll reports a
// socket that can take more bytes; the time-out only paces the watchdog
// tick (the watchdog wants passes in every 10 s) and the check for stalled
// clients (40 s), so an idle server does not wake up for it more than once
// a second.
constexpr int kWriterPollMs = 1000;
// Queued messages handed to the kernel in one call.
constexpr std::size_t kWriterBatch = 64;
// How long close waits for the threads to end.
constexpr int kCloseWaitMs = 2500;
// How long a reader holds a large message back for the answer to a
// password check sent just before it.
constexpr int kCheckAnswerMs = 5000;
// What every password check here guesses at, for the throttle's budget per
// target: the server's password, or the service code that grants the same.
constexpr char kServerSecret[] = "the server password";

}  // namespace

struct NETWORK_SVR::Buffer {
  std::vector<uint8_t> bytes;
};

struct NETWORK_SVR::Client : qv::ListenerConnection {
  explicit Client(int fd_) : qv::ListenerConnection(fd_) {}
  // Guarded by the server lock; 0 until the server has taken it (the reader
  // starts after). Whether it proved the password is the listener's
  // (Logged_In); the listener lets every connection of an open server in.
  int32_t id = 0;
  // Password checks queued and not yet answered by the dispatcher.
  std::atomic<int> pending_checks{0};
  // Reader thread only.
  bool delay_logged = false;
  // Guarded by the server lock from here on.
  bool no_read = false;
  bool refused = false;
  int failed_logins = 0;
  // The same checks in their order, each with what the throttle made of it.
  std::deque<LoginTurn> checks;
  bool send_dead = false;  // a send failed, or it left: nothing more is sent to it
  bool end_when_sent = false;  // Disconnect: it ends once what was queued has gone
  std::deque<std::shared_ptr<Buffer>> queue;
  // Bytes of `queue` and of `sending` together: the bound of the queue and
  // the stall check count what waits for the peer, wherever it waits.
  std::size_t queued_bytes = 0;
  Clock::time_point last_progress;
  // The writer's alone, touched without the lock: the messages it took
  // from the front of `queue` and hands to the kernel outside the lock, in
  // order, the bytes of the first of them already sent, and what the last
  // send did, for the writer to count under the lock afterwards.
  std::deque<std::shared_ptr<Buffer>> sending;
  std::size_t offset = 0;
  std::size_t sent_bytes = 0;  // of messages sent whole since last counted
  bool writable = false;       // poll said the socket takes bytes
  bool backlog = false;        // more waited than one send takes
  bool progressed = false;
  bool send_failed = false;

  ~Client() override {
    // The last holder closes the socket, so the writer never writes to a
    // number that a new connection has been given meanwhile, and the
    // listener never shuts it down.
    if (fd >= 0) ::close(fd);
  }
};

NETWORK_SVR::NETWORK_SVR()
    : m_listen(
          kClientPort, [](int fd) { return std::make_shared<Client>(fd); }, nullptr,
          [this](qv::ListenerConnection&) {
            // A reader that waits for an answer or a share of the queue ends.
            {
              std::lock_guard<std::mutex> lock(m_lock);
              m_check_answered.notify_all();
            }
            Wake_Message_Share_Waiters();
          }) {}

NETWORK_SVR::~NETWORK_SVR() {
  close();
  // Readers were woken by the shutdown of their sockets; none may outlive us.
  m_threads.Join(-1);
}

void NETWORK_SVR::set_sock_timeout(int sock, int seconds) {
  if (!qv::net_set_timeouts(nullptr, sock, seconds * 1000, seconds * 1000))
    log_printf("NETWORK_SVR::set_sock_timeout failed\n");
}

void NETWORK_SVR::set_crypto_mode(int32_t mode) { m_crypto_mode.store(mode); }

void NETWORK_SVR::network_settings_changed() {
  const auto n_snapshot = g_settings.m_network_config.Get();
  const NetworkConfig& n = *n_snapshot;
  const bool open = n.PW_Server[0] == '\0';
  // A password now: who was in only because the server was open must log
  // in like any other, within its time.
  if (m_open.exchange(open) && !open) m_listen.Log_Out_Let_In();
  if (open) {
    log_printf("NETWORK_SVR::start - PW_Server is empty: every client is served without log-in\n");
  } else if (Password_Is_None(qv::field_text(n.PW_Server))) {
    log_printf(
        "NETWORK_SVR::start - PW_Server is empty: it holds only blanks, tabs or quotes, and every client "
        "that sends them logs in\n");
  }
  const std::string code = qv::field_text(n.ServiceCode);
  if (code == kPublishedServiceCode) {
    log_printf("NETWORK_SVR::WARNING - ServiceCode is the published built-in code: anybody who knows it "
               "logs in. Set a code of your own or leave ServiceCode empty\n");
  } else if (!code.empty()) {
    log_printf("NETWORK_SVR::warning - ServiceCode is set: the service code logs in besides PW_Server\n");
  }
}

int NETWORK_SVR::start() {
  if (m_started.exchange(true)) return 1;
  m_stop = false;
  network_settings_changed();
  Client_Login_Trust().Load_From(g_settings.m_main_config.Get()->m_base_dir, kTrustFileName, "NETWORK_SVR");
  m_listen.Begin();
  m_threads.Begin();
  m_threads.Begin();
  m_accept_thread = std::thread(&NETWORK_SVR::thread_accept, this);
  m_writer_thread = std::thread(&NETWORK_SVR::thread_sock_writer, this);
  return 1;
}

void NETWORK_SVR::close() {
  if (!m_started.load()) return;
  m_stop = true;
  qv::wake_stopped_sleepers(&m_stop);
  m_listen.Stop();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_listen.Shut_Down_All();
    m_check_answered.notify_all();
  }
  Wake_Message_Share_Waiters();
  m_wake.Wake();
  if (m_accept_thread.joinable()) m_accept_thread.join();
  if (m_writer_thread.joinable()) m_writer_thread.join();
  if (!m_threads.Join(kCloseWaitMs)) log_printf("NETWORK_SVR::error Threads still running!\n");
  Save_Login_Trust(false);
  m_listening = false;
  m_bound_port = 0;
  m_stop = false;
  m_started = false;
}

// ---------------------------------------------------------------- accepting

int32_t NETWORK_SVR::next_id_locked() {
  for (;;) {
    int32_t id = m_next_id;
    m_next_id = (m_next_id == INT32_MAX) ? 1 : m_next_id + 1;
    if (!find_locked(id)) return id;
  }
}

void NETWORK_SVR::thread_accept() {
  qv::name_this_thread("NET accept");
  const int port = m_port_override >= 0 ? m_port_override : g_settings.m_main_config.Get()->ServerPort;
  const int listen_fd = m_listen.Open(port);
  if (listen_fd >= 0) {
    const int bound = qv::net_local_port(listen_fd);
    if (bound >= 0) m_bound_port = bound;
    m_listening = true;
    // Under systemd (Type=notify) the service counts as started only now: a
    // server that cannot take its port never says so, and its start fails.
    Platform().Notify_Service_Manager("READY=1");
  }
  int64_t trust_due = 0;
  while (!m_stop.load() && listen_fd >= 0) {
    // New trusted addresses are written within a minute, so a crash loses
    // no more. Written here, a slow disk holds up new connections for a
    // moment, never what the writer sends to the panels.
    if (get_mono_ms() >= trust_due) {
      Save_Login_Trust(true);
      trust_due = get_mono_ms() + kTrustPollMs;
    }
    // Between connections the thread sleeps, looking at the file once a
    // second; close wakes it.
    ClientPtr c = std::static_pointer_cast<Client>(m_listen.Accept(kTrustPollMs));
    if (!c) continue;
    try {
      take_connection(c);
    } catch (const std::bad_alloc&) {
      // Ends this connection only; the server goes on.
      log_printf("NETWORK_SVR::out of memory, connection not taken\n");
      m_listen.Remove(*c);
      qv::sleep_until_stopped(100, m_stop);
    }
  }
  // The client port is not closed at a re-initialisation: this is the stop.
  m_listen.Close_Socket(false);
  m_threads.Leave();
}

void NETWORK_SVR::take_connection(const ClientPtr& c) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    c->id = next_id_locked();
  }
  // Every connection of an open server counts as logged in, without a
  // log-in: a refusal at the cap names no password.
  if (m_open.load() && !m_listen.Let_In(*c, "")) {
    m_listen.Remove(*c);
    return;  // the entry closes the socket
  }
  // What it writes travels as its own, and a line about it names it so.
  Name_Writer(TelegramWriter{FROM_QVN, c->id}, "client " + c->peer_text);
  set_sock_timeout(c->fd, m_timeout_s.load());
  // The writer gathers what waits into one send already. Left to the
  // kernel's own gathering (Nagle), a small message waits for the panel to
  // acknowledge the one before, and a panel that has just written delays
  // that acknowledgement by 40 ms or more.
  qv::net_set_nodelay(nullptr, c->fd);
  if (!start_reader(c)) {
    log_printf("NETWORK_SVR::no reader thread for %s\n", c->peer_text.c_str());
    remove_client(c);
  }
}

namespace {
struct ReaderStart {
  NETWORK_SVR* svr;
  std::shared_ptr<void> keep;
  void (*run)(NETWORK_SVR*, const std::shared_ptr<void>&);
};
void* reader_entry(void* arg) {
  ReaderStart* s = static_cast<ReaderStart*>(arg);
  s->run(s->svr, s->keep);
  delete s;
  return nullptr;
}
}  // namespace

bool NETWORK_SVR::start_reader(const ClientPtr& client) {
  auto* s = new (std::nothrow) ReaderStart{this, client, [](NETWORK_SVR* svr, const std::shared_ptr<void>& keep) {
                                            svr->thread_sock_reader(std::static_pointer_cast<Client>(keep));
                                          }};
  if (s == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kReaderStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  m_threads.Begin();
  pthread_t th;
  int rc = pthread_create(&th, &attr, &reader_entry, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    m_threads.Leave();
    delete s;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- reading

void NETWORK_SVR::thread_sock_reader(ClientPtr client) {
  qv::name_this_thread("NET client");
  m_lines.Drop(kLineEnter, "NETWORK_SVR::thread_sock_reader - enter\n");
  read_loop(client);
  const std::string known = lines_key(*client);
  remove_client(client);
  client.reset();
  m_lines.Line(known, kLineLeave, "NETWORK_SVR::thread_sock_reader - leave\n");
  m_threads.Leave();  // the last touch of this object
}

bool NETWORK_SVR::wait_pre_login(const ClientPtr& client) {
  for (;;) {
    if (m_open.load() || client->Logged_In()) return true;
    // The listener's time-outs before a log-in (it says the one that ends it).
    const int64_t left = m_listen.Time_Left_Ms(*client);
    if (left == 0) return false;
    pollfd p{client->fd, POLLIN, 0};
    // In steps, so a log-in that the dispatcher grants meanwhile ends the wait.
    if (::poll(&p, 1, static_cast<int>(left < 0 ? 200 : std::min<int64_t>(left, 200))) > 0) return true;
    if (m_stop.load() || client->dead.load()) return false;
  }
}

NETWORK_SVR::LoginTurn NETWORK_SVR::wait_login_turn(const ClientPtr& client) {
  if (m_open.load() || client->Logged_In()) return LoginTurn::kFree;
  qv::LoginTurnWait wait;
  wait.fd = client->fd;
  wait.now_ms = [] { return get_mono_ms(); };
  wait.ended = [&] { return m_stop.load() || client->dead.load() || m_listen.Time_Left_Ms(*client) == 0; };
  wait.delayed = [&](int failures) {
    if (client->delay_logged) return;
    client->delay_logged = true;
    m_lines.DropAt(qv::LogPriority::kWarning, kLineDelayed,
                   "NETWORK_SVR::password checks from %s are delayed after %d failures\n", client->peer_text.c_str(),
                   failures);
  };
  wait.refused_line = [](const CLoginThrottle::Turn& turn) {
    log_printf("NETWORK_SVR::too many attempts at %s: %llu refused unchecked since the last line, %d failed\n",
               kServerSecret, static_cast<unsigned long long>(turn.refused), turn.failures);
  };
  switch (
      qv::wait_login_turn(Client_Login_Throttle(), client->host, kServerSecret, CLoginThrottle::Kind::kReal, wait)) {
    case qv::LoginTurn::kCheck:
      return LoginTurn::kCheck;
    case qv::LoginTurn::kRefused:
      return LoginTurn::kRefused;
    case qv::LoginTurn::kEnd:
      break;
  }
  return LoginTurn::kEnd;
}

int NETWORK_SVR::recv_exact(const ClientPtr& client, uint8_t* buf, std::size_t size, bool payload) {
  std::size_t got = 0;
  int failures = 0;
  while (got < size) {
    if (m_stop.load()) return 0;
    if (!wait_pre_login(client)) return 0;
    ssize_t n = ::recv(client->fd, buf + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {  // the peer closed: no retry can bring more
      if (payload) m_lines.Line(lines_key(*client), kLineLost, "NETWORK_SVR:: message lost\n");
      return 0;
    }
    if (errno == EINTR) continue;
    if (payload) m_lines.Line(lines_key(*client), kLineLost, "NETWORK_SVR:: message lost\n");
    if (++failures >= 3) return 0;
  }
  return 1;
}

void NETWORK_SVR::read_loop(const ClientPtr& client) {
  // A payload that cannot be allocated ends this connection, never the process.
  try {
    read_messages(client);
  } catch (const std::bad_alloc&) {
    m_lines.Line(lines_key(*client), kLineNoMemory, "NETWORK_SVR::out of memory reading from %s, closing\n",
                 client->peer_text.c_str());
  }
}

void NETWORK_SVR::read_messages(const ClientPtr& client) {
  int bad_headers = 0;
  while (!m_stop.load()) {
    uint8_t wire[kNetworkMsgHeaderSize];
    if (!recv_exact(client, wire, sizeof wire, false)) return;
    const NetCryptoMode mode = net_crypto_mode(m_crypto_mode.load());
    Network_Msg_Header h;
    switch (net_msg_read_header(wire, mode, h)) {
      case NetFrameStatus::Ok:
        break;
      case NetFrameStatus::BadCobId: {
        const std::string known = lines_key(*client);
        m_lines.Line(known, kLineBadCobId, "NETWORK_SVR::unknown cob_id: %d\n", static_cast<int>(h.cob_id));
        if (++bad_headers >= kMaxBadHeaders) {
          m_lines.Line(known, kLineBadStream, "NETWORK_SVR::%d headers without cob_id from %s, closing\n", bad_headers,
                       client->peer_text.c_str());
          return;
        }
        continue;
      }
      case NetFrameStatus::SizeOverLimit:
        m_lines.Line(lines_key(*client), kLineTooBig, "NETWORK_SVR:: message too big\n");
        return;
      default:
        m_lines.Line(lines_key(*client), kLineBadSize, "NETWORK_SVR::size_org %u does not fit size %u, closing\n",
                     h.size_org, h.size);
        return;
    }
    bad_headers = 0;
    if (m_stop.load()) return;
    if (static_cast<int32_t>(h.typ) == netmsg::LogOff) {
      m_lines.Line(lines_key(*client), kLineLogOff, "NETWORK_SVR::Network_Msg::LogOff\n");
      return;
    }
    if (h.size > kPreLoginMaxPayload && !m_open.load() && !client->Logged_In()) {
      // A password check sent just before may not have been answered yet.
      if (!wait_check_answer(client)) return;
      if (!client->Logged_In()) {
        m_lines.DropAt(qv::LogPriority::kWarning, kLineLargeBeforeLogIn,
                       "NETWORK_SVR::message %u of %u bytes before log-in from %s, closing\n", h.typ, h.size,
                       client->peer_text.c_str());
        return;
      }
    }
    std::vector<uint8_t> data;
    if (h.size) {
      std::size_t got = 0;
      while (got < h.size) {
        const std::size_t step = std::min<std::size_t>(kPayloadChunk, h.size - got);
        data.resize(got + step);
        if (!recv_exact(client, data.data() + got, step, true)) return;
        got += step;
      }
      net_msg_decipher_payload(data.data(), data.size(), mode);
    }
    uint32_t len = net_msg_len(h);
    const int32_t typ = static_cast<int32_t>(h.typ);
    if (typ == netmsg::CheckPassword) {
      // Its log-in is in progress once its check begins, not while it waits
      // out a delay its address earned.
      if (!client->Logged_In()) m_listen.Log_In_Sent(*client, kServerSecret);
      const LoginTurn turn = wait_login_turn(client);
      if (turn == LoginTurn::kEnd) return;
      m_listen.Log_In_Begun(*client);
      if (turn == LoginTurn::kRefused) {
        // Without its password: the dispatcher answers it in order with the
        // others, as a failed check, and counts it for the connection.
        data.clear();
        data.shrink_to_fit();
        len = 0;
      }
      std::lock_guard<std::mutex> lock(m_lock);
      client->checks.push_back(turn);
      ++client->pending_checks;
    }
    // Only this reader queues for the connection: once there is room, the
    // message fits its share.
    if (!Wait_Message_Share(client->id, kMessagesPerConnection, [&] { return m_stop.load() || client->dead.load(); }))
      return;
    on_data_read_server_intern(typ, static_cast<int32_t>(len), std::move(data), client->id);
    // A whole message handed on: the silence before a log-in starts again.
    m_listen.Heard(*client);
  }
}

bool NETWORK_SVR::wait_check_answer(const ClientPtr& client) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_check_answered.wait_for(lock, std::chrono::milliseconds(kCheckAnswerMs), [&] {
    return client->pending_checks.load() == 0 || client->Logged_In() || m_stop.load() || client->dead.load();
  });
  return !m_stop.load() && !client->dead.load();
}

void NETWORK_SVR::remove_client(const ClientPtr& client) {
  // Out of the listener's table (it says the close).
  m_listen.Remove(*client);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The socket closes with the last holder of the entry: the senders'
    // view lets go of the table that still held it now, not at their next
    // telegram.
    m_view.Current();
    // The writer may be sending to it right now, from what it took before:
    // it holds the entry, so the socket stays open until it has let go.
    client->send_dead = true;
    client->queue.clear();
    client->queued_bytes = 0;
    // Checks that will never be answered count as failed.
    while (!client->checks.empty()) report_check_locked(*client, false);
  }
}

void NETWORK_SVR::report_check_locked(Client& c, bool success) {
  if (c.pending_checks.load() > 0 && --c.pending_checks == 0) m_check_answered.notify_all();
  if (c.checks.empty()) return;
  const LoginTurn turn = c.checks.front();
  c.checks.pop_front();
  // Every check here is for the one secret of the server (its password, or
  // the service code that grants the same), so what a success proves is
  // what every failure guessed at. A check refused unchecked was counted
  // when it was refused.
  if (turn == LoginTurn::kCheck) Client_Login_Throttle().Report(c.host, kServerSecret, success, get_mono_ms());
}

// ---------------------------------------------------------------- sending

NETWORK_SVR::ClientPtr NETWORK_SVR::find_locked(int32_t conn) {
  for (const auto& c : m_view.Current())
    if (static_cast<const Client&>(*c).id == conn) return std::static_pointer_cast<Client>(c);
  return nullptr;
}

void NETWORK_SVR::drop_from_sending_locked(Client& c) {
  log_printf("NETWORK_SVR::send_msg error, removing socket\n");
  c.send_dead = true;
  c.queue.clear();
  c.queued_bytes = 0;
  if (c.end_when_sent) end_locked(c);
}

void NETWORK_SVR::queue_to(const std::shared_ptr<Buffer>& msg, int32_t typ, int32_t target, bool drop_reads,
                           int32_t exclude) {
  bool queued = false;
  const bool open = m_open.load();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& p : m_view.Current()) {
      Client& c = static_cast<Client&>(*p);
      // Not yet numbered: it has asked for nothing yet.
      if (c.id == 0 || c.send_dead) continue;
      // Before the log-in only the answers to its own requests.
      if (!open && !c.Logged_In() && !(target == c.id && pre_login_answer(typ))) continue;
      if (target != 0 && c.id != target) continue;
      if (exclude != 0 && c.id == exclude) continue;
      if (drop_reads && c.no_read) continue;
      if (c.queued_bytes + msg->bytes.size() > kClientQueueMaxBytes) {
        log_printf("NETWORK_SVR::send queue of %s full\n", c.peer_text.c_str());
        drop_from_sending_locked(c);
        continue;
      }
      if (c.queued_bytes == 0) c.last_progress = Clock::now();
      c.queue.push_back(msg);
      c.queued_bytes += msg->bytes.size();
      queued = true;
    }
  }
  if (queued) m_wake.Wake_Batched();
}

namespace {
// A value read addressed to one client may be dropped when it asked for no reads.
bool is_netvar_read(int32_t typ, int32_t len, const void* data) {
  return typ == netmsg::NetVar && len == static_cast<int32_t>(kTelegramSize) && data &&
         static_cast<const uint8_t*>(data)[offsetof(TelegramRecord, cmd)] == CMD_READ;
}

void trace_out(int32_t typ, int32_t len, const void* data) {
  if (typ != netmsg::NetVar || len != static_cast<int32_t>(kTelegramSize) || !data) return;
  if (!g_settings.m_daemon_config.LogNetworkOut.load()) return;
  TelegramRecord t;
  if (telegram_from_wire(static_cast<const uint8_t*>(data), kTelegramSize, t)) log_tgm("->TCP: ", t);
}
}  // namespace

int NETWORK_SVR::send_msg(int32_t typ, int32_t len, const void* data, int32_t target) {
  send_built(typ, len, data, target, target != 0, 0);
  return 1;
}

int NETWORK_SVR::send_msg_others(int32_t typ, int32_t len, const void* data, int32_t exclude) {
  send_built(typ, len, data, 0, true, exclude);
  return 1;
}

void NETWORK_SVR::send_built(int32_t typ, int32_t len, const void* data, int32_t target, bool may_drop_reads,
                             int32_t exclude) {
  if (len < 0 || (len > 0 && !data)) return;
  if (static_cast<std::size_t>(len) + kNetworkMsgHeaderSize > kNetworkMsgMaxSize) {
    log_printf("NETWORK_SVR::send_msg - message size too big: ID: %d, size: %u\n", typ, static_cast<unsigned>(len));
    return;
  }
  trace_out(typ, len, data);
  // Without a connection nothing is built.
  if (m_listen.Count() == 0) return;
  // Every client gets the same bytes, so one ciphered buffer serves them all.
  auto msg = std::make_shared<Buffer>();
  net_msg_build(static_cast<uint32_t>(typ), static_cast<const uint8_t*>(data), static_cast<std::size_t>(len),
                net_crypto_mode(m_crypto_mode.load()), msg->bytes);
  queue_to(msg, typ, target, may_drop_reads && is_netvar_read(typ, len, data), exclude);
}

// The writer's pass over the clients that had bytes waiting: the lock is
// held only to take messages from their queues and to count what the
// kernel took, never during a send, so the main loop queues for every
// client while the writer hands bytes to a hundred sockets. A client that
// left or was dropped meanwhile is only counted out: its entry, held in
// `clients`, keeps its socket open until the writer lets go of it.
void NETWORK_SVR::write_clients(std::vector<ClientPtr>& clients, Clock::time_point now) {
  const auto timeout = std::chrono::seconds(m_timeout_s.load());
  // A pass takes what waited when it began; what the main loop queues
  // meanwhile goes with the next pass, which its wake starts at once, in
  // one send a client instead of a few.
  for (const ClientPtr& p : clients) p->backlog = true;
  while (!clients.empty()) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      std::size_t keep = 0;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = *clients[i];
        if (settle_locked(c, now) && c.writable && c.backlog) {
          while (c.sending.size() < kWriterBatch && !c.queue.empty()) {
            c.sending.push_back(std::move(c.queue.front()));
            c.queue.pop_front();
          }
          c.backlog = !c.queue.empty();
          if (!c.sending.empty()) {
            if (keep != i) clients[keep] = std::move(clients[i]);
            ++keep;
            continue;
          }
        }
        if (!c.send_dead && c.queued_bytes > 0 && now - c.last_progress > timeout) drop_from_sending_locked(c);
        if (c.send_dead) {
          c.sending.clear();
          c.offset = 0;
        }
      }
      clients.resize(keep);
    }
    for (const ClientPtr& p : clients) send_some(*p);
  }
}

bool NETWORK_SVR::settle_locked(Client& c, Clock::time_point now) {
  const std::size_t sent = c.sent_bytes;
  c.sent_bytes = 0;
  if (c.send_dead) return false;  // its queue and count were cleared with it
  c.queued_bytes -= sent;
  if (c.progressed) c.last_progress = now;
  c.progressed = false;
  if (c.send_failed) drop_from_sending_locked(c);
  if (c.end_when_sent && c.queued_bytes == 0) end_locked(c);
  return !c.send_dead;
}

void NETWORK_SVR::send_some(Client& c) {
  // Under a burst many small messages wait; one call takes a batch of them.
  iovec iov[kWriterBatch];
  std::size_t count = 0;
  std::size_t total = 0;
  for (const std::shared_ptr<Buffer>& q : c.sending) {
    if (count == kWriterBatch) break;
    const std::size_t skip = count == 0 ? c.offset : 0;
    iov[count].iov_base = const_cast<uint8_t*>(q->bytes.data()) + skip;
    iov[count].iov_len = q->bytes.size() - skip;
    total += iov[count].iov_len;
    ++count;
  }
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = count;
  const ssize_t n = Send_Batch(c.fd, mh);
  if (n > 0) {
    c.progressed = true;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && !c.sending.empty()) {
      const std::size_t size = c.sending.front()->bytes.size();
      const std::size_t rest = size - c.offset;
      if (left < rest) {
        c.offset += left;
        break;
      }
      left -= rest;
      c.sent_bytes += size;
      c.sending.pop_front();
      c.offset = 0;
    }
    // A short send: the socket's buffer is full until poll says otherwise.
    if (static_cast<std::size_t>(n) < total) c.writable = false;
    return;
  }
  c.writable = false;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  c.send_failed = true;
}

ssize_t NETWORK_SVR::Send_Batch(int fd, const msghdr& mh) { return ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL); }

void NETWORK_SVR::thread_sock_writer() {
  qv::name_this_thread("NET writer");
  log_printf("NETWORK_SVR::thread_sock_writer - enter\n");
  std::vector<pollfd> fds;
  std::vector<ClientPtr> who;
  while (!m_stop.load()) {
    fds.clear();
    who.clear();
    fds.push_back({m_wake.Fd(), POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (const auto& p : m_view.Current()) {
        const Client& c = static_cast<const Client&>(*p);
        if (c.send_dead || c.queued_bytes == 0) continue;
        fds.push_back({c.fd, POLLOUT, 0});
        who.emplace_back(p, static_cast<Client*>(p.get()));
      }
    }
    // Without a wake descriptor (none was left) the writer looks every 10 ms.
    ::poll(fds.data(), fds.size(), m_wake.Fd() >= 0 ? kWriterPollMs : 10);
    Wd_Net_Svr_Send.Tick();
    if ((fds[0].revents & POLLIN) || m_wake.Fd() < 0) m_wake.Consume();
    for (std::size_t i = 0; i < who.size(); ++i)
      who[i]->writable = (fds[i + 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    write_clients(who, Clock::now());
  }
  log_printf("NETWORK_SVR::thread_sock_writer - leave\n");
  m_threads.Leave();
}

// ---------------------------------------------------------------- sessions

bool NETWORK_SVR::Logged_In(int32_t conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  ClientPtr c = find_locked(conn);
  return c && c->Logged_In();
}

bool NETWORK_SVR::Set_Logged_In(int32_t conn) {
  ClientPtr c;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    c = find_locked(conn);
  }
  if (!c) return true;  // gone: nothing to answer
  // A slot among the logged-in connections (outside the server lock: the
  // listener's give-way wakes readers under it).
  const bool in = m_listen.Log_In(*c, "", kServerSecret);
  std::lock_guard<std::mutex> lock(m_lock);
  // The password was proved, whether a slot was left for it or not; a
  // reader waiting for the answer sees the log-in with it.
  report_check_locked(*c, true);
  return in;
}

std::string NETWORK_SVR::lines_key(const Client& c) { return c.Logged_In() ? c.peer_text : std::string(); }

bool NETWORK_SVR::Client_Line(int32_t conn, ClientLine kind, const char* fmt, ...) {
  std::string known;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (ClientPtr c = find_locked(conn)) known = lines_key(*c);
  }
  va_list ap;
  va_start(ap, fmt);
  const bool logged = m_lines.VLine(known, kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool NETWORK_SVR::First_Refusal(int32_t conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  ClientPtr c = find_locked(conn);
  if (!c || c->refused) return false;
  c->refused = true;
  return true;
}

int NETWORK_SVR::Failed_Login(int32_t conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  ClientPtr c = find_locked(conn);
  if (!c) return 0;
  report_check_locked(*c, false);
  // Its log-in is no longer in progress (at an open server every
  // connection counts as logged in).
  if (!c->Logged_In() && !m_open.load()) m_listen.Log_Out(*c);
  return ++c->failed_logins;
}

void NETWORK_SVR::Set_No_Read(int32_t conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (ClientPtr c = find_locked(conn)) c->no_read = true;
}

void NETWORK_SVR::Disconnect(int32_t conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (ClientPtr c = find_locked(conn)) {
    // What was queued for it (the answer that tells it why) goes first.
    if (c->queued_bytes > 0 && !c->send_dead) {
      c->end_when_sent = true;
      return;
    }
    end_locked(*c);
  }
}

void NETWORK_SVR::end_locked(Client& c) {
  c.send_dead = true;
  c.queue.clear();
  c.queued_bytes = 0;
  c.Shut_Down();
  m_check_answered.notify_all();
  Wake_Message_Share_Waiters();
}
