// The lines of the Modbus master; see modbus_transport.h. Every call comes
// from the master's worker.
#include "bus/modbus/modbus_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sockets.h"

namespace {

constexpr int kFlushMaxBytes = 129;

// Kinds of malformed replies, each logged once a minute at most.
enum MasterDropKind {
  kDropMismatch,
  kDropBadCrc,
  kDropByteCount,
  kDropLength,
  kDropBadReply,
  kDropOddWriteAnswer,
  kMasterDropKinds
};

const char* exception_text(uint8_t code) {
  switch (code) {
    case 1:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Illegal Function\n");
    case 2:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Illegal Data Address\n");
    case 3:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Illegal Data Value\n");
    case 4:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Slave Device Failure\n");
    case 5:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Acknowledge\n");
    case 6:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Slave Device Busy\n");
    case 7:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Negative Acknowledge\n");
    case 8:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Memory Parity Error\n");
    case 9:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Gateway Path Unavailable\n");
    case 10:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: Gateway Target Device Failed to Respond\n");
    default:
      return QV_LOG_FORMAT("MODBUS_MASTER::ERROR CODE %d: UNKNOWN\n");
  }
}

// How long each read of an RTU reply waits. Release 5.308 waits fixed
// times; the current release waits the configured byte time-out t for
// each byte it expects.
struct RtuReplyWaits {
  int head_tries;  // reads of one byte for the address and the function
  int head_ms;
  int exception_ms;  // the code and the CRC of an exception
  int byte_count_ms;
  int data_ms_per_byte;  // the data and the CRC of a read reply:
  int data_extra_bytes;  // data_ms_per_byte x (byte count + extra bytes)
  int echo_ms;           // the rest of a write's echo
};

RtuReplyWaits rtu_reply_waits(int t) {
  if (qv::kRelease5308) return {5, 500, 1000, 700, 300, 2, 3000};
  return {4, t, 3 * t, t, t, 0, 6 * t};
}

}  // namespace

CModbusMasterTransport::CModbusMasterTransport(const std::atomic<int32_t>& trace, const std::atomic<bool>& closing,
                                               const std::atomic<uint8_t>& stop, CDaemonHost& host)
    : m_trace(trace), m_closing(closing), m_stop(stop), m_host(host), m_drops(kMasterDropKinds) {}

void CModbusMasterTransport::Configure(std::shared_ptr<const ModbusMasterConfig> config,
                                       std::vector<ModbusMasterUnit>* units) {
  m_config = std::move(config);
  m_units = units;
  m_reopen.Reset();
}

void CModbusMasterTransport::Close() {
  m_reopen.Reset();
  Close_Connections();
  m_serial.Close();
}

bool CModbusMasterTransport::Exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply,
                                      ModbusHeard& heard) {
  return Modbus_On_Tcp(unit) ? exchange_tcp(unit, request, reply, heard) : exchange_serial(request, reply, heard);
}

// ------------------------------------------------------------------ the serial line

void CModbusMasterTransport::Open_Serial() {
  const int64_t now = m_host.Clock().MonotonicMs();
  if (m_serial.IsOpen() || m_config->m_comm_port[0] == '\0' || !m_reopen.Due(now)) return;
  m_reopen.Tried(now);
  m_serial.Open("MODBUS_MASTER::", m_config->m_comm_port, static_cast<unsigned>(m_config->m_baudrate),
                m_config->m_databit, m_config->m_stopbit, m_config->m_parity);
}

void CModbusMasterTransport::Flush_Serial() {
  uint8_t byte;
  for (int i = 0; i < kFlushMaxBytes && m_serial.IsOpen(); ++i) {
    if (m_serial.Read(&byte, 1, 1) != 1) break;
  }
}

