// The life that every app server shares, in one place: the listener on its
// port (foundation/listener.h: who is taken and who gives way, the
// time-outs, the port kept across a re-initialisation, and the table of
// the connections, whether each logged in among them), a thread per
// connection, the value pushes of the worker's passes and the teardown at a
// close. A server derives from CAppServerDaemon and gives its protocol: the
// connection it keeps per client (New_Connection), how one is served on its
// own thread (Serve), telling the listener what the connection did (Door()),
// and what a routed value pushes (Thread_OnNetvar, through Push).
//
// Like every daemon, an app server reaches the server only through its
// host: the settings it works with, the routing of what its clients write,
// the server's own address, the re-initialisation pause, the time switches.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/listener.h"
#include "foundation/stop_refusals.h"
#include "foundation/thread_end.h"
#include "foundation/wake_event.h"
#include "server/app_servers/app_socket.h"
#include "settings/eib_unit.h"

// What sets one app server's life apart from another's.
struct AppServerShape {
  // Its door: the tag of its lines, threads and worker ("WEBAPP"), its row
  // of caps and time-outs, its words.
  qv::Listener::Shape door;
  // How long a close waits for the server's threads.
  int close_wait_ms;
  // Whether its listener's leave line says how many threads still run.
  bool leave_counts_threads;
};

class CAppServerDaemon : public CQuorvan_DAEMOND {
 public:
  // Stops the worker, then the listener and every connection, and waits for
  // their threads. A close that a start follows keeps the listening socket.
  int close() override;
  void Thread_Init() override { m_pushes.Clear(); }
  // Sends the pass's pushes and starts the listener thread when none runs,
  // then pauses until a telegram comes: pushes go out as soon as routing
  // hands the daemon a value. A listener thread that ends wakes the worker;
  // until it has counted itself out, the worker looks again every cycle.
  void Thread_Cycle() override;
  int Idle_Wait_Ms() const override;
  void Thread_OnTimer_1s() override { CQuorvan_DAEMOND::Thread_OnTimer_1s(); }

  // The clients connected (and, at the text API over UDP, the senders
  // remembered).
  virtual std::size_t client_count() { return m_listener.Count(); }

  std::atomic<int32_t> listen_socket{-1};
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> closing{1};

  // Its listener: its caps, time-outs and lines (tests change them).
  qv::Listener& Door() { return m_listener; }

 protected:
  CAppServerDaemon(CDaemonHost& host, int32_t origin, const AppServerShape& shape);

  // The end of a start: the server listens on `port` once the worker runs
  // (telegrams yes, client messages no).
  int Open_Server(int port);

  // --- The protocol --------------------------------------------------------
  // The connection of a new client (a server's own kind of AppConnection).
  virtual std::shared_ptr<AppConnection> New_Connection(int fd);
  // Whether `peer` may connect at all; a refusal is logged here.
  virtual bool Admits_Peer(const sockaddr_in& /*peer*/) { return true; }
  // Serves one connection on its own thread until it ends, the server
  // closes or the connection is shut down; the base then removes it from
  // the listener's table and closes its socket.
  virtual void Serve(const std::shared_ptr<AppConnection>& conn) = 0;
  // The listener thread: accepts connections until the close. A server
  // with another transport (the text API over UDP) runs its own here.
  virtual void Listen();
  // How long the listener waits before it starts (again); 0: now.
  virtual int Listener_Wait_Ms() const { return 0; }

  // --- What the protocol uses ----------------------------------------------
  // Queues a push for the end of the worker's pass (worker thread only).
  void Push(const std::shared_ptr<AppConnection>& conn, const void* data, std::size_t size) {
    m_pushes.Add(conn, data, size);
  }
  void Send_Pushes() { m_pushes.Send(); }
  // The connections, the listener's table as it stood after its last
  // change (a connection is an AppConnection, or the server's own kind):
  // in the worker's handlers the view they keep, which a telegram reads
  // without the listener's lock (the handlers run one at a time, at the
  // stop on the closing thread after the worker); on any other thread a
  // copy of the table's pointer.
  const qv::Listener::Conns& Worker_Connections() { return m_worker_view.Current(); }
  std::shared_ptr<const qv::Listener::Conns> Connections() const { return m_listener.Connections(); }
  void Remove_Client(AppConnection* conn);
  // A copy of the first unit whose primary (write) address is addr; false
  // when there is none.
  bool Find_Unit(const uint8_t (&addr)[3], EibUnit& out) const;
  // Sets the value of `unit` (a copy) and routes it as a write of this
  // server's connection `by`, from the server's own address: each
  // connection is a writer of its own on the way to the lines. Routing
  // hands it to every daemon but this one: the server tells its other
  // clients itself. False when the server takes no more writes (it stops):
  // the write went nowhere, and the protocol tells its writer; the refusals
  // are counted in one line a minute.
  bool Write_Unit(EibUnit& unit, double value, const AppConnection& by);
  const char* Tag() const { return m_shape.door.tag; }

  // Wakes the listener (accept or datagram receive) for a close.
  qv::WakeEvent m_listen_wake;

 private:
  void accept_connections();
  // A connection the listener took: its writer.
  void take_connection(const std::shared_ptr<AppConnection>& conn);
  void start_connection(const std::shared_ptr<AppConnection>& conn);
  void run_connection(const std::shared_ptr<AppConnection>& conn);

  const AppServerShape m_shape;
  int m_port = 0;
  // Writes refused because the server stops (Write_Unit).
  qv::StopRefusals m_refused_writes;
  qv::Listener m_listener;
  // The listener's table as the worker's handlers walk it.
  qv::Listener::View m_worker_view{m_listener};
  // The value pushes of the worker's current pass (worker thread only).
  AppPushes m_pushes;
  // The listener thread and the connections' threads: close waits for their
  // end, and the worker starts a new listener thread once none runs.
  qv::ThreadEnd m_threads;
};
