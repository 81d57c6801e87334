// CQuorvan_MODBUS_SLAVE: the register table, the answer to one request and
// the server thread; see modbus_slave.h.
#include "bus/modbus/modbus_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/drop_log.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace {

// The pause after a failed accept: short, the thread serves the masters.
constexpr int kAcceptWaitMs = 200;
// The largest request frame: the head and the most a length field may say.
constexpr std::size_t kSlaveRequestSize = kModbusTcpHeadSize + kModbusTcpMaxLength;

using SlaveClock = std::chrono::steady_clock;

int ms_until(SlaveClock::time_point when, SlaveClock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 3600000));
}

// Kinds of dropped requests.
enum SlaveDropKind {
  kDropNoFunction,
  kDropBadRequest,
  kDropTooLong,
  kDropIncomplete,
  kDropCutOff,
  kDropUnknownRead,
  kDropUnknownWrite,
  kDropUnknownWriteMultiple,
  kDropIllegalValue,
  kSlaveDropKinds
};

int find_entry(const std::vector<ModbusSlaveUnit>& table, uint16_t address, uint8_t function) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].register_addr == address && table[i].function_code == function) return static_cast<int>(i);
  }
  return -1;
}

// The listener of port 502: its failures to open in the slave's words.
const qv::Listener::Shape kSlaveDoor{qv::Door::kModbusSlave,
                                     "MODBUS_SLAVE",
                                     "Modbus masters",
                                     QV_LOG_FORMAT("MODBUS_SLAVE::SOCKET_OPEN ERROR: %d: %s\n"),
                                     QV_LOG_FORMAT("MODBUS_SLAVE::ERROR BIND TO PORT: %d: %s\n"),
                                     QV_LOG_FORMAT("MODBUS_SLAVE::ERROR LISTEN: %s\n"),
                                     "has had no request answered",
                                     false,
                                     false,
                                     kAcceptWaitMs};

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

  static_assert(sizeof a.before == sizeof unit.Value, "a unit's value bytes");
  std::memcpy(a.before, unit.Value, sizeof a.before);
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

// One master's connection: the request it is sending (bytes beyond it stay
// in the socket for the next one) and when that request began.
struct CQuorvan_MODBUS_SLAVE::Connection : qv::ListenerConnection {
  explicit Connection(int fd_) : qv::ListenerConnection(fd_) {}
  uint8_t request[kSlaveRequestSize];
  std::size_t got = 0;
  SlaveClock::time_point begun;
};

CQuorvan_MODBUS_SLAVE::CQuorvan_MODBUS_SLAVE(CDaemonHost& host)
    : CQuorvan_DAEMOND(host, FROM_MODBUS_SL),
      m_listener(kSlaveDoor, [](int fd) { return std::make_shared<Connection>(fd); }),
      m_drops(kSlaveDropKinds) {
  Keep_Across_Close(m_listener.Kept());
}

CQuorvan_MODBUS_SLAVE::~CQuorvan_MODBUS_SLAVE() { close(); }

bool CQuorvan_MODBUS_SLAVE::log_on() const { return Host().Settings().m_daemon_config.LogModbus.load() != 0; }

int CQuorvan_MODBUS_SLAVE::start() {
  close();
  m_config = Host().Settings().m_modbus_config_slave.Get();
  if (m_config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 1;
  }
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
  // Without registers the server is never started: say so, or the switched
  // on slave is silently deaf.
  if (table.empty()) {
    log_printf(
        "MODBUS_SLAVE::START - m_use_it=1 BUT NO REGISTER IN %s (NO [unit_0] WITH register_addr): NOT "
        "LISTENING ON PORT %d\n",
        kModbusSlaveFileName, m_port.load());
    m_listener.Give_Up_Kept();
  }
  {
    std::lock_guard<std::mutex> g(m_table_lock);
    m_table = std::move(table);
    m_has_table = !m_table.empty();
  }
  m_listener.Begin();
  return open(1, 0, "MODBUS_SLAVE");
}

int CQuorvan_MODBUS_SLAVE::close() {
  const int result = CQuorvan_DAEMOND::close();
  m_listener.Stop();
  m_server.Stop();  // wakes the thread out of its wait, and joins it
  // A close that a start follows keeps port 502: the masters that connect
  // meanwhile wait in its backlog instead of being refused.
  m_listener.Close_Socket();
  m_refused_writes.Say("MODBUS_SLAVE");
  return result;
}

