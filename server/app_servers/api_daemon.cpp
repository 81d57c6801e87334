// CQuorvan_API; see api_daemon.h.
#include "server/app_servers/api_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/reader_thread.h"
#include "foundation/sockets.h"
#include "foundation/thread_name.h"
#include "settings/settings.h"

namespace {

// A command cut in two by a full receive buffer waits this long for its
// tail before it is served as it is.
constexpr int kTailWaitMs = 200;
constexpr std::size_t kTcpReceive = 2047;
constexpr std::size_t kUdpReceive = 4095;

constexpr AppServerShape kApiShape{
    {qv::Door::kTextApi, "API", "text API", QV_LOG_FORMAT("API::socket_open error: %d: %s\n"),
     QV_LOG_FORMAT("API::error bind to port: %d: %s\n"), QV_LOG_FORMAT("API::error listen: %s\n"),
     "has had no command served", true, true, 1000},
    1000,
    false};

// The allow list of the running server, said once when it is read.
ApiPeers read_peers(const ApiConfig& config) {
  int bad = 0;
  ApiPeers peers = API_parse_peers(config.m_peers, &bad);
  if (bad > 0) log_printf("API::m_peers - %d entries are no IPv4 address, left out\n", bad);
  if (peers.addrs.empty()) log_printf("API::m_peers names no address: nobody is served\n");
  if (peers.this_host_only) {
    // The safe default, said so that an installer who expects others to be
    // served finds why: a notice, not a warning.
    log_printf_at(qv::LogPriority::kNotice,
                  "API::m_peers is empty: only this host (127.0.0.1) is served; name the other hosts in m_peers\n");
  }
  return peers;
}

}  // namespace

CQuorvan_API::CQuorvan_API(CDaemonHost& host) : CAppServerDaemon(host, FROM_API, kApiShape) {
  Keep_Across_Close(m_udp_port.Kept());
}

// The threads use the members to their last line: they end before they go.
CQuorvan_API::~CQuorvan_API() { close(); }

int CQuorvan_API::start() {
  close();
  m_config = Host().Settings().m_api_config.Get();  // the snapshot this run works with
  if (m_config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 1;
  }
  m_peers = read_peers(*m_config);
  return Open_Server(m_config->m_port);
}

bool CQuorvan_API::log_api() const { return Host().Settings().m_daemon_config.LogApi.load() != 0; }

void CQuorvan_API::Listen() {
  if (m_config->m_protokoll_net != 0) {
    thread_socket_read_udp();
  } else {
    // A UDP socket a re-initialisation kept for the port goes, said.
    m_udp_port.Give_Up(Host().Clock().MonotonicMs());
    CAppServerDaemon::Listen();
  }
}

bool CQuorvan_API::Admits_Peer(const sockaddr_in& peer) {
  if (m_peers.Allows(peer.sin_addr.s_addr)) return true;
  m_drops.Drop(kDropForeignConnection, "API::connection from %s refused: not in m_peers\n",
               qv::net_peer_text(peer).c_str());
  return false;
}

void CQuorvan_API::Serve(const std::shared_ptr<AppConnection>& conn) {
  char buf[kTcpReceive + 1];
  int failures = 0;
  // A client that writes faster than we read fills the buffer, and its last
  // command is then cut in two: such a tail waits for the next receive
  // rather than being taken for a whole command (a value of "=12" instead of
  // "=125"). A receive that ends the buffer on a terminator, or does not
  // fill it, is served whole as before.
  std::size_t held = 0;
  while (closing.load() == 0 && !conn->dead.load()) {
    // Between requests the thread sleeps until the connection's idle time
    // is up (the listener's); a close shuts the socket down, which ends the
    // wait.
    int wait_ms = kTailWaitMs;
    if (held == 0) {
      const int64_t left = Door().Time_Left_Ms(*conn);
      if (left == 0) break;
      wait_ms = left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, 3600000));
    }
    int r = qv::net_wait_readable(conn->fd, wait_ms);
    if (r == 0) {
      if (held > 0) {
        on_data_read_server(buf, held, conn);
        held = 0;
      }
      continue;
    }
    ssize_t n = r < 0 ? -1 : ::recv(conn->fd, buf + held, kTcpReceive - held, 0);
    if (closing.load()) break;
    if (n <= 0) {
      // A peer that closed keeps reporting 0; five in a row end it.
      if (n < 0 && errno == EINTR) continue;
      if (++failures >= 5) break;
      continue;
    }
    failures = 0;
    Door().Heard(*conn);
    const std::size_t total = held + static_cast<std::size_t>(n);
    held = 0;
    std::size_t serve = total;
    if (total == kTcpReceive && !API_is_terminator(buf[total - 1])) {
      std::size_t end = total;
      while (end > 0 && !API_is_terminator(buf[end - 1])) --end;
      if (end > 0) {
        serve = end;
        held = total - end;
      }
    }
    on_data_read_server(buf, serve, conn);
    if (held > 0) std::memmove(buf, buf + serve, held);
  }
}

