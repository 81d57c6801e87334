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
      m_lines(kLifeLineKinds, qv::PeerLines::kMaxPeers, 60000, nullptr, shape.repeats) {}

int CAppServerDaemon::Open_Server(int port) {
  m_port = port;
  closing = 0;
  return open(1, 0, m_shape.tag);
}

int CAppServerDaemon::close() {
  closing = 1;
  CQuorvan_DAEMOND::close();
  // The threads own their sockets: woken, they see `closing` and close the
  // listener and their connections themselves.
  m_listen_wake.Wake();
  {
    CCriticalSection::Guard guard(m_clients_lock);
    for (auto& c : m_clients) {
      // A UDP sender shares the listener's socket, which its thread closes.
      if (!c->datagram) App_Shut_Down(*c);
    }
    m_clients.clear();
  }
  if (!m_threads.Join(m_shape.close_wait_ms)) log_printf("%s::error Threads still running!\n", m_shape.tag);
  m_refused_writes.Say(m_shape.tag);
  return 1;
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

std::size_t CAppServerDaemon::client_count() {
  CCriticalSection::Guard guard(m_clients_lock);
  return m_clients.size();
}

std::shared_ptr<AppConnection> CAppServerDaemon::New_Connection(int fd) { return std::make_shared<AppConnection>(fd); }

void CAppServerDaemon::Listen() {
  name_server_thread(m_shape.tag, "accept");
  log_printf("%s::thread_socket_read_tcp - enter, Threads: %d\n", m_shape.tag, m_threads.Running());
  accept_connections();
  if (m_shape.leave_counts_threads) {
    log_printf("%s::thread_socket_read_tcp - leave, Threads: %d\n", m_shape.tag, m_threads.Running() - 1);
  } else {
    log_printf("%s::thread_socket_read_tcp - leave\n", m_shape.tag);
  }
}

void CAppServerDaemon::accept_connections() {
  const char* tag = m_shape.tag;
  // A pause before the next try, which the close ends.
  const auto pause = [&](int ms) {
    if (closing.load() == 0) m_listen_wake.Wait(ms);
  };
  int lsock = -1;
  // A port that stays taken is said once a minute, not at every try.
  qv::DropLog failures(3, 60000, nullptr, "failed tries");
  while (lsock < 0 && closing.load() == 0) {
    qv::NetError err;
    lsock = qv::net_tcp_listen(nullptr, nullptr, m_port, 128, true, &err);
    if (lsock >= 0) break;
    if (std::strcmp(err.call, "socket") == 0) {
      failures.Drop(0, "%s::socket_open error: %d: %s\n", tag, err.code, qv::net_error_reason(err));
      pause(1000);
    } else if (std::strcmp(err.call, "bind") == 0) {
      failures.Drop(1, "%s::error bind to port: %d: %s\n", tag, m_port, qv::net_error_reason(err));
      pause(2000);
    } else {
      failures.Drop(2, "%s::error listen: %s\n", tag, qv::net_error_reason(err));
      pause(1000);
    }
  }
  if (lsock >= 0) log_printf("%s::listening on %s (TCP: %s)\n", tag, qv::net_local_text(lsock).c_str(), m_shape.what);
  listen_socket = lsock;
  while (closing.load() == 0 && lsock >= 0) {
    if (qv::net_wait_readable(lsock, -1, m_listen_wake) <= 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connection stays readable,
      // so wait a little instead of spinning on it.
      log_printf("%s::accept failed: %d\n", tag, errno);
      pause(1000);
      continue;
    }
    std::shared_ptr<AppConnection> conn;
    try {
      conn = admit(fd, peer);
    } catch (const std::exception&) {
      // No memory for the entry: this connection is not taken, the
      // server goes on.
      log_printf("%s::out of memory, connection from %s not taken\n", tag, qv::net_peer_text(peer).c_str());
    }
    if (!conn) {
      ::close(fd);
      continue;
    }
    qv::net_set_keepalive(nullptr, fd, kAppKeepIdleS, kAppKeepIntervalS, kAppKeepCount);
    start_connection(conn);
  }
  listen_socket = -1;
  if (lsock >= 0) ::close(lsock);
}

std::shared_ptr<AppConnection> CAppServerDaemon::admit(int fd, const sockaddr_in& peer) {
  if (!Admits_Peer(peer)) return nullptr;
  CCriticalSection::Guard guard(m_clients_lock);
  if (closing.load() != 0) return nullptr;
  const int64_t now = App_Ticks();
  std::vector<AdmissionEntry> view;
  std::vector<AppConnection*> who;
  for (auto& c : m_clients) {
    if (c->dead.load()) continue;
    view.push_back(Admission_Of(*c, now));
    who.push_back(c.get());
  }
  const AdmissionDecision d = Admission_Decide(view, peer.sin_addr.s_addr, m_shape.limits);
  if (!d.admit) {
    m_lines.Drop(kLineRefused, "%s::too many connections, refused %s\n", m_shape.tag, qv::net_peer_text(peer).c_str());
    return nullptr;
  }
  for (std::size_t i : d.evict) {
    m_lines.Line(life_key(*who[i]), kLineGiveWay, "%s::%s %s and gives way to a new connection\n", m_shape.tag,
                 qv::net_peer_text(who[i]->peer).c_str(), m_shape.unsettled);
    App_Shut_Down(*who[i]);
  }
  std::shared_ptr<AppConnection> conn = New_Connection(fd);
  conn->peer = peer;
  conn->accepted = now;
  conn->writer = App_Connection_Writer();
  Name_Writer(TelegramWriter{Origin(), conn->writer},
              std::string(m_shape.tag) + " connection from " + qv::net_peer_text(peer));
  m_clients.push_back(conn);
  // An address that has shown it belongs comes back at its own count.
  std::string key = life_key(*conn);
  const std::string address = qv::net_peer_text(peer);
  if (key.empty() && m_lines.Knows(address)) key = address;
  m_lines.Line(key, kLineAccept, "%s::accept new connection from %s\n", m_shape.tag, address.c_str());
  return conn;
}

std::string CAppServerDaemon::life_key(const AppConnection& conn) const {
  return Known(conn) ? qv::net_peer_text(conn.peer) : std::string();
}

void CAppServerDaemon::start_connection(const std::shared_ptr<AppConnection>& conn) {
  m_threads.Begin();
  try {
    std::thread([this, conn] { run_connection(conn); }).detach();
  } catch (const std::exception&) {
    m_threads.Leave();
    log_printf("%s::no thread for a new connection\n", m_shape.tag);
    Remove_Client(conn.get());
    std::lock_guard<std::mutex> send_guard(conn->send_lock);
    conn->dead = true;
    ::close(conn->fd);
  }
}

void CAppServerDaemon::run_connection(const std::shared_ptr<AppConnection>& conn) {
  name_server_thread(m_shape.tag, "client");
  Serve(conn);
  Remove_Client(conn.get());
  {
    std::lock_guard<std::mutex> guard(conn->send_lock);
    conn->dead = true;
    ::close(conn->fd);
  }
  m_lines.Line(life_key(*conn), kLineClosed, "%s::connection closed: %s\n", m_shape.tag,
               qv::net_peer_text(conn->peer).c_str());
  m_threads.Leave();
}

void CAppServerDaemon::Remove_Client(const AppConnection* conn) {
  CCriticalSection::Guard guard(m_clients_lock);
  m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                                 [conn](const std::shared_ptr<AppConnection>& c) { return c.get() == conn; }),
                  m_clients.end());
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
  m_refused_writes.Refuse_Write("%s::write to %d/%d/%d refused: the server is stopping\n", m_shape.tag,
                                unit.Addr_Write[0], unit.Addr_Write[1], unit.Addr_Write[2]);
  return false;
}