int CQuorvan_MODBUS_SLAVE::Listen_Port() {
  const int fd = m_listener.Fd();
  return fd >= 0 ? qv::net_local_port(fd) : -1;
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
  m_server.Start(
      "MODBUS_SLAVE::THREAD_SOCKET_READ", [this] { server_thread(); },
      [this] {
        m_listener.Stop();
        m_wake.Wake();
      });
}

void CQuorvan_MODBUS_SLAVE::server_thread() {
  log_printf("MODBUS_SLAVE::THREAD_SOCKET_READ - ENTER\n");
  std::size_t first = 0;  // the connection whose turn comes first in a pass
  const int listen_fd = m_listener.Open(m_port.load());
  if (listen_fd >= 0) {
    // The kernel hands a connection over only once its first request has
    // begun (a silent one after a few seconds): a master is then never
    // taken between its connect and its request and let go as idle, and a
    // connection that only waits makes nobody give way.
    const int defer_s = kRequestTimeoutMs / 1000;
    ::setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    while (!m_server.Stopping()) serve_pass(listen_fd, first);
  }
  for (const auto& c : m_pool.Current()) end_connection(static_cast<Connection&>(*c));
  m_pool.Clear();
  log_printf("MODBUS_SLAVE::THREAD_SOCKET_READ - LEAVE\n");
}

void CQuorvan_MODBUS_SLAVE::end_over(const Pool& pool) {
  for (const auto& c : pool) {
    if (c->dead.load()) end_connection(static_cast<Connection&>(*c));
  }
}