void CQuorvan_API::thread_socket_read_udp() {
  qv::name_this_thread("API udp");
  // A restart after a failure that was only counted says nothing.
  const bool say = !m_udp_restart.Quiet();
  if (say) log_printf("API::thread_socket_read_udp - enter\n");
  const int port = m_config->m_port;
  qv::NetError err;
  // A TCP listener a re-initialisation kept for the port goes, said.
  Door().Give_Up_Kept();
  // The socket a re-initialisation kept for this port, with what came
  // meanwhile, or a new one.
  const int fd = m_udp_port.Open(port, Host().Clock().MonotonicMs(), &err);
  if (fd < 0 && std::strcmp(err.call, "bind") == 0) {
    // An unbound socket would receive nothing; the worker tries again
    // after the pause.
    m_udp_restart.Failed("API::socket_open read- error bind on port: %d: %s\n", port, qv::net_error_reason(err));
  } else if (fd < 0) {
    m_udp_restart.Failed("API::socket_open read- error %s: %s\n", err.call, qv::net_error_reason(err));
  }
  if (fd >= 0 && say) log_printf("API::listening on %s (UDP: text API)\n", qv::net_local_text(fd).c_str());
  m_udp_socket = fd;
  listen_socket = fd;
  // The close sets `closing` before it wakes the reader: a datagram read
  // in between is served with the others.
  uint8_t buf[kUdpReceive];
  const bool stopped =
      fd < 0 || qv::receive_datagrams(
                    fd, buf, sizeof buf, m_listen_wake, [this] { return closing.load() != 0; },
                    [this, fd](const uint8_t* data, const qv::UdpDatagram& d) { take_datagram(fd, data, d); }, &err,
                    m_udp_port.Drops());
  if (!stopped) {
    // Only a failed socket ends the reader; the worker starts a new one
    // after the pause.
    m_udp_restart.Failed("API::thread_socket_read_udp - receive error: %s\n", qv::net_error_reason(err));
  }
  {
    CCriticalSection::Guard guard(m_clients_lock);
    // A push may still hold a copy of an entry: it must not use the socket
    // once it is closed.
    for (auto& c : m_clients) {
      std::lock_guard<std::mutex> send_guard(c->send_lock);
      c->dead = true;
    }
    m_clients.clear();
  }
  listen_socket = -1;
  m_udp_socket = -1;
  // The close hands the socket back: unless it is the program's stop, it
  // keeps what arrives meanwhile. A failed one is made anew.
  if (fd >= 0 && closing.load() != 0) {
    m_udp_port.Close(fd, port, true, Host().Clock().MonotonicMs());
  } else if (fd >= 0) {
    ::close(fd);
  }
  if (closing.load() != 0 || !m_udp_restart.Quiet()) log_printf("API::thread_socket_read_udp - leave\n");
}

void CQuorvan_API::take_datagram(int fd, const uint8_t* data, const qv::UdpDatagram& d) {
  const sockaddr_in& peer = d.from;
  // A refused sender is logged once a minute at most: forged datagrams
  // would otherwise fill the log.
  if (!m_peers.Allows(peer.sin_addr.s_addr)) {
    m_drops.Drop(kDropForeignDatagram, "API::datagram from %s refused: not in m_peers\n",
                 qv::net_peer_text(peer).c_str());
    return;
  }
  // An empty datagram is a datagram with no command in it.
  if (d.length == 0) {
    const std::string from = qv::net_peer_text(peer);
    m_drops.Line(from, kDropEmptyDatagram, "API::empty datagram from %s dropped\n", from.c_str());
    return;
  }
  // Its last command cut off would be served as another.
  if (d.Cut()) {
    const std::string from = qv::net_peer_text(peer);
    m_drops.Line(from, kDropLongDatagram, "API::datagram of %zu bytes from %s dropped: longer than %zu\n", d.length,
                 from.c_str(), kUdpReceive);
    return;
  }
  // Only an allowed sender gets here; a command of it served makes it a
  // push target (served).
  auto from = std::make_shared<AppConnection>(fd);
  from->peer = peer;
  from->datagram = true;
  from->writer = App_Sender_Writer(peer);
  on_data_read_server(reinterpret_cast<const char*>(data), d.size, from);
}

