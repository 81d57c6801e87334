// The one listener machinery of every door that takes connections: the
// client port, the web app, the text API and the Modbus slave each add only
// their protocol (framing, the log-in check, their answers).
//
// A Listener opens the door's listening socket (retrying, its failures said
// once a minute) and keeps it across a re-initialisation that did not change
// its port (qv::KeptSocket); accepts; caps the connections in all and per
// host from the door's row of qv::kDoorLimits, the ones that have not
// logged in (or never had a request served) apart with their time-outs;
// decides who gives way (Admission_Decide: by host before the log-in, by
// user after it, by host and service where there is none); keeps when each
// connection was last heard and served and whether it logged in; and
// writes the refusal, give-way and time-out lines once per kind a minute:
// per address for a known peer (bounded in all, whatever the number of
// addresses), for all strangers together, and per user for a log-in refused
// and a connection that gave way to another user's (every refused user, and
// every user whose connection gave way, is named).
//
// Its table is the only list of a door's connections: a door keeps none of
// its own, and no log-in flag. A door walks its connections through the
// table as it stood after its last change (Connections, or a View where the
// walk must not wait for the listener's lock: a telegram to every panel).
//
// Every listening socket reuses its address (SO_REUSEADDR, set before the
// bind): on Linux that never lets a second program take a listening port,
// and without it a restart with peers connected leaves the door shut for a
// minute while their old connections linger.
//
// The door keeps its threads: whoever opened the socket accepts on it
// (Accept, or Accept_Ready after its own poll) and hands it back at its end
// (Close_Socket). A connection the door serves is a ListenerConnection (its
// own kind derives from it), in the listener's table from its taking until
// the door removes it (Remove), which it does before it closes the socket:
// the listener shuts down only sockets of its table, under its lock, so a
// socket number is never shut down after its close. Thread-safe.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/admission.h"
#include "foundation/door_limits.h"
#include "foundation/kept_socket.h"
#include "foundation/peer_lines.h"
#include "foundation/wake_event.h"

namespace qv {

class Listener;

// One connection of a door, as its listener keeps it.
class ListenerConnection {
 public:
  explicit ListenerConnection(int fd_) : fd(fd_) {}
  virtual ~ListenerConnection() = default;
  ListenerConnection(const ListenerConnection&) = delete;
  ListenerConnection& operator=(const ListenerConnection&) = delete;

  int fd;
  sockaddr_in peer{};
  std::string peer_text;  // "a.b.c.d"
  uint32_t host = 0;      // network order
  // Set once the connection is to end (it gave way or timed out, a send
  // failed, the door closes); its socket is shut down then, which wakes its
  // thread, and nothing more is sent to it.
  std::atomic<bool> dead{false};
  // Marks it dead and shuts its socket down, once.
  void Shut_Down();
  // Logged in by a log-in of its own (at a door with a log-in; one that
  // an open door only let in is not).
  bool Logged_In() const { return m_settled.load() && !m_let_in.load(); }
  // Its last step heard (monotonic ms; its taking until then).
  int64_t Heard_Ms() const { return m_heard_ms.load(); }

 private:
  friend class Listener;
  int64_t m_accepted_ms = 0;
  std::atomic<int64_t> m_heard_ms{0};
  std::atomic<int64_t> m_served_ms{0};  // 0: never
  std::atomic<bool> m_settled{false};
  std::atomic<bool> m_let_in{false};   // settled by an open door, without a log-in
  std::atomic<bool> m_stepped{false};  // its first step came
  // Guarded by the listener's lock.
  bool m_listed = false;
  bool m_timed_out = false;
  bool m_sent = false;   // a log-in was sent: it waits for its turn or check
  bool m_begun = false;  // its log-in is in progress: being checked
  std::string m_begun_what;
  std::string m_user;  // logged in as
};

class Listener {
 public:
  // What sets one door's listener apart: its row, its words and its texts.
  struct Shape {
    Door door;
    const char* tag;   // the module tag of its lines ("WEBAPP")
    const char* what;  // what it serves, for the "listening on" line
    // Its own lines for a failure to open (QV_LOG_FORMAT): socket (code,
    // reason), bind (port, reason), listen (reason).
    const char* socket_failed;
    const char* bind_failed;
    const char* listen_failed;
    // What a connection that gives way before it settled has failed to do
    // ("has not logged in").
    const char* unsettled;
    // The accept and close lines of every connection.
    bool life_lines;
    // A door without a log-in that serves only the hosts it is told to:
    // its peers' lines count per host.
    bool known_hosts;
    // The pause after a failed accept (out of descriptors).
    int accept_pause_ms;
  };
  // Whether a peer may connect at all (the door logs its refusal).
  using Admits = std::function<bool(const sockaddr_in& peer)>;
  // The door's connection for an admitted socket; it owns the socket then.
  using Make = std::function<std::shared_ptr<ListenerConnection>(int fd)>;
  // Told, outside the lock, of each connection that gave way (the door
  // wakes what waits for it).
  using Ended = std::function<void(ListenerConnection&)>;
  // Connections in the order they were taken; those that gave way or ended
  // stay among them until the door removes them.
  using Conns = std::vector<std::shared_ptr<ListenerConnection>>;

