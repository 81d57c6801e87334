// CQuorvan_MODBUS_SLAVE: the register table, the answer to one request and
// the server thread; see modbus_slave.h.
#include "bus/modbus/modbus_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/drop_log.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

namespace {

// The pause after a failed accept.
constexpr int kAcceptWaitMs = 200;

// Kinds of dropped requests and of connections closed for holding the slot.
enum SlaveDropKind {
  kDropNoFunction,
  kDropBadRequest,
  kDropTooLong,
  kDropIncomplete,
  kDropUnknownRead,
  kDropUnknownWrite,
  kDropUnknownWriteMultiple,
  kDropIllegalValue,
  kDropIdle,
  kDropGaveWay,
  kDropTookTurn,
  kSlaveDropKinds
};

int find_entry(const std::vector<ModbusSlaveUnit>& table, uint16_t address, uint8_t function) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].register_addr == address && table[i].function_code == function) return static_cast<int>(i);
  }
  return -1;
}

// Receives exactly `want` bytes, however they are split, before the
// deadline. Returns what arrived (less on time-out, error or end).
std::size_t receive_all(int fd, uint8_t* out, std::size_t want, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || qv::net_wait_readable(fd, static_cast<int>(left)) != 1) break;
    const ssize_t n = ::recv(fd, out + got, want - got, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

ModbusSlaveAnswer ModbusSlave_Answer(const uint8_t* request, std::size_t size, std::vector<ModbusSlaveUnit>& table,
                                     uint8_t* reply) {
  ModbusSlaveAnswer a;
  a.parsed = parse_modbus_tcp_request(request, size, a.request);
  const ModbusTcpRequest& r = a.request;
  auto exception = [&](uint8_t code) {
    a.exception = code;
    a.reply_size = ModbusTcp_Exception(r, code, reply);
    return a;
  };
  switch (a.parsed) {
    case ModbusRequestResult::kTooShort:
    case ModbusRequestResult::kLengthField:
      return a;  // no function code to answer, or not one whole frame
    case ModbusRequestResult::kUnknownFunction:
      return exception(kModbusIllegalFunction);
    case ModbusRequestResult::kBadLength:
    case ModbusRequestResult::kBadCount:
      return exception(kModbusIllegalDataValue);
    case ModbusRequestResult::kOk:
      break;
  }

  const int i = find_entry(table, r.address, r.function);
  if (i < 0) return exception(kModbusIllegalDataAddress);
  EibUnit& unit = table[static_cast<std::size_t>(i)].eib_unit;
  const unsigned regs = modbus_value_registers(unit.Eis_Typ, r.word);

  if (r.function == kModbusReadHoldingRegisters || r.function == kModbusReadInputRegisters) {
    // A value of two registers is read whole, or not at all.
    if (regs == 2 && r.word % 2 != 0) return exception(kModbusIllegalDataValue);
    qv::ByteWriter w(reply, kModbusSlaveReplySize);
    w.bytes(request, 4);
    w.u16be(static_cast<uint16_t>(3 + 2 * r.word));
    w.u8(r.unit);
    w.u8(r.function);
    w.u8(static_cast<uint8_t>(2 * r.word));
    uint8_t value[4];
    const std::size_t width = modbus_put_value(unit.Eis_Typ, r.word, EibUnit_Get_Value(unit), value);
    for (unsigned filled = 0; filled < r.word; filled += regs) w.bytes(value, width);
    a.reply_size = w.size();
    return a;
  }

  if (r.function == kModbusWriteSingleRegister) {
    EibUnit_Set_Value(unit, static_cast<int16_t>(r.word));
  } else {
    if (regs == 2 && r.word % 2 != 0) return exception(kModbusIllegalDataValue);
    EibUnit_Set_Value(unit, modbus_get_value(unit.Eis_Typ, r.word, r.values));
  }
  a.written = i;
  // The echo: head with length 6, unit, function code, address and the
  // value (6) or the count (16).
  std::memcpy(reply, request, 5);
  reply[5] = 6;
  reply[6] = r.unit;
  reply[7] = r.function;
  qv::put_u16be(reply + 8, r.address);
  qv::put_u16be(reply + 10, r.word);
  a.reply_size = 12;
  return a;
}

CQuorvan_MODBUS_SLAVE::CQuorvan_MODBUS_SLAVE(CDaemonHost& host)
    : CQuorvan_DAEMOND(host, FROM_MODBUS_SL), m_drops(kSlaveDropKinds) {}

CQuorvan_MODBUS_SLAVE::~CQuorvan_MODBUS_SLAVE() { close(); }

bool CQuorvan_MODBUS_SLAVE::log_on() const { return Host().Settings().m_daemon_config.LogModbus.load() != 0; }

int CQuorvan_MODBUS_SLAVE::start() {
  close();
  m_config = Host().Settings().m_modbus_config_slave.Get();
  if (m_config->m_use_it == 0) return 1;
  std::vector<ModbusSlaveUnit> table = m_config->units;
  for (ModbusSlaveUnit& e : table) {
    // The register starts with the value its unit has now.
    const uint8_t(&addr)[3] = e.eib_unit.Addr_Write;
    bool found = false;
    double value = 0;
    Host().Settings().m_eib_units.For_Each_By_Address(addr, [&](const EibUnit& u) {
      if (!EibUnit_Match(u, addr)) return true;
      found = true;
      value = EibUnit_Get_Value(u);
      return false;
    });
    if (found) EibUnit_Set_Value(e.eib_unit, value);
  }
  {
    std::lock_guard<std::mutex> g(m_table_lock);
    m_table = std::move(table);
    m_has_table = !m_table.empty();
  }
  return open(1, 0, "MODBUS_SLAVE");
}

int CQuorvan_MODBUS_SLAVE::close() {
  CQuorvan_DAEMOND::close();
  m_server.Stop();  // wakes the thread out of accept or receive, and joins it
  std::lock_guard<std::mutex> g(m_socket_lock);
  if (m_listen >= 0) ::close(m_listen);
  m_listen = -1;
  return 1;
}

void CQuorvan_MODBUS_SLAVE::wake() {
  std::lock_guard<std::mutex> g(m_socket_lock);
  if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
  if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
}

double CQuorvan_MODBUS_SLAVE::Entry_Value(std::size_t i) {
  std::lock_guard<std::mutex> g(m_table_lock);
  return i < m_table.size() ? EibUnit_Get_Value(m_table[i].eib_unit) : 0.0;
}

void CQuorvan_MODBUS_SLAVE::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.cmd != CMD_WRITE && tgm.cmd != CMD_RESPONSE) return;
  std::lock_guard<std::mutex> g(m_table_lock);
  for (ModbusSlaveUnit& e : m_table) {
    if (!EibUnit_Match(e.eib_unit, tgm.dst_addr)) continue;
    std::memcpy(e.eib_unit.Value, tgm.data, sizeof e.eib_unit.Value);
    return;
  }
}