void CQuorvan_API::remember_udp_peer(const sockaddr_in& peer) {
  CCriticalSection::Guard guard(m_clients_lock);
  for (std::size_t i = 0; i < m_clients.size(); ++i) {
    const sockaddr_in& p = m_clients[i]->peer;
    if (p.sin_addr.s_addr == peer.sin_addr.s_addr && p.sin_port == peer.sin_port) {
      // Most recent sender last, so the front is the longest silent one.
      auto keep = m_clients[i];
      m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
      m_clients.push_back(keep);
      return;
    }
  }
  // At the bound the senders share by host, as the connections do: a host
  // holding fewer makes the host holding the most give up its sender
  // silent longest; a host that holds its share replaces its own.
  constexpr int kBound = static_cast<int>(kMaxUdpPeers);
  std::vector<AdmissionEntry> view;
  for (std::size_t i = 0; i < m_clients.size(); ++i)
    view.push_back({m_clients[i]->peer.sin_addr.s_addr, true, false, true, static_cast<int64_t>(i)});
  AdmissionDecision d =
      Admission_Decide(view, peer.sin_addr.s_addr, AdmissionLimits{kBound, kBound, kBound, kBound, 0, false});
  if (!d.admit) {
    for (std::size_t i = 0; i < view.size() && d.evict.empty(); ++i)
      if (view[i].host == peer.sin_addr.s_addr) d.evict.push_back(i);
  }
  std::sort(d.evict.begin(), d.evict.end());
  for (auto it = d.evict.rbegin(); it != d.evict.rend(); ++it)
    m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(*it));
  auto conn = std::make_shared<AppConnection>(m_udp_socket);
  conn->peer = peer;
  conn->datagram = true;
  conn->writer = App_Sender_Writer(peer);
  Name_Writer(TelegramWriter{Origin(), conn->writer}, "API sender " + qv::net_peer_text(peer));
  m_clients.push_back(conn);
}

bool CQuorvan_API::send_to(AppConnection& conn, const void* data, std::size_t size, int wait_ms) {
  if (conn.datagram) {
    std::lock_guard<std::mutex> guard(conn.send_lock);
    if (conn.dead.load()) return false;
    ssize_t n = ::sendto(conn.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&conn.peer), sizeof conn.peer);
    return n == static_cast<ssize_t>(size);
  }
  return App_Send(conn, data, size, wait_ms);
}

void CQuorvan_API::send_text(const char* text, std::size_t len, AppConnection* to, const AppConnection* except,
                             bool push) {
  if (closing.load()) return;
  if (log_api()) log_printf("->API: %s\n", text);
  if (to != nullptr) {
    send_to(*to, text, len + 1, kAppReplyWaitMs);
    return;
  }
  std::vector<std::shared_ptr<AppConnection>> senders;
  {
    CCriticalSection::Guard guard(m_clients_lock);
    senders = m_clients;
  }
  for (auto& c : senders) {
    if (except != nullptr && except->datagram && c->peer.sin_addr.s_addr == except->peer.sin_addr.s_addr &&
        c->peer.sin_port == except->peer.sin_port)
      continue;
    // A datagram is a text of its own.
    send_to(*c, text, len + 1, 0);
  }
  // The TCP connections. A push never waits: a client whose buffer is full
  // is dropped.
  const int64_t now = get_mono_ms();
  const auto to_connections = [&](const qv::Listener::Conns& conns) {
    for (const auto& p : conns) {
      const auto c = std::static_pointer_cast<AppConnection>(p);
      if (c.get() == except) continue;
      // A client that takes pushes is being served: it keeps its place.
      Door().Pushed(*c, now);
      if (push) {
        Push(c, text, len + 1);
      } else {
        send_to(*c, text, len + 1, 0);
      }
    }
  };
  // The worker's pushes from the table as it keeps it; a client's write
  // goes to the others at once, on its own thread.
  if (push) {
    to_connections(Worker_Connections());
  } else {
    to_connections(*Connections());
  }
}

