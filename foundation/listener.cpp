// The listener machinery of every door; see listener.h.
#include "foundation/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "foundation/clock.h"
#include "foundation/drop_log.h"
#include "foundation/log.h"
#include "foundation/sockets.h"

namespace qv {

namespace {

// The queue length asked of the kernel for connections that have arrived but are not yet accepted.
constexpr int kBacklog = 128;
// The pauses before another try to open: a failed socket or listen call,
// and a port that another program holds.
constexpr int kRetryMs = 1000;
// A taken port waits longer between tries than a failed socket or listen call.
constexpr int kBindRetryMs = 2000;

// Multiplies in 64 bits, so a large count of seconds cannot overflow int arithmetic before the
// constructor narrows the result.
int64_t ms_of(int seconds) { return static_cast<int64_t>(seconds) * 1000; }

// What a failed bind means, with the address reused: only a listening
// socket holds the port, never the connections of a server that ended.
std::string bind_reason(const NetError& err) {
  // Adds a hint for the two bind errors a maintainer most often meets; any other error keeps only
  // the plain reason.
  std::string reason = net_error_reason(err);
  if (err.code == EADDRINUSE) reason += " (another program, or this server started twice, listens on it)";
  if (err.code == EACCES) reason += " (a port below 1024 needs root)";
  return reason;
}

}  // namespace

void ListenerConnection::Shut_Down() {
  // The exchange makes the shutdown happen at most once, whichever thread calls first. The
  // descriptor is only shut down, not closed, so a reader blocked on it returns while the
  // descriptor stays valid for whoever closes it.
  if (!dead.exchange(true)) ::shutdown(fd, SHUT_RDWR);
}

// Each timeout is copied from the door's limits into milliseconds. The two line counters differ
// only in their last argument, and their word for a suppressed line depends on whether the door
// logs connection lifetimes.
Listener::Listener(const Shape& shape, Make make, Admits admits, Ended ended)
    : first_ms(static_cast<int>(ms_of(Door_Limits(shape.door).first_s))),
      silent_ms(static_cast<int>(ms_of(Door_Limits(shape.door).silent_s))),
      login_ms(static_cast<int>(ms_of(Door_Limits(shape.door).login_s))),
      idle_ms(static_cast<int>(ms_of(Door_Limits(shape.door).idle_s))),
      served_recently_ms(static_cast<int>(ms_of(Door_Limits(shape.door).served_recently_s))),
      m_shape(shape),
      m_limits(Door_Limits(shape.door)),
      m_admission(Admission_Limits(m_limits)),
      m_make(std::move(make)),
      m_admits(std::move(admits)),
      m_ended(std::move(ended)),
      m_lines(kLineKinds, PeerLines::kMaxPeers, 60000, nullptr, shape.life_lines ? "not logged" : "dropped"),
      m_user_lines(kLineKinds, PeerLines::kMaxPeers, 60000, nullptr, shape.life_lines ? "not logged" : "dropped", 0),
      m_kept(shape.tag) {}

// Closes only the socket currently listening; a kept one is closed by m_kept's own destructor.
Listener::~Listener() {
  const int fd = m_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------- the socket

void Listener::Begin() { m_stopping = false; }

// The flag comes first, so a waiter woken here sees it set and gives up instead of waiting again.
void Listener::Stop() {
  m_stopping = true;
  m_wake.Wake();
}

// Takes back a socket kept for this port if there is one; otherwise tries to listen until it works
// or Stop is called. m_port and m_kind are remembered for Close_Socket.
int Listener::Open(int port) {
  m_port = port;
  m_kind = KeptSocket::Kind::kTcpListener;
  int fd = m_kept.Take({m_kind, port}, get_mono_ms()).fd;
  // A port that stays taken is said once a minute, not at every try.
  DropLog failures(3, 60000, nullptr, "failed tries");
  // Three failure kinds (0 socket, 1 bind, 2 listen) are counted apart, so a steady bind failure
  // does not hide a listen failure.
  while (fd < 0 && !m_stopping.load()) {
    NetError err;
    fd = net_tcp_listen(nullptr, nullptr, port, kBacklog, true, &err);
    if (fd >= 0) break;
    int pause = kRetryMs;
    // err.call names the system call that failed, which chooses the line and the pause.
    if (std::strcmp(err.call, "socket") == 0) {
      failures.Drop(0, m_shape.socket_failed, err.code, net_error_reason(err));
    } else if (std::strcmp(err.call, "bind") == 0) {
      failures.Drop(1, m_shape.bind_failed, port, bind_reason(err).c_str());
      pause = kBindRetryMs;
    } else {
      failures.Drop(2, m_shape.listen_failed, net_error_reason(err));
    }
    // Returns early when Stop wakes it, so a stop does not wait out a full pause.
    if (!m_stopping.load()) m_wake.Wait(pause);
  }
  if (fd < 0) return -1;
  // Stored even when stopping, so Close_Socket can still keep or close it.
  m_fd = fd;
  // Stopped while it opened: the door's Close_Socket keeps or closes it.
  if (m_stopping.load()) return -1;
  log_printf("%s::listening on %s (TCP: %s)\n", m_shape.tag, net_local_text(fd).c_str(), m_shape.what);
  return fd;
}

// The exchange leaves -1 behind, so Accept sees no socket at once; a second call hands -1 to Put,
// which does nothing.
void Listener::Close_Socket(bool keep) {
  const int fd = m_fd.exchange(-1);
  m_kept.Put(fd, {m_kind, m_port}, keep, get_mono_ms());
}

void Listener::Give_Up_Kept() { m_kept.Give_Up(get_mono_ms()); }

// ---------------------------------------------------------------- accepting

std::shared_ptr<ListenerConnection> Listener::Accept(int wait_ms) {
  // Returns null on stop, on a wait that timed out or failed, or when woken; only a readable
  // socket goes on to accept4.
  const int lfd = m_fd.load();
  if (lfd < 0 || m_stopping.load()) return nullptr;
  if (net_wait_readable(lfd, wait_ms, m_wake) <= 0 || m_stopping.load()) return nullptr;
  return Accept_Ready();
}

std::shared_ptr<ListenerConnection> Listener::Accept_Ready() {
  const int lfd = m_fd.load();
  if (lfd < 0) return nullptr;
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  if (fd < 0) {
    // Transient results leave nothing to do: the caller simply tries again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return nullptr;
    // Out of descriptors or memory: the pending connection stays readable,
    // so wait a little instead of spinning on it.
    m_lines.Drop(kLineAcceptFailed, "%s::accept failed: %d\n", m_shape.tag, errno);
    if (!m_stopping.load()) m_wake.Wait(m_shape.accept_pause_ms);
    return nullptr;
  }
  // Only bad_alloc is caught here; take has already closed the descriptor when one escapes.
  try {
    return take(fd, peer);
  } catch (const std::bad_alloc&) {
    // Ends this connection only (take closed it); the door goes on.
    m_lines.Drop(kLineAcceptFailed, "%s::out of memory, connection from %s not taken\n", m_shape.tag,
                 net_peer_text(peer).c_str());
    return nullptr;
  }
}

// made tracks whether the descriptor has left this code's hands (closed, or held by the door's
// connection). Any exception before that closes it here, then goes on up.
std::shared_ptr<ListenerConnection> Listener::take(int fd, const sockaddr_in& peer) {
  // The socket is ours until the door's connection holds it.
  bool made = false;
  try {
    return admit(fd, peer, made);
  } catch (...) {
    if (!made) ::close(fd);
    throw;
  }
}

// The door's own filter runs first, without the lock. The admission decision then sees only live
// connections, and a refused or admitted peer gets its line while the lock is held.
std::shared_ptr<ListenerConnection> Listener::admit(int fd, const sockaddr_in& peer, bool& made) {
  if (m_admits && !m_admits(peer)) {
    ::close(fd);
    made = true;  // closed
    return nullptr;
  }
  const std::string text = net_peer_text(peer);
  const int64_t now = get_mono_ms();
  Conns ended;
  std::shared_ptr<ListenerConnection> conn;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<AdmissionEntry> view;
    Conns who;
    // who[i] and view[i] stay in step, because the decision's evict list holds indexes into view
    // that give_way_locked looks up in who.
    for (const auto& c : *m_table) {
      if (c->dead.load()) continue;
      view.push_back(entry_locked(*c, now));
      who.push_back(c);
    }
    const AdmissionDecision d = Admission_Decide(view, peer.sin_addr.s_addr, m_admission);
    if (!d.admit) {
      int own = 0;
      for (const auto& c : who) own += c->host == peer.sin_addr.s_addr ? 1 : 0;
      // With no known hosts the key is empty, so refusals of unknown peers share one count.
      const std::string key = m_shape.known_hosts ? text : std::string();
      // Chooses which refusal line to write: with per_host 4 and 4 live connections from this
      // host, 4 + 1 > 4 gives the per-host line; otherwise the door as a whole is full.
      if (own + 1 > m_limits.per_host) {
        m_lines.LineAt(LogPriority::kWarning, key, kLineHostFull,
                       "%s::too many connections from %s, refused: %d from one host at most\n", m_shape.tag,
                       text.c_str(), m_limits.per_host);
      } else {
        m_lines.LineAt(LogPriority::kWarning, key, kLineFull, "%s::too many connections, refused %s\n", m_shape.tag,
                       text.c_str());
      }
      ::close(fd);
      made = true;  // closed
      return nullptr;
    }
    // made is set only after m_make returns: if m_make throws, take still closes the descriptor.
    conn = m_make(fd);
    made = true;
    conn->peer = peer;
    conn->peer_text = text;
    conn->host = peer.sin_addr.s_addr;
    conn->m_accepted_ms = now;
    conn->m_heard_ms = now;
    conn->m_listed = true;
    // Evicted connections are shut down before the new table is published; they stay listed until
    // the door removes them.
    give_way_locked(who, d.evict, conn.get(), ended);
    // The table is copied, never changed in place, so a snapshot already handed out stays whole.
    Conns table(*m_table);
    table.push_back(conn);
    set_table_locked(std::move(table));
    if (m_shape.life_lines) {
      // An address that has logged in before comes back at its own count.
      std::string key = key_locked(*conn);
      if (key.empty() && m_lines.Knows(text)) key = text;
      m_lines.Line(key, kLineAccept, "%s::accept new connection from %s\n", m_shape.tag, text.c_str());
    }
  }
  // Called after the lock is released, so the m_ended callback can use methods that take m_lock
  // without deadlocking on the non-recursive mutex.
  tell_ended(ended);
  return conn;
}

// Writes one line for each evicted connection, chosen by how far the evicted and incoming
// connections got, then shuts it down and hands it back in ended.
void Listener::give_way_locked(const Conns& who, const std::vector<std::size_t>& evict, const ListenerConnection* to,
                               Conns& ended) {
  for (std::size_t i : evict) {
    ListenerConnection& v = *who[i];
    const std::string key = key_locked(v);
    const char* tag = m_shape.tag;
    const char* peer = v.peer_text.c_str();
    if (to->m_settled.load() && v.m_settled.load()) {
      // Counted for its user, whose lines no other user's hide.
      m_user_lines.LineAt(LogPriority::kNotice, PeerLines::User_Key(v.m_user), kLineGaveWayUser,
                          "%s::%s of %s was idle longest and gives way to %s\n", tag, peer, v.m_begun_what.c_str(),
                          to->m_begun_what.c_str());
    } else if (m_admission.log_in && v.m_begun) {
      m_lines.LineAt(LogPriority::kWarning, key, kLineGaveWayBegun,
                     "%s::%s gives way to a new connection, its log-in at %s unfinished\n", tag, peer,
                     v.m_begun_what.c_str());
    } else if (m_admission.log_in || v.m_served_ms.load() == 0) {
      m_lines.LineAt(LogPriority::kNotice, key, kLineGaveWayWaiting, "%s::%s %s and gives way to a new connection\n",
                     tag, peer, m_shape.unsettled);
    } else {
      m_lines.LineAt(LogPriority::kNotice, key, kLineGaveWayIdle, "%s::%s was idle and gives way to a new connection\n",
                     tag, peer);
    }
    // Shut down only: the connection remains in the table until Remove.
    v.Shut_Down();
    ended.push_back(who[i]);
  }
}

void Listener::tell_ended(const Conns& ended) {
  if (!m_ended) return;
  for (const auto& c : ended) m_ended(*c);
}

// m_listed makes a second Remove a no-op, and admit and settle never touch a connection that is
// already removed.
void Listener::Remove(ListenerConnection& conn) {
  std::string key;
  std::shared_ptr<const Conns> old;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!conn.m_listed) return;
    conn.m_listed = false;
    key = key_locked(conn);
    Conns table;
    table.reserve(m_table->size());
    for (const auto& c : *m_table)
      if (c.get() != &conn) table.push_back(c);
    // The old table goes after the lock (a View may still hold it): the
    // door holds its own reference.
    old = m_table;
    set_table_locked(std::move(table));
  }
  if (m_shape.life_lines)
    m_lines.Line(key, kLineClosed, "%s::connection closed: %s\n", m_shape.tag, conn.peer_text.c_str());
}