  Listener(const Shape& shape, Make make, Admits admits = nullptr, Ended ended = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const DoorLimits& Limits() const { return m_limits; }
  const char* Tag() const { return m_shape.tag; }

  // The row's time-outs in ms; tests change them.
  std::atomic<int> first_ms, silent_ms, login_ms, idle_ms, served_recently_ms;

  // ---- The listening socket (the thread that opened it uses it) --------
  // A start: the listener may open and accept again.
  void Begin();
  // Ends the waits of Open and Accept at once and for good, until Begin.
  void Stop();
  bool Stopping() const { return m_stopping.load(); }
  // Listens on `port` (0: a free one the system picks): the socket kept
  // for it by the last close, or a new one, tried again (1 s, 2 s after a
  // failed bind) until it listens or Stop. -1 when stopped first.
  int Open(int port);
  int Fd() const { return m_fd.load(); }
  // Hands the listening socket back: kept for the next Open of the same
  // port, unless `keep` is false or the door's daemon closes for good (its
  // base registers Kept()), else closed.
  void Close_Socket(bool keep = true);
  // A start that leaves the door closed: what is kept is closed and said.
  void Give_Up_Kept();
  // For the door's daemon base (CQuorvan_DAEMOND::Keep_Across_Close).
  KeptSocket& Kept() { return m_kept; }

  // ---- Connections ------------------------------------------------------
  // Waits up to wait_ms (< 0: no limit; Stop ends it) for a connection,
  // accepts and admits it: the new connection, in the table; nullptr for
  // none, or one refused (said).
  std::shared_ptr<ListenerConnection> Accept(int wait_ms);
  // The same without waiting, for a door that polls Fd() itself.
  std::shared_ptr<ListenerConnection> Accept_Ready();
  // Out of the table, before the door closes its socket.
  void Remove(ListenerConnection& conn);
  // Every connection of the table shut down (the door closes).
  void Shut_Down_All();
  // The connections in the table (without its lock).
  std::size_t Count() const { return m_count.load(); }
  // The table as it stood after its last change: a pointer copied under the
  // lock, no list built. The door walks its connections there and does its
  // I/O after.
  std::shared_ptr<const Conns> Connections() const;

  // The table for a walk that must not wait for the listener's lock (a
  // telegram to every panel, a pass of a door's own poll): the table after
  // its last change, fetched again under the lock only when it changed
  // since. One user at a time (one thread, or under the door's own lock);
  // what Current gives holds until its next call or Clear.
  class View {
   public:
    explicit View(const Listener& listener) : m_listener(listener) {}
    const Conns& Current() {
      // A table that has not changed since is taken as it is, without the
      // lock.
      if (m_conns && m_listener.m_changes.load(std::memory_order_acquire) == m_seen) return *m_conns;
      return Fetch();
    }
    // Lets go of the connections it holds.
    void Clear() { m_conns.reset(); }

   private:
    const Conns& Fetch();
    const Listener& m_listener;
    uint64_t m_seen = 0;
    std::shared_ptr<const Conns> m_conns;
  };

  // ---- What a connection did -------------------------------------------
  // A step (a whole message, frame, request or the upgrade): the silence
  // before a log-in starts again, and a logged-in one is not idle.
  void Heard(ListenerConnection& conn);
  // A log-in was sent, at `what` ("user root"): the connection is not
  // silent while it waits for its turn (a delay its address earned) and
  // its check; its time to log in still runs.
  void Log_In_Sent(ListenerConnection& conn, const std::string& what);
  // Its check begins, its turn come: a log-in in progress outlasts, when
  // room is made, connections that sent nothing of one and those whose
  // log-ins wait out their addresses' delays.
  void Log_In_Begun(ListenerConnection& conn);
  // Its password was right, for `user` ("" at a door of one user; `what`
  // as above, "" for a connection that counts as logged in without a
  // log-in): a slot among the logged-in ones, by user. False: refused
  // (said, naming what was refused); the door tells its peer and ends the
  // connection.
  bool Log_In(ListenerConnection& conn, const std::string& user, const std::string& what);
  // A door open to all (a server without a password) takes it in as a
  // logged-in one of user "" without a log-in of its own (Logged_In stays
  // false until one): the same slot and refusal as Log_In.
  bool Let_In(ListenerConnection& conn, const std::string& what);
  // Its log-in failed again: it waits as one that never logged in.
  void Log_Out(ListenerConnection& conn);
  // The door is open no longer: every connection it only let in waits as
  // one that never logged in.
  void Log_Out_Let_In();
  // A whole request answered (a door without a log-in).
  void Served(ListenerConnection& conn);
  // A push taken: a client that takes pushes is being served. Without the
  // lock, for the pushes' path.
  void Pushed(ListenerConnection& conn, int64_t now_ms);
  // The time left before the connection's next time-out, in ms: -1 when it
  // has none, 0 when it is over (said once; the door ends it).
  int64_t Time_Left_Ms(ListenerConnection& conn);

 private:
  enum LineKind : int {
    kLineAccept,
    kLineClosed,
    kLineHostFull,
    kLineFull,
    kLineGaveWayWaiting,
    kLineGaveWayBegun,
    kLineGaveWayIdle,
    kLineLogInRefused,
    kLineGaveWayUser,
    kLineNoLogIn,
    kLineIdle,
    kLineAcceptFailed,
    kLineKinds
  };
  std::shared_ptr<ListenerConnection> take(int fd, const sockaddr_in& peer);
  // `made`: the socket is the connection's, or closed.
  std::shared_ptr<ListenerConnection> admit(int fd, const sockaddr_in& peer, bool& made);
  // The key the lines about a connection count under: its address once it
  // is known, "" for a stranger.
  std::string key_locked(const ListenerConnection& c) const;
  AdmissionEntry entry_locked(const ListenerConnection& c, int64_t now) const;
  // Shuts down the connections that gave way (lock held), saying why.
  void give_way_locked(const Conns& who, const std::vector<std::size_t>& evict, const ListenerConnection* to,
                       Conns& ended);
  // Tells the door, outside the lock.
  void tell_ended(const Conns& ended);
  bool settle(ListenerConnection& conn, const std::string& user, const std::string& what, bool let_in);
  void log_out_locked(ListenerConnection& conn);
  // The table replaced whole (lock held): a View sees the change.
  void set_table_locked(Conns table);

  const Shape m_shape;
  const DoorLimits& m_limits;
  const AdmissionLimits m_admission;
  const Make m_make;
  const Admits m_admits;
  const Ended m_ended;
  // Strangers and known addresses (bounded in all); and the users' log-ins
  // refused and connections that gave way, counted by user (bounded by
  // their list), so that every user is named.
  PeerLines m_lines;
  PeerLines m_user_lines;

  mutable std::mutex m_lock;
  // Guarded by m_lock, and never changed in place: a change puts a new one.
  std::shared_ptr<const Conns> m_table = std::make_shared<const Conns>();
  std::atomic<uint64_t> m_changes{0};
  std::atomic<std::size_t> m_count{0};

  std::atomic<bool> m_stopping{false};
  WakeEvent m_wake;
  std::atomic<int> m_fd{-1};
  KeptSocket::Kind m_kind = KeptSocket::Kind::kTcpListener;
  int m_port = 0;  // as asked for (0: any)
  KeptSocket m_kept;
};

}  // namespace qv