void CQuorvan_API::on_data_read_server(const char* data, std::size_t size, const std::shared_ptr<AppConnection>& from) {
  // A re-initialisation's pause drops nothing: a write waits in routing
  // with the others until the pause is over.
  std::vector<std::string_view> commands;
  API_split_commands(data, size, commands);
  for (std::string_view text : commands) {
    if (log_api()) log_printf("<-API: %.*s\n", static_cast<int>(text.size()), text.data());
    ApiCommand cmd;
    ApiParseResult res = API_parse_command(text, cmd);
    if (res != ApiParseResult::kOk) {
      // Only allowed hosts get here: their refusals count per host.
      m_drops.LineAt(qv::LogPriority::kWarning, qv::net_peer_text(from->peer), kDropBadCommand + static_cast<int>(res),
                     "%s", API_parse_error_text(res));
      continue;
    }
    if (cmd.kind == ApiCommandKind::kReqUpdate) {
      // Served before its answer goes: a client that reads the answer finds
      // its place kept.
      served(*from);
      // Collected first: the table's lock is not held while sending.
      const EibUnitTable& units = Host().Settings().m_eib_units;
      std::vector<std::pair<std::array<uint8_t, 3>, double>> values;
      values.reserve(units.size());
      units.For_Each([&](const EibUnit& unit) {
        values.push_back({{unit.Addr_Write[0], unit.Addr_Write[1], unit.Addr_Write[2]}, EibUnit_Get_Value(unit)});
      });
      std::string out;
      char line[kApiValueTextSize];
      for (const auto& v : values) {
        const uint8_t addr[3] = {v.first[0], v.first[1], v.first[2]};
        std::size_t n = API_format_value(addr, v.second, line);
        if (log_api()) log_printf("->API: %s\n", line);
        if (from->datagram) {
          // One text per datagram: a whole table would not fit in one.
          if (closing.load() == 0) send_to(*from, line, n + 1, 0);
        } else {
          out.append(line, n + 1);
        }
      }
      if (!out.empty() && closing.load() == 0) send_to(*from, out.data(), out.size(), kAppReplyWaitMs);
      continue;
    }
    EibUnit unit;
    if (!Find_Unit(cmd.addr, unit)) {
      m_drops.Line(qv::net_peer_text(from->peer), kDropUnknownAddress, "API::on_data_read_server - unknown address\n");
      continue;
    }
    const double before = EibUnit_Get_Value(unit);
    char line[kApiValueTextSize];
    if (!Write_Unit(unit, cmd.value, *from)) {
      // The server stops and the write went nowhere. The protocol has no
      // refusal: the writer gets the value the unit keeps, as a push would
      // give it, so a program that follows the values sees its write undone.
      std::size_t n = API_format_value(unit.Addr_Write, before, line);
      if (log_api()) log_printf("->API: %s\n", line);
      if (closing.load() == 0) send_to(*from, line, n + 1, kAppReplyWaitMs);
      continue;
    }
    served(*from);
    // Routing does not hand our own write back to us, so the other clients
    // learn of it here.
    std::size_t n = API_format_value(unit.Addr_Write, EibUnit_Get_Value(unit), line);
    send_text(line, n, nullptr, from.get());
  }
}

std::size_t CQuorvan_API::client_count() {
  CCriticalSection::Guard guard(m_clients_lock);
  return CAppServerDaemon::client_count() + m_clients.size();
}

void CQuorvan_API::served(AppConnection& conn) {
  // A UDP sender holds no slot of the listener's: a command of it served
  // makes it a sender that gets the pushes. A datagram that is no command
  // does not, and pushes no sender out of the list.
  if (conn.datagram) {
    remember_udp_peer(conn.peer);
  } else {
    Door().Served(conn);
  }
}

void CQuorvan_API::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.cmd != CMD_RESPONSE && tgm.cmd != CMD_WRITE) return;
  EibUnit unit;
  if (!Find_Unit(tgm.dst_addr, unit)) return;
  char line[kApiValueTextSize];
  std::size_t n = API_format_value(unit.Addr_Write, EibUnit_Get_Value(unit), line);
  // Sent when the worker's pass ends.
  send_text(line, n, nullptr, nullptr, true);
}