void CQuorvan_MODBUS_SLAVE::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (!m_has_table.load() || m_stop_request.load() == 1 || m_server.Running()) return;
  m_server.Start("MODBUS_SLAVE::THREAD_SOCKET_READ", [this] { server_thread(); }, [this] { wake(); });
}

void CQuorvan_MODBUS_SLAVE::server_thread() {
  log_printf("MODBUS_SLAVE::THREAD_SOCKET_READ - ENTER\n");
  const int port = m_port.load();
  while (!m_server.Stopping()) {
    int listen_fd;
    {
      std::lock_guard<std::mutex> g(m_socket_lock);
      listen_fd = m_listen;
    }
    if (listen_fd < 0) {
      qv::NetError err;
      listen_fd = qv::net_tcp_listen(nullptr, nullptr, port, 128, false, &err);
      if (listen_fd < 0) {
        int wait_ms = 1000;
        // A port that stays taken is said once a minute, not at every try.
        static qv::DropLog failures(3, 60000, nullptr, "failed tries");
        if (std::strcmp(err.call, "socket") == 0) {
          failures.Drop(0, "MODBUS_SLAVE::SOCKET_OPEN ERROR: %d: %s\n", err.code, qv::net_error_reason(err));
        } else if (std::strcmp(err.call, "bind") == 0) {
          failures.Drop(1, "MODBUS_SLAVE::ERROR BIND TO PORT: %d: %s\n", port, qv::net_error_reason(err));
          wait_ms = 2000;
        } else {
          failures.Drop(2, "MODBUS_SLAVE::ERROR LISTEN: %s\n", qv::net_error_reason(err));
        }
        qv::sleep_until_stopped(wait_ms, m_server.StopFlag());
        continue;
      }
      // The kernel hands a connection over only once its first request has
      // begun (a silent one after a few seconds): a master is then never
      // taken between its connect and its request and let go as idle, and a
      // connection that only waits makes nobody give way.
      const int defer_s = kRequestTimeoutMs / 1000;
      ::setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
      std::lock_guard<std::mutex> g(m_socket_lock);
      if (m_server.Stopping()) {
        ::close(listen_fd);
        break;
      }
      m_listen = listen_fd;
    }

    // Sleeps until a master connects; the stop shuts the socket down.
    const int ready = qv::net_wait_readable(listen_fd, -1);
    if (ready == 0) continue;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ready == 1 ? ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      if (!m_server.Stopping()) qv::sleep_until_stopped(kAcceptWaitMs, m_server.StopFlag());
      continue;
    }
    {
      std::lock_guard<std::mutex> g(m_socket_lock);
      m_conn = fd;
    }
    const std::string who = qv::net_peer_text(peer);
    if (log_on()) log_printf("MODBUS_SLAVE::ACCEPT NEW CONNECTION FROM %s\n", who.c_str());
    if (!m_server.Stopping()) serve(fd, listen_fd, who);
    if (log_on()) log_printf("MODBUS_SLAVE::LEAVE CONNECTION FROM %s\n", who.c_str());
    std::lock_guard<std::mutex> g(m_socket_lock);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    m_conn = -1;
  }
  log_printf("MODBUS_SLAVE::THREAD_SOCKET_READ - LEAVE\n");
}