// Shuts each connection down but removes none; each is left to be removed through Remove.
void Listener::Shut_Down_All() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& c : *m_table) c->Shut_Down();
}

// m_changes is bumped with release ordering, so a View comparing it with its m_seen can tell that
// the table was replaced.
void Listener::set_table_locked(Conns table) {
  m_count = table.size();
  m_table = std::make_shared<const Conns>(std::move(table));
  m_changes.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Listener::Conns> Listener::Connections() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_table;
}

// The counter and the table are read under one lock, so the snapshot matches m_seen; the
// shared_ptr keeps that snapshot alive after later replacements.
const Listener::Conns& Listener::View::Fetch() {
  std::lock_guard<std::mutex> lock(m_listener.m_lock);
  m_seen = m_listener.m_changes.load(std::memory_order_relaxed);
  m_conns = m_listener.m_table;
  return *m_conns;
}

// ---------------------------------------------------------------- the decision

std::string Listener::key_locked(const ListenerConnection& c) const {
  // A peer that has logged in (or a host the door is told to serve) is
  // known by its address, across its connections.
  return (m_admission.log_in && c.m_settled.load()) || m_shape.known_hosts ? c.peer_text : std::string();
}

// With log-in, settled means logged in and since is the last message heard. Without it, settled
// means served at least once, and idle means not served recently. With served_recently 30000 ms, a
// connection served at 100000 is idle from 130000 on.
AdmissionEntry Listener::entry_locked(const ListenerConnection& c, int64_t now) const {
  AdmissionEntry e{c.host, c.m_settled.load()};
  if (m_admission.log_in) {
    e.begun = c.m_begun;  // being checked, not waiting out a delay
    e.since = e.settled ? c.m_heard_ms.load() : c.m_accepted_ms;
    return e;
  }
  const int64_t served = c.m_served_ms.load();
  e.settled = served != 0;
  e.idle = e.settled && now - served >= served_recently_ms.load();
  e.since = e.settled ? served : c.m_accepted_ms;
  return e;
}