void CQuorvan_MODBUS_SLAVE::serve_pass(int listen_fd, std::size_t& first) {
  // The table as this pass began; what ends in it stays there, its socket
  // -1, until the next pass looks again.
  const Pool& pool = m_pool.Current();
  // The time-outs first: a begun request that did not end in time, and a
  // connection without a request answered for too long (the listener's).
  const auto request_time = std::chrono::milliseconds(m_request_timeout_ms.load());
  const auto now = SlaveClock::now();
  int wait_ms = -1;
  const auto wait_at_most = [&wait_ms](int64_t ms) {
    const int left = static_cast<int>(std::min<int64_t>(ms, 3600000));
    wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
  };
  for (const auto& p : pool) {
    Connection* c = static_cast<Connection*>(p.get());
    if (c->dead.load()) continue;
    if (c->got > 0) {
      const auto due = c->begun + request_time;
      if (now < due) {
        wait_at_most(ms_until(due, now));
        continue;
      }
      m_drops.Drop(kDropIncomplete, "MODBUS_SLAVE::REQUEST INCOMPLETE FROM %s: READ %u BYTES IN %d MS\n",
                   c->peer_text.c_str(), static_cast<unsigned>(c->got), m_request_timeout_ms.load());
      c->Shut_Down();
      continue;
    }
    const int64_t left = m_listener.Time_Left_Ms(*c);
    if (left == 0) {
      c->Shut_Down();
    } else if (left > 0) {
      wait_at_most(left);
    }
  }
  end_over(pool);

  // Without a descriptor to wake it, the wait is cut into steps, so the
  // stop is still seen.
  if (m_wake.Fd() < 0 && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
  // The open connections never are more than the cap: the listener sees
  // to it, and what gave way for a new one is gone above.
  std::array<pollfd, kMaxConnections + 2> fds;
  std::array<Connection*, kMaxConnections> polled;
  std::size_t n = 0;
  fds[0] = {m_wake.Fd(), POLLIN, 0};
  fds[1] = {listen_fd, POLLIN, 0};
  for (const auto& p : pool) {
    Connection* c = static_cast<Connection*>(p.get());
    if (c->fd < 0 || n == polled.size()) continue;
    polled[n] = c;
    fds[n + 2] = {c->fd, POLLIN, 0};
    ++n;
  }
  const int r = ::poll(fds.data(), n + 2, wait_ms);
  if (r <= 0 || m_server.Stopping()) return;
  if (fds[0].revents != 0) m_wake.Consume();

  // Whichever request is whole first is answered; each connection has one
  // turn a pass, the first turn going round, so no master waits behind
  // another that keeps sending.
  for (std::size_t k = 0; k < n && !m_server.Stopping(); ++k) {
    const std::size_t i = (first + k) % n;
    if (fds[i + 2].revents == 0) continue;
    Connection& c = *polled[i];
    const Taken t = take_bytes(c);
    if (t == Taken::kWaiting) continue;
    if (t == Taken::kWhole && answer(c)) continue;
    c.Shut_Down();
  }
  first = n > 0 ? (first + 1) % n : 0;
  end_over(pool);

  if (fds[1].revents == 0 || m_server.Stopping()) return;
  if (auto conn = m_listener.Accept_Ready()) {
    if (log_on()) log_printf("MODBUS_SLAVE::ACCEPT NEW CONNECTION FROM %s\n", conn->peer_text.c_str());
    // What gave way for it ends now, so the open ones keep to the cap.
    end_over(pool);
  }
}

CQuorvan_MODBUS_SLAVE::Taken CQuorvan_MODBUS_SLAVE::take_bytes(Connection& c) {
  for (;;) {
    std::size_t want = kModbusTcpHeadSize;
    if (c.got >= kModbusTcpHeadSize) {
      const std::size_t length = modbus_tcp_frame_size(c.request) - kModbusTcpHeadSize;
      if (length > kModbusTcpMaxLength) {
        m_drops.Drop(kDropTooLong, "MODBUS_SLAVE::REQUEST TOO LONG FROM %s: %u BYTES\n", c.peer_text.c_str(),
                     static_cast<unsigned>(length));
        return Taken::kEnd;
      }
      want += length;
      if (c.got == want) return Taken::kWhole;
    }
    const ssize_t n = ::recv(c.fd, c.request + c.got, want - c.got, MSG_DONTWAIT);
    if (n > 0) {
      if (c.got == 0) c.begun = SlaveClock::now();
      c.got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Taken::kWaiting;
    // The master went away; with half a request that request is lost.
    if (c.got > 0) {
      m_drops.Drop(kDropCutOff, "MODBUS_SLAVE::REQUEST INCOMPLETE FROM %s: READ %u BYTES, THEN THE END\n",
                   c.peer_text.c_str(), static_cast<unsigned>(c.got));
    }
    return Taken::kEnd;
  }
}

bool CQuorvan_MODBUS_SLAVE::answer(Connection& c) {
  const std::size_t size = c.got;
  c.got = 0;
  const bool trace = log_on();
  if (trace) log_hex_line("<-MODBUS_SL: ", c.request, static_cast<unsigned>(size));

  uint8_t src[3];
  Host().SenderAddress(src);
  uint8_t reply[kModbusSlaveReplySize];
  ModbusSlaveAnswer a;
  TelegramRecord t;
  bool refused = false;
  {
    std::lock_guard<std::mutex> g(m_table_lock);
    a = ModbusSlave_Answer(c.request, size, m_table, reply);
    if (a.written >= 0) {
      EibUnit& unit = m_table[static_cast<std::size_t>(a.written)].eib_unit;
      EibUnit_To_Netvar(t, unit, CMD_WRITE, src);
      // Under the table's lock: no routed value comes between the write and
      // its undoing.
      if (!Host().Route_Written(t, Module_Writer(Origin()))) {
        // The server stops: the register keeps its value, and the master
        // hears that the slave is busy, the exception that asks it to try
        // again later.
        std::memcpy(unit.Value, a.before, sizeof unit.Value);
        a.exception = kModbusServerDeviceBusy;
        a.reply_size = ModbusTcp_Exception(a.request, a.exception, reply);
        refused = true;
      }
    }
  }
  log_request(a, c.peer_text, trace);
  if (refused) {
    m_refused_writes.Refuse_Write("MODBUS_SLAVE::WRITE TO REGISTER %d FROM %s REFUSED: THE SERVER IS STOPPING\n",
                                  a.request.address, c.peer_text.c_str());
  }

  // A frame without a function code gets no answer, and is no request
  // served: it keeps no place and no connection open.
  if (a.reply_size == 0) return true;
  if (trace) log_hex_line("->MODBUS_SL: ", reply, static_cast<unsigned>(a.reply_size));
  if (!qv::net_send_all(c.fd, reply, a.reply_size, kReplyWaitMs)) return false;
  m_listener.Served(c);
  return true;
}

void CQuorvan_MODBUS_SLAVE::end_connection(Connection& c) {
  if (c.fd < 0) return;
  if (log_on()) log_printf("MODBUS_SLAVE::LEAVE CONNECTION FROM %s\n", c.peer_text.c_str());
  m_listener.Remove(c);
  ::shutdown(c.fd, SHUT_RDWR);
  ::close(c.fd);
  c.fd = -1;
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