// Waits until the connection's next request begins. False when the
// connection is to end: a stop, a peer that went away, a minute without a
// request, or another master waiting to connect while this one is idle or
// has had a request answered. A master that queues its next request before
// it reads the last reply would otherwise never let the slot go.
bool CQuorvan_MODBUS_SLAVE::wait_for_request(int fd, int listen_fd, const std::string& peer, bool answered) {
  if (answered) {
    pollfd waiting = {listen_fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 1 && !m_server.Stopping()) {
      m_drops.Drop(kDropTookTurn, "MODBUS_SLAVE::CONNECTION FROM %s CLOSED AFTER ITS REPLY: ANOTHER MASTER WAITS\n",
                   peer.c_str());
      return false;
    }
  }
  const auto since = std::chrono::steady_clock::now();
  while (!m_server.Stopping()) {
    const int idle_ms = m_idle_timeout_ms.load();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    if (waited >= idle_ms) {
      m_drops.Drop(kDropIdle, "MODBUS_SLAVE::CONNECTION FROM %s CLOSED: NO REQUEST FOR %d S\n", peer.c_str(),
                   idle_ms / 1000);
      return false;
    }
    // The stop shuts both sockets down, which ends the wait.
    pollfd p[2] = {{fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(idle_ms - waited));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0 || m_server.Stopping()) continue;
    // Bytes (or the peer's close) come first: a master at work keeps its slot.
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) {
      m_drops.Drop(kDropGaveWay, "MODBUS_SLAVE::IDLE CONNECTION FROM %s CLOSED: ANOTHER MASTER WAITS\n", peer.c_str());
      return false;
    }
  }
  return false;
}

