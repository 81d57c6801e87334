// The app servers' common life; see app_server.h.
#include "server/app_servers/app_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "foundation/log.h"
#include "foundation/sockets.h"
#include "foundation/thread_name.h"
#include "settings/settings.h"

namespace {

// An app or program that vanished without closing (a phone leaving the
// building's network) is noticed within two minutes instead of Linux's two
// hours.
constexpr int kAppKeepIdleS = 60;
constexpr int kAppKeepIntervalS = 10;
constexpr int kAppKeepCount = 6;

void name_server_thread(const char* tag, const char* role) {
  qv::name_this_thread((std::string(tag) + " " + role).c_str());
}

}  // namespace

CAppServerDaemon::CAppServerDaemon(CDaemonHost& host, int32_t origin, const AppServerShape& shape)
    : CQuorvan_DAEMOND(host, origin),
      m_shape(shape),
      m_listener(
          shape.door, [this](int fd) { return New_Connection(fd); },
          [this](const sockaddr_in& peer) { return Admits_Peer(peer); }) {
  Keep_Across_Close(m_listener.Kept());
}

int CAppServerDaemon::Open_Server(int port) {
  m_port = port;
  closing = 0;
  m_listener.Begin();
  return open(1, 0, m_shape.door.tag);
}

int CAppServerDaemon::close() {
  closing = 1;
  const int result = CQuorvan_DAEMOND::close();
  // The threads own their sockets: woken, they see `closing`, hand the
  // listener back (the base keeps it for the start that follows, or closes
  // it at the program's stop) and close their connections themselves.
  m_listener.Stop();
  m_listen_wake.Wake();
  m_listener.Shut_Down_All();
  if (!m_threads.Join(m_shape.close_wait_ms)) log_printf("%s::error Threads still running!\n", m_shape.door.tag);
  m_refused_writes.Say(m_shape.door.tag);
  return result;
}

void CAppServerDaemon::Thread_Cycle() {
  m_pushes.Send();
  if (m_threads.Running() == 0 && started.load() == 0 && closing.load() == 0 && Listener_Wait_Ms() == 0) {
    started = 1;
    m_threads.Begin();
    std::thread([this] {
      Listen();
      started = 0;
      // The worker's cycle starts the next one (the object lives while
      // m_threads counts this one).
      Wake_Worker();
      m_threads.Leave();
    }).detach();
  }
  CQuorvan_DAEMOND::Thread_Cycle();
}

int CAppServerDaemon::Idle_Wait_Ms() const {
  return started.load() == 0 && closing.load() == 0 ? std::max<int>(m_cycle_ms.load(), Listener_Wait_Ms()) : -1;
}

std::shared_ptr<AppConnection> CAppServerDaemon::New_Connection(int fd) { return std::make_shared<AppConnection>(fd); }

void CAppServerDaemon::Listen() {
  const char* tag = m_shape.door.tag;
  name_server_thread(tag, "accept");
  log_printf("%s::thread_socket_read_tcp - enter, Threads: %d\n", tag, m_threads.Running());
  accept_connections();
  if (m_shape.leave_counts_threads) {
    log_printf("%s::thread_socket_read_tcp - leave, Threads: %d\n", tag, m_threads.Running() - 1);
  } else {
    log_printf("%s::thread_socket_read_tcp - leave\n", tag);
  }
}

void CAppServerDaemon::accept_connections() {
  const int lsock = m_listener.Open(m_port);
  listen_socket = lsock;
  while (closing.load() == 0 && lsock >= 0) {
    std::shared_ptr<qv::ListenerConnection> taken = m_listener.Accept(-1);
    if (!taken) continue;
    const auto conn = std::static_pointer_cast<AppConnection>(taken);
    take_connection(conn);
    qv::net_set_keepalive(nullptr, conn->fd, kAppKeepIdleS, kAppKeepIntervalS, kAppKeepCount);
    start_connection(conn);
  }
  listen_socket = -1;
  m_listener.Close_Socket();
}

void CAppServerDaemon::take_connection(const std::shared_ptr<AppConnection>& conn) {
  conn->writer = App_Connection_Writer();
  Name_Writer(TelegramWriter{Origin(), conn->writer},
              std::string(m_shape.door.tag) + " connection from " + conn->peer_text);
  // A close that came meanwhile shut down the table before it had this one.
  if (closing.load() != 0) App_Shut_Down(*conn);
}

void CAppServerDaemon::start_connection(const std::shared_ptr<AppConnection>& conn) {
  m_threads.Begin();
  try {
    std::thread([this, conn] { run_connection(conn); }).detach();
  } catch (const std::exception&) {
    m_threads.Leave();
    log_printf("%s::no thread for a new connection\n", m_shape.door.tag);
    Remove_Client(conn.get());
    std::lock_guard<std::mutex> send_guard(conn->send_lock);
    conn->dead = true;
    ::close(conn->fd);
  }
}

void CAppServerDaemon::run_connection(const std::shared_ptr<AppConnection>& conn) {
  name_server_thread(m_shape.door.tag, "client");
  Serve(conn);
  Remove_Client(conn.get());
  {
    std::lock_guard<std::mutex> guard(conn->send_lock);
    conn->dead = true;
    ::close(conn->fd);
  }
  m_threads.Leave();
}

void CAppServerDaemon::Remove_Client(AppConnection* conn) {
  // Out of the listener's table before the socket closes: it shuts down
  // only what it holds.
  m_listener.Remove(*conn);
}

bool CAppServerDaemon::Find_Unit(const uint8_t (&addr)[3], EibUnit& out) const {
  bool found = false;
  Host().Settings().m_eib_units.For_Each_By_Address(addr, [&](const EibUnit& unit, EibUnitAddressMatch how) {
    if (!how.write) return true;
    out = unit;
    found = true;
    return false;
  });
  return found;
}

bool CAppServerDaemon::Write_Unit(EibUnit& unit, double value, const AppConnection& by) {
  EibUnit_Set_Value(unit, value);
  uint8_t src[3];
  Host().SenderAddress(src);
  TelegramRecord tgm;
  EibUnit_To_Netvar(tgm, unit, CMD_WRITE, src);
  if (Host().Route_Written(tgm, TelegramWriter{Origin(), by.writer})) return true;
  m_refused_writes.Refuse_Write("%s::write to %d/%d/%d refused: the server is stopping\n", m_shape.door.tag,
                                unit.Addr_Write[0], unit.Addr_Write[1], unit.Addr_Write[2]);
  return false;
}