// A step of a connection is heard without the lock: a reader tells it once
// a message.
void Listener::Heard(ListenerConnection& conn) {
  // m_stepped switches its deadline from first_ms to silent_ms in Time_Left_Ms.
  conn.m_heard_ms = get_mono_ms();
  conn.m_stepped = true;
}

void Listener::Served(ListenerConnection& conn) {
  const int64_t now = get_mono_ms();
  conn.m_served_ms = now;
  conn.m_heard_ms = now;
  conn.m_stepped = true;
}

// Unlike Served, leaves m_stepped alone: something sent to the peer is not the peer speaking.
void Listener::Pushed(ListenerConnection& conn, int64_t now_ms) {
  conn.m_served_ms = now_ms;
  conn.m_heard_ms = now_ms;
}

// A settled connection ignores it. m_sent lifts the first and silent deadlines while the log-in
// waits.
void Listener::Log_In_Sent(ListenerConnection& conn, const std::string& what) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (conn.m_settled.load()) return;
  conn.m_sent = true;
  conn.m_begun_what = what;
}

void Listener::Log_In_Begun(ListenerConnection& conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Begun only follows Sent; a begun log-in changes which line its eviction writes.
  if (conn.m_settled.load() || !conn.m_sent) return;
  conn.m_begun = true;
}