void CQuorvan_MODBUS_SLAVE::serve(int fd, int listen_fd, const std::string& peer) {
  uint8_t request[512];
  uint8_t reply[kModbusSlaveReplySize];
  uint8_t src[3];
  Host().SenderAddress(src);
  bool answered = false;
  while (wait_for_request(fd, listen_fd, peer, answered)) {
    // Once a request has begun, all of it must come within the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    const std::size_t head = receive_all(fd, request, kModbusTcpHeadSize, deadline);
    if (head < kModbusTcpHeadSize) return;
    const std::size_t length = modbus_tcp_frame_size(request) - kModbusTcpHeadSize;
    if (length > kModbusTcpMaxLength) {
      m_drops.Drop(kDropTooLong, "MODBUS_SLAVE::REQUEST TOO LONG FROM %s: %u BYTES\n", peer.c_str(),
                   static_cast<unsigned>(length));
      return;
    }
    const std::size_t rest = receive_all(fd, request + kModbusTcpHeadSize, length, deadline);
    if (rest < length) {
      m_drops.Drop(kDropIncomplete, "MODBUS_SLAVE::REQUEST INCOMPLETE FROM %s: READ %u, EXPECTED %u\n", peer.c_str(),
                   static_cast<unsigned>(rest), static_cast<unsigned>(length));
      return;
    }
    const std::size_t size = kModbusTcpHeadSize + length;
    const bool trace = log_on();
    if (trace) log_hex_line("<-MODBUS_SL: ", request, static_cast<unsigned>(size));

    ModbusSlaveAnswer a;
    TelegramRecord t;
    {
      std::lock_guard<std::mutex> g(m_table_lock);
      a = ModbusSlave_Answer(request, size, m_table, reply);
      if (a.written >= 0) EibUnit_To_Netvar(t, m_table[static_cast<std::size_t>(a.written)].eib_unit, CMD_WRITE, src);
    }
    log_request(a, peer, trace);

    if (a.written >= 0) Route(t);
    answered = true;
    if (a.reply_size == 0) continue;
    if (trace) log_hex_line("->MODBUS_SL: ", reply, static_cast<unsigned>(a.reply_size));
    // A master that does not take its replies is not waited for long.
    if (!qv::net_send_all(fd, reply, a.reply_size, kRequestTimeoutMs)) return;
  }
}

void CQuorvan_MODBUS_SLAVE::log_request(const ModbusSlaveAnswer& a, const std::string& peer, bool trace) {
  const ModbusTcpRequest& r = a.request;
  const bool unknown = a.exception == kModbusIllegalDataAddress;
  if (a.parsed == ModbusRequestResult::kTooShort) {
    m_drops.Drop(kDropNoFunction, "MODBUS_SLAVE::REQUEST WITHOUT FUNCTION CODE FROM %s\n", peer.c_str());
  } else if (a.parsed != ModbusRequestResult::kOk && a.parsed != ModbusRequestResult::kUnknownFunction) {
    m_drops.Drop(kDropBadRequest, "MODBUS_SLAVE::BAD REQUEST FROM %s: FC %d, %s\n", peer.c_str(), r.function,
                 modbus_request_result_text(a.parsed));
  } else if (r.function == kModbusReadHoldingRegisters || r.function == kModbusReadInputRegisters) {
    if (trace) {
      log_printf("<-MODBUS_SL(_FC_READ_INPUT_REGISTERS): ADDR_DEV: %d, FC: %d, REG_ADDR: %d, REG_COUNT: %d\n", r.unit,
                 r.function, r.address, r.word);
    }
    if (unknown) {
      m_drops.Drop(kDropUnknownRead,
                   "<-MODBUS_SL(_FC_READ_INPUT_REGISTERS): ERROR REGISTER ADDR OR FC NOT IN MODB. TABLE\n");
    }
  } else if (r.function == kModbusWriteSingleRegister) {
    if (trace) {
      log_printf("<-MODBUS_SL(_FC_WRITE_SINGLE_REGISTER): ADDR_DEV: %d, FC: %d, REG_ADDR: %d, REG_VALUE: %d\n", r.unit,
                 r.function, r.address, static_cast<int16_t>(r.word));
    }
    if (unknown) {
      m_drops.Drop(kDropUnknownWrite,
                   "<-MODBUS_SL(_FC_WRITE_SINGLE_REGISTER): ERROR REGISTER ADDR OR FC NOT IN MODB. TABLE\n");
    }
  } else if (r.function == kModbusWriteMultipleRegisters) {
    if (trace) {
      log_printf("<-MODBUS_SL(_FC_WRITE_MULTIPLE_REGISTERS): ADDR_DEV: %d, FC: %d, REG_ADDR: %d, REG_COUNT: %d\n",
                 r.unit, r.function, r.address, r.word);
    }
    if (unknown) {
      m_drops.Drop(kDropUnknownWriteMultiple,
                   "<-MODBUS_SL(_FC_WRITE_MULTIPLE_REGISTERS): ERROR REGISTER ADDR OR FC NOT IN MODB. TABLE\n");
    }
  }
  if (a.exception == kModbusIllegalDataValue) {
    m_drops.Drop(kDropIllegalValue, "MODBUS_SLAVE::ILLEGAL DATA VALUE FROM %s: FC %d, REG_ADDR %d, REG_COUNT %d\n",
                 peer.c_str(), r.function, r.address, r.word);
  }
}