bool CModbusMasterTransport::exchange_serial(const ModbusRequest& request, ModbusReply& reply, ModbusHeard& heard) {
  // Nothing goes out on a closed line, and there is no reply to wait for:
  // the line is reopened on its hold-off.
  if (!m_serial.IsOpen()) return false;
  uint8_t frame[kModbusMaxRequestSize];
  const std::size_t size = ModbusRtu_ToBytes(request, frame);
  if (log_on()) log_hex_line("MODBUS_MA->: ", frame, static_cast<unsigned>(size));
  if (m_serial.Write(frame, static_cast<int>(size)) < 0) {
    log_printf(qv::kRelease5308 ? "MODBUS_MASTER::MOD_WRITE_DATA_SERIAL - SEND TIMEOUT\n"
                                : "MODBUS_MASTER::MOD_WRITE_DATA_SERIAL - SEND g_settings.m_modbus_config_master.m_timeout\n");
    m_serial.Close();
    return false;
  }
  return read_serial_reply(modbus_expect(request, 0), reply, heard);
}

// A reply is read in the steps its shape asks for: its head (address and
// function), then an exception's code, or a read reply's byte count and
// data, or a write's echo, each with its own wait; then it is checked
// against the request. A reply cut short or refused leaves the line
// flushed for the next request.
bool CModbusMasterTransport::read_serial_reply(const ModbusExpect& expect, ModbusReply& reply, ModbusHeard& heard) {
  std::memset(m_buffer, 0, sizeof m_buffer);
  m_size = 0;
  if (!read_reply_head(heard)) return false;
  const ModbusRtuShape shape = modbus_rtu_shape(m_buffer[1]);
  if (shape == ModbusRtuShape::kException) return read_exception(expect, reply, heard);
  if (!read_reply_body(shape, expect)) return false;
  return check_serial_reply(expect, reply, heard);
}

bool CModbusMasterTransport::read_reply_head(ModbusHeard& heard) {
  const bool old = qv::kRelease5308;
  const RtuReplyWaits waits = rtu_reply_waits(m_config->m_timeout > 0 ? m_config->m_timeout : 1);
  int got = 0;
  for (int i = 0; i < waits.head_tries && got < 2; ++i) {
    const int n = m_serial.Read(m_buffer + got, 1, waits.head_ms);
    if (n > 0) got += n;
  }
  if (got >= 2) {
    m_size = 2;
    m_host.WatchdogTick(WatchdogSwitch::ModbusRead);
    return true;
  }
  if (old) {
    log_printf("MODBUS_MASTER::NO DATA READ\n");
  } else {
    log_printf("MODBUS_MASTER::TOO LESS DATA READ: %d\n", got);
  }
  Flush_Serial();
  if (!old && got == 0) {
    // Not a byte: the line is opened again at the next step.
    m_serial.Close();
    m_reopen.Reset();
  }
  heard = ModbusHeard::kNothing;
  return false;
}

bool CModbusMasterTransport::read_more(int count, int timeout_ms) {
  const int n = m_serial.Read(m_buffer + m_size, count, timeout_ms > 0 ? timeout_ms : 1);
  if (n > 0) m_size += static_cast<std::size_t>(n);
  return n == count;
}

void CModbusMasterTransport::log_reply() const {
  if (log_on()) log_hex_line("<-MODBUS_MA: ", m_buffer, static_cast<unsigned>(m_size));
}

bool CModbusMasterTransport::too_little() {
  log_reply();
  log_printf("MODBUS_MASTER::ERROR READ DATA (TOO LESS DATA IN BUFFER)\n");
  Flush_Serial();
  return false;
}

bool CModbusMasterTransport::read_exception(const ModbusExpect& expect, ModbusReply& reply, ModbusHeard& heard) {
  const RtuReplyWaits waits = rtu_reply_waits(m_config->m_timeout > 0 ? m_config->m_timeout : 1);
  read_more(3, waits.exception_ms);
  log_reply();
  const ModbusReplyResult r = parse_modbus_rtu_reply(m_buffer, m_size, expect, reply);
  if (r == ModbusReplyResult::kMismatch) {
    m_drops.DropAt(qv::LogPriority::kWarning, kDropMismatch,
                   "MODBUS_MASTER::REPLY OF ANOTHER REQUEST: ADDR %d FC %d, EXPECTED ADDR %d FC %d\n", m_buffer[0],
                   m_buffer[1], expect.unit, expect.function);
  } else if (m_size < 3) {
    log_printf("MODBUS_MASTER::ERROR READ DATA (TOO LESS DATA IN BUFFER)\n");
  } else {
    heard = ModbusHeard::kAnswer;
    log_printf(exception_text(m_buffer[2]), m_buffer[2]);
  }
  Flush_Serial();
  return false;
}