bool Listener::Log_In(ListenerConnection& conn, const std::string& user, const std::string& what) {
  return settle(conn, user, what, false);
}

bool Listener::Let_In(ListenerConnection& conn, const std::string& what) { return settle(conn, "", what, true); }

// Builds the same view as admit, but keeps conn even when dead and records its index as self.
bool Listener::settle(ListenerConnection& conn, const std::string& user, const std::string& what, bool let_in) {
  Conns ended;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!conn.m_listed || conn.dead.load()) return false;
    // Each user a number of its own for the decision.
    std::unordered_map<std::string, uint64_t> numbers;
    // Numbers users in the order first seen: users "a", "b", "a" get 1, 2, 1. A name not in the
    // table gets the next number, and the empty name that Let_In uses is numbered like any other.
    const auto number_of = [&numbers](const std::string& name) {
      return numbers.emplace(name, numbers.size() + 1).first->second;
    };
    const int64_t now = get_mono_ms();
    std::vector<AdmissionEntry> view;
    Conns who;
    std::size_t self = 0;
    for (const auto& c : *m_table) {
      if (c->dead.load() && c.get() != &conn) continue;
      if (c.get() == &conn) self = view.size();
      AdmissionEntry e = entry_locked(*c, now);
      if (e.settled) e.user = number_of(c->m_user);
      view.push_back(e);
      who.push_back(c);
    }
    const AdmissionDecision d = Admission_Decide_Log_In(view, self, number_of(user), m_admission);
    if (!d.admit) {
      int own = 0, logged_in = 0;
      // Counts the other logged-in connections and, among them, those of the same user, for the
      // refusal line.
      for (std::size_t i = 0; i < view.size(); ++i) {
        if (i == self || !view[i].settled) continue;
        ++logged_in;
        own += who[i]->m_user == user ? 1 : 0;
      }
      // Counted by what was refused, whoever else is refused meanwhile.
      const char* tag = m_shape.tag;
      const char* peer = conn.peer_text.c_str();
      // A named user is counted by user; an unnamed attempt is counted by its description, or
      // under one shared key when there is none.
      const std::string key = !user.empty() ? PeerLines::User_Key(user) : what.empty() ? "a connection" : what;
      if (what.empty()) {
        m_user_lines.LineAt(LogPriority::kWarning, key, kLineLogInRefused,
                            "%s::connection from %s refused: %d connections in, the most there may be\n", tag, peer,
                            logged_in);
      } else if (m_admission.user_floor == 0) {
        m_user_lines.LineAt(LogPriority::kWarning, key, kLineLogInRefused,
                            "%s::log-in with %s from %s refused: %d connections logged in, the most there may be\n",
                            tag, what.c_str(), peer, logged_in);
      } else {
        m_user_lines.LineAt(LogPriority::kWarning, key, kLineLogInRefused,
                            "%s::log-in of %s from %s refused: %d connections logged in and it holds %d\n", tag,
                            what.c_str(), peer, logged_in, own);
      }
      return false;
    }
    // Let in before it counts as settled: it never reads as logged in by
    // a log-in of its own.
    conn.m_let_in = let_in;
    conn.m_settled = true;
    conn.m_user = user;
    conn.m_sent = false;
    conn.m_begun = false;
    conn.m_begun_what = what;
    // Eviction follows the settling, so give_way_locked sees the newcomer as settled.
    give_way_locked(who, d.evict, &conn, ended);
  }
  tell_ended(ended);
  return true;
}

void Listener::Log_Out(ListenerConnection& conn) {
  std::lock_guard<std::mutex> lock(m_lock);
  log_out_locked(conn);
}

// Clears every log-in mark, returning the connection to the unsettled deadlines of Time_Left_Ms.
void Listener::log_out_locked(ListenerConnection& conn) {
  // Out before its let-in goes: it never reads as logged in by a log-in of
  // its own.
  conn.m_settled = false;
  conn.m_sent = false;
  conn.m_let_in = false;
  conn.m_begun = false;
  conn.m_user.clear();
}

// Logs out only connections let in without a user, leaving user log-ins as they are.
void Listener::Log_Out_Let_In() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& c : *m_table)
    if (c->m_let_in.load()) log_out_locked(*c);
}

// Returns -1 when no deadline applies, the ms left, or 0 once due. The earliest deadline wins:
// with login 10000 ms, first 5000 ms, accepted at 1000 and nothing heard, due is 6000, so at now
// 4000 it returns 2000.
int64_t Listener::Time_Left_Ms(ListenerConnection& conn) {
  const int64_t now = get_mono_ms();
  int64_t due = -1;
  const auto until = [&due](int64_t when) { due = due < 0 ? when : std::min(due, when); };
  bool log_in_due = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_admission.log_in && !conn.m_settled.load()) {
      log_in_due = true;
      if (login_ms.load() > 0) until(conn.m_accepted_ms + login_ms.load());
      // A connection whose log-in waits for its turn or its check is not
      // silent: the door keeps it waiting.
      if (!conn.m_sent && !conn.m_stepped && first_ms.load() > 0) until(conn.m_accepted_ms + first_ms.load());
      if (!conn.m_sent && conn.m_stepped && silent_ms.load() > 0) until(conn.m_heard_ms.load() + silent_ms.load());
    } else if (idle_ms.load() > 0) {
      until(conn.m_heard_ms.load() + idle_ms.load());
    }
    if (due < 0) return -1;
    if (now < due) return due - now;
    // m_timed_out lets the closing line be written only once, however often the door asks.
    if (conn.m_timed_out) return 0;
    conn.m_timed_out = true;
  }
  // The lock is taken again only for the key; the line itself is written without it.
  std::string key;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    key = key_locked(conn);
  }
  if (log_in_due) {
    m_lines.Line(key, kLineNoLogIn, "%s::no log-in from %s in time, closing\n", m_shape.tag, conn.peer_text.c_str());
  } else {
    // Idle time is shown in whole seconds, rounded down.
    m_lines.Line(key, kLineIdle, "%s::no request from %s for %d s, closing\n", m_shape.tag, conn.peer_text.c_str(),
                 idle_ms.load() / 1000);
  }
  return 0;
}

}  // namespace qv