bool CModbusMasterTransport::read_reply_body(ModbusRtuShape shape, const ModbusExpect& expect) {
  const RtuReplyWaits waits = rtu_reply_waits(m_config->m_timeout > 0 ? m_config->m_timeout : 1);
  const uint8_t function = m_buffer[1];
  switch (shape) {
    case ModbusRtuShape::kRead: {
      if (!read_more(1, waits.byte_count_ms)) return too_little();
      const unsigned count = m_buffer[2];
      // The byte count decides how much is read into the buffer: a count
      // that is not the request's is refused before a byte of data.
      if (count != expect.byte_count || count > kModbusMaxRtuByteCount) {
        log_reply();
        m_drops.Drop(kDropByteCount, "MODBUS_MASTER::WRONG BYTE COUNT: %u, EXPECTED: %u\n", count, expect.byte_count);
        Flush_Serial();
        return false;
      }
      const int bytes = static_cast<int>(count) + 2;
      if (!read_more(bytes, waits.data_ms_per_byte * (static_cast<int>(count) + waits.data_extra_bytes))) {
        return too_little();
      }
      return true;
    }
    case ModbusRtuShape::kEcho:
      return read_more(6, waits.echo_ms) || too_little();
    case ModbusRtuShape::kUnsupported:
      if (function == kModbusReadExceptionStatus) {
        log_printf("MODBUS_MASTER::_FC_READ_EXCEPTION_STATUS NOT SUPPORTED\n");
      } else if (function == kModbusReportSlaveId) {
        log_printf("MODBUS_MASTER::_FC_REPORT_SLAVE_ID NOT SUPPORTED\n");
      } else {
        log_printf("MODBUS_MASTER::_FC_READ_AND_WRITE_REGISTERS NOT SUPPORTED\n");
      }
      Flush_Serial();
      return false;
    case ModbusRtuShape::kException:  // read by read_exception
    case ModbusRtuShape::kUnknown:
      break;
  }
  return true;
}

bool CModbusMasterTransport::check_serial_reply(const ModbusExpect& expect, ModbusReply& reply, ModbusHeard& heard) {
  const ModbusReplyResult r = parse_modbus_rtu_reply(m_buffer, m_size, expect, reply);
  log_reply();
  switch (r) {
    case ModbusReplyResult::kOk:
      heard = ModbusHeard::kAnswer;
      if (!qv::kRelease5308 && m_config->m_clear_buff != 0) Flush_Serial();
      return true;
    case ModbusReplyResult::kBadCrc:
    case ModbusReplyResult::kUnknownFunction:
      m_drops.Drop(kDropBadCrc, "MODBUS_MASTER::WRONG CRC %x!=%x\n", reply.crc_received, reply.crc_computed);
      break;
    case ModbusReplyResult::kMismatch:
      m_drops.DropAt(qv::LogPriority::kWarning, kDropMismatch,
                     "MODBUS_MASTER::REPLY OF ANOTHER REQUEST: ADDR %d FC %d, EXPECTED ADDR %d FC %d\n", m_buffer[0],
                     m_buffer[1], expect.unit, expect.function);
      break;
    default:
      m_drops.Drop(kDropBadReply, "MODBUS_MASTER::BAD REPLY: %s\n", modbus_reply_result_text(r));
      break;
  }
  Flush_Serial();
  return false;
}

// ------------------------------------------------------------------ TCP connections

int CModbusMasterTransport::read_tcp(int fd, uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  for (int call = 0; call < 5 && got < want; ++call) {
    qv::net_set_timeouts(nullptr, fd, kTcpReceiveTimeoutMs, -1);
    if (m_cut != nullptr && qv::net_wait_readable(fd, kTcpReceiveTimeoutMs, *m_cut) != 1) break;
    const ssize_t n = ::recv(fd, out + got, want - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<int>(got);
}

bool CModbusMasterTransport::exchange_tcp(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply,
                                          ModbusHeard& heard) {
  const bool old = qv::kRelease5308;
  const char* send_failed = old ? QV_LOG_FORMAT("MODBUS_MASTER::mod_write_data_tcp - send timeout\n")
                                : QV_LOG_FORMAT("MODBUS_MASTER::mod_write_data_tcp - m_timeout\n");
  const int fd = unit.socket;
  if (fd < 0) {
    log_printf_at(qv::LogPriority::kError, "%s", send_failed);
    return false;
  }
  const uint8_t transaction = m_transaction++;
  uint8_t frame[kModbusMaxRequestSize];
  const std::size_t size = ModbusTcp_ToBytes(request, transaction, frame);
  if (log_on()) log_hex_line("MODBUS_MA->: ", frame, static_cast<unsigned>(size));
  const ssize_t sent = ::send(fd, frame, size, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(size)) {
    log_printf_at(qv::LogPriority::kError, "%s", send_failed);
    tcp_close(fd);
    heard = ModbusHeard::kNothing;
    return false;
  }

  std::memset(m_buffer, 0, sizeof m_buffer);
  const int head = read_tcp(fd, m_buffer, kModbusTcpHeadSize);
  if (head < static_cast<int>(kModbusTcpHeadSize)) {
    log_printf("MODBUS_MASTER::MODB_READ_TCP - ERROR READ TCP HDR, READ: %d, EXPECTED: %d\n", head,
               static_cast<int>(kModbusTcpHeadSize));
    tcp_close(fd);
    heard = ModbusHeard::kNothing;
    return false;
  }
  const std::size_t total = modbus_tcp_frame_size(m_buffer);
  // The length field decides how much is read into the buffer: a reply
  // that would not fit is refused, and the stream with it.
  if (total < kModbusTcpHeadSize + 2 || total > kModbusReplyBufferSize) {
    m_drops.Drop(kDropLength, "MODBUS_MASTER::MODB_READ_TCP - ERROR LENGTH: %u\n",
                 static_cast<unsigned>(total - kModbusTcpHeadSize));
    tcp_close(fd);
    return false;
  }
  const int body = read_tcp(fd, m_buffer + kModbusTcpHeadSize, total - kModbusTcpHeadSize);
  if (body < static_cast<int>(total - kModbusTcpHeadSize)) {
    log_printf("MODBUS_MASTER::MODB_READ_TCP - ERROR READ DATA, READ: %d, EXPECTED: %d\n", body,
               static_cast<int>(total - kModbusTcpHeadSize));
    tcp_close(fd);
    heard = ModbusHeard::kNothing;
    return false;
  }
  m_host.WatchdogTick(WatchdogSwitch::ModbusRead);
  if (log_on()) log_hex_line("MODBUS_MA<-: ", m_buffer, static_cast<unsigned>(total));

  const ModbusExpect expect = modbus_expect(request, transaction);
  ModbusReplyResult result = parse_modbus_tcp_reply(m_buffer, total, expect, reply);
  if (result != ModbusReplyResult::kOk && result != ModbusReplyResult::kException &&
      modbus_rtu_shape(request.function) == ModbusRtuShape::kEcho) {
    // A write's answer says only whether the slave refused it, by the
    // exception bit of its function code; its transaction, unit and the
    // rest are not compared. A slave that pads or bends its echo is done
    // with the write, and answers: it is not away.
    m_drops.DropAt(qv::LogPriority::kWarning, kDropOddWriteAnswer,
                   "MODBUS_MASTER::MODB_READ_TCP - ANSWER TO A WRITE: %s, TAKEN AS IT IS\n",
                   modbus_reply_result_text(result));
    if ((m_buffer[7] & 0x80) == 0) {
      // What else waits is thrown away, so the next request meets its own reply.
      if (result == ModbusReplyResult::kMismatch) drain_tcp(fd);
      heard = ModbusHeard::kAnswer;
      return true;
    }
    result = ModbusReplyResult::kException;
    reply.exception = total > kModbusTcpHeadSize + 2 ? m_buffer[kModbusTcpHeadSize + 2] : 0;
  }
  switch (result) {
    case ModbusReplyResult::kOk:
      heard = ModbusHeard::kAnswer;
      return true;
    case ModbusReplyResult::kException:
      heard = ModbusHeard::kAnswer;
      log_printf("MODBUS_MASTER::ERROR CODE: %d\n", reply.exception);
      tcp_close(fd);
      return false;
    case ModbusReplyResult::kMismatch:
      // A late reply to an earlier request: what else is waiting is thrown
      // away with it, so the next request meets its own reply.
      m_drops.DropAt(qv::LogPriority::kWarning, kDropMismatch,
                     "MODBUS_MASTER::MODB_READ_TCP - REPLY OF ANOTHER REQUEST: ID %u FC %d, EXPECTED ID %u FC %d\n",
                     static_cast<unsigned>(reply.transaction), reply.function,
                     static_cast<unsigned>(expect.transaction), expect.function);
      drain_tcp(fd);
      return false;
    default:
      m_drops.Drop(kDropBadReply, "MODBUS_MASTER::MODB_READ_TCP - BAD REPLY: %s\n", modbus_reply_result_text(result));
      return false;
  }
}

void CModbusMasterTransport::drain_tcp(int fd) {
  // A close cuts the drain short; the connection goes with it.
  if (m_stop.load() == 1) return;
  if (qv::net_drain(fd, kDrainMaxBytes, &m_closing) != qv::NetDrain::kTooMuch) return;
  // More than a few stale replies: the slave sends what nobody asked for.
  log_printf("MODBUS_MASTER::MODB_READ_TCP - MORE THAN %u BYTES NOBODY ASKED FOR, CONNECTION CLOSED\n",
             static_cast<unsigned>(kDrainMaxBytes));
  tcp_close(fd);
}

bool CModbusMasterTransport::Connect(ModbusMasterUnit& unit) {
  if (unit.socket >= 0) tcp_close(unit.socket);
  sockaddr_in to{};
  log_printf("MODBUS_MASTER::try connect to: %s ...\n", unit.tcp_addr);
  qv::NetError err;
  const int fd = qv::net_address(unit.tcp_addr, unit.tcp_port, to)
                     ? qv::net_tcp_connect(nullptr, to, kConnectTimeoutMs, &m_closing, &err)
                     : -1;
  if (fd < 0) {
    if (std::strcmp(err.call, "socket") == 0) log_printf("MODBUS_MASTER::socket_open error\n");
    log_printf("MODBUS_MASTER::try connect to: %s ... not connected\n", unit.tcp_addr);
    return false;
  }
  qv::net_set_nodelay(nullptr, fd);
  log_printf("MODBUS_MASTER::try connect to: %s ... OK\n", unit.tcp_addr);
  // Every unit of the same device shares the connection; the port is not
  // compared.
  if (m_units != nullptr) {
    for (ModbusMasterUnit& u : *m_units)
      if (std::strcmp(u.tcp_addr, unit.tcp_addr) == 0) u.socket = fd;
  }
  unit.socket = fd;
  return true;
}

void CModbusMasterTransport::tcp_close(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // No unit keeps the number: the system may give it to the next socket.
  if (m_units == nullptr) return;
  for (ModbusMasterUnit& u : *m_units)
    if (u.socket == fd) u.socket = -1;
}

void CModbusMasterTransport::Close_Connections() {
  if (m_units == nullptr) return;
  for (ModbusMasterUnit& u : *m_units)
    if (u.socket >= 0) tcp_close(u.socket);
}
