// CQuorvan_MODBUS_MASTER: the poll round, the request and reply exchange on
// the serial line and over TCP, the polled values and the writes; see
// modbus_master.h. The worker does all line and socket work; the tick
// threads only run down the countdowns.
#include "bus/modbus/modbus_master.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

namespace {

constexpr int kDefaultTcpPort = 502;
constexpr int kConnectHoldOffMs = 5000;
constexpr int kReopenHoldOffS = 10;
constexpr int kFlushMaxBytes = 129;
constexpr int kWriteTries5308 = 4;

// Kinds of malformed replies, each logged once a minute at most.
enum MasterDropKind { kDropMismatch, kDropBadCrc, kDropByteCount, kDropLength, kDropBadReply, kMasterDropKinds };

const char* exception_text(uint8_t code) {
  switch (code) {
    case 1: return "MODBUS_MASTER::ERROR CODE %d: Illegal Function\n";
    case 2: return "MODBUS_MASTER::ERROR CODE %d: Illegal Data Address\n";
    case 3: return "MODBUS_MASTER::ERROR CODE %d: Illegal Data Value\n";
    case 4: return "MODBUS_MASTER::ERROR CODE %d: Slave Device Failure\n";
    case 5: return "MODBUS_MASTER::ERROR CODE %d: Acknowledge\n";
    case 6: return "MODBUS_MASTER::ERROR CODE %d: Slave Device Busy\n";
    case 7: return "MODBUS_MASTER::ERROR CODE %d: Negative Acknowledge\n";
    case 8: return "MODBUS_MASTER::ERROR CODE %d: Memory Parity Error\n";
    case 9: return "MODBUS_MASTER::ERROR CODE %d: Gateway Path Unavailable\n";
    case 10: return "MODBUS_MASTER::ERROR CODE %d: Gateway Target Device Failed to Respond\n";
    default: return "MODBUS_MASTER::ERROR CODE %d: UNKNOWN\n";
  }
}

bool is_polled(uint8_t fc) { return (fc >= kModbusReadCoils && fc <= kModbusReadInputRegisters) || fc == 7; }

bool is_tcp(const ModbusMasterUnit& u) { return u.tcp_addr[0] != '\0'; }

// The unit's address with the sub-group moved on by j (8-bit wrap).
void variable_address(const EibUnit& unit, std::size_t j, uint8_t (&out)[3]) {
  out[0] = unit.Addr_Write[0];
  out[1] = unit.Addr_Write[1];
  out[2] = static_cast<uint8_t>(unit.Addr_Write[2] + j);
}

bool is_primary_address(const uint8_t (&addr)[3]) {
  bool found = false;
  g_settings.m_eib_units.For_Each_By_Address(addr, [&](const EibUnit& u) {
    found = EibUnit_Match(u, addr);
    return !found;
  });
  return found;
}

// Release 5.308 reads a variable as one big-endian number: an IEEE float
// or double for EIS 9, else an integer, signed as the unit says.
double big_endian_value(const uint8_t* p, std::size_t w, const EibUnit& unit) {
  if (unit.Eis_Typ == 9 && w == 4) return qv::get_f32be(p);
  if (unit.Eis_Typ == 9 && w == 8) return qv::get_f64be(p);
  uint64_t v = 0;
  for (std::size_t i = 0; i < w; ++i) v = (v << 8) | p[i];
  if (unit.Signed && w < 8 && (p[0] & 0x80)) v |= ~uint64_t{0} << (8 * w);
  return unit.Signed ? static_cast<double>(static_cast<int64_t>(v)) : static_cast<double>(v);
}

}  // namespace

CQuorvan_MODBUS_MASTER::CQuorvan_MODBUS_MASTER(CDaemonHost& host)
    : CQuorvan_DAEMOND(host, FROM_MODBUS_MA), m_drops(kMasterDropKinds) {}

CQuorvan_MODBUS_MASTER::~CQuorvan_MODBUS_MASTER() { close(); }

bool CQuorvan_MODBUS_MASTER::log_on() const { return g_settings.m_daemon_config.LogModbus.load() != 0; }

int CQuorvan_MODBUS_MASTER::start() {
  close();
  m_config = g_settings.m_modbus_config_master.Get();
  if (m_config->m_use_it == 0) return 1;
  m_units = m_config->units;
  for (ModbusMasterUnit& u : m_units) {
    u.socket = -1;
    u.countdown = 0;
    if (u.tcp_port == 0) u.tcp_port = kDefaultTcpPort;
  }
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    m_countdowns.assign(m_units.size(), 0);
  }
  m_reopen = 0;
  m_scan = 0;
  m_slave_up.clear();
  m_closing = false;
  return open(1, 0, "MODBUS_MASTER");
}

int CQuorvan_MODBUS_MASTER::close() {
  m_closing = true;  // a connect in progress gives up
  CQuorvan_DAEMOND::close();
  m_reopen = 0;
  tcp_close_all();
  m_serial.Close();
  return 1;
}

// ------------------------------------------------------------------ ticks

void CQuorvan_MODBUS_MASTER::Thread_OnTimer_10ms() {
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    if (m_countdowns.empty()) Wd_Modbus_Read.Tick();
    for (int32_t& c : m_countdowns)
      if (c >= 0) c = c > 10 ? c - 10 : 0;
  }
  int32_t pause = m_pause.load();
  while (pause > 0 && !m_pause.compare_exchange_weak(pause, pause > 10 ? pause - 10 : 0)) {
  }
}

void CQuorvan_MODBUS_MASTER::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  int32_t r = m_reopen.load();
  while (r > 0 && !m_reopen.compare_exchange_weak(r, r - 1)) {
  }
}

// ------------------------------------------------------------------ poll round

void CQuorvan_MODBUS_MASTER::Thread_Cycle() { poll_step(); }

void CQuorvan_MODBUS_MASTER::open_serial() {
  if (m_serial.IsOpen() || m_config->m_comm_port[0] == '\0' || m_stop_request.load() == 1 || m_reopen.load() != 0) {
    return;
  }
  m_reopen = kReopenHoldOffS;
  m_serial.Open("MODBUS_MASTER::", m_config->m_comm_port, static_cast<unsigned>(m_config->m_baudrate),
                m_config->m_databit, m_config->m_stopbit, m_config->m_parity);
}

void CQuorvan_MODBUS_MASTER::poll_step() {
  if (m_units.empty()) {
    Pause_Unless_Stopped(200);
    return;
  }
  if (m_pause.load() > 0) {
    qv::sleep_ms(5);
    return;
  }
  m_pause = m_config->m_sleeptime;

  open_serial();
  if (!qv::kRelease5308) flush_serial();

  const std::size_t n = m_units.size();
  std::size_t due = n;
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    for (std::size_t i = m_scan; i < n; ++i) {
      const ModbusMasterUnit& u = m_units[i];
      if (u.interval < 0) continue;
      if (!is_polled(u.function_code)) {
        m_scan = i + 1;
        continue;
      }
      if (m_countdowns[i] > 0) continue;
      due = i;
      m_countdowns[i] = u.interval;
      break;
    }
  }
  if (due < n) {
    m_scan = due;
    ModbusMasterUnit& u = m_units[due];
    if (is_tcp(u) && u.socket < 0 && !tcp_connect(u)) {
      note_slave(u, Heard::kNothing);
      std::lock_guard<std::mutex> g(m_countdown_lock);
      m_countdowns[due] = kConnectHoldOffMs;
      return;
    }
    if (u.function_code != 7) poll_unit(u);
  }

  if (++m_scan > n) {
    m_scan = 0;
    if (!qv::kRelease5308 && m_config->m_clear_buff != 0) tcp_close_all();
  }
}

void CQuorvan_MODBUS_MASTER::poll_unit(ModbusMasterUnit& unit) {
  ModbusRequest request;
  request.unit = static_cast<uint8_t>(unit.modbus_addr);
  request.function = unit.function_code;
  request.address = unit.register_addr;
  request.word = static_cast<uint16_t>(unit.register_anzahl * unit.anzahl_knx_variablen);
  ModbusReply reply;
  if (!exchange(unit, request, reply)) return;
  if (unit.function_code <= kModbusReadDiscreteInputs) {
    publish_bits(unit, reply);
  } else {
    publish_registers(unit, reply);
  }
}

void CQuorvan_MODBUS_MASTER::publish_bits(ModbusMasterUnit& unit, const ModbusReply& reply) {
  uint8_t src[3];
  Host().SenderAddress(src);
  const std::size_t limit = 8u * unit.register_anzahl;
  for (std::size_t j = 0; j < limit && j < unit.anzahl_knx_variablen; ++j) {
    double value = 0;
    if (!modbus_bit_variable(reply.data, reply.data_size, j, unit.eib_unit.Eis_Typ == 1, value)) break;
    EibUnit_Set_Value(unit.eib_unit, value);
    TelegramRecord t;
    EibUnit_To_Netvar(t, unit.eib_unit, CMD_WRITE, src);
    variable_address(unit.eib_unit, j, t.dst_addr);
    if (is_primary_address(t.dst_addr)) Route(t);
  }
}

void CQuorvan_MODBUS_MASTER::publish_registers(ModbusMasterUnit& unit, const ModbusReply& reply) {
  uint8_t src[3];
  Host().SenderAddress(src);
  const std::size_t w = modbus_variable_width(unit.register_anzahl);
  const uint16_t swap = qv::kRelease5308 ? 1 : unit.swap_mode;
  for (std::size_t j = 0; j < unit.anzahl_knx_variablen; ++j) {
    uint8_t bytes[8];
    if (!modbus_register_variable(reply.data, reply.data_size, j, w, swap, bytes)) break;
    TelegramRecord t;
    if (qv::kRelease5308) {
      EibUnit_Set_Value(unit.eib_unit, big_endian_value(bytes, w, unit.eib_unit));
      EibUnit_To_Netvar(t, unit.eib_unit, CMD_WRITE, src);
    } else {
      EibUnit_To_Netvar(t, unit.eib_unit, CMD_WRITE, src);
      std::memset(t.data, 0, sizeof t.data);
      std::memcpy(t.data, bytes, w);
      std::memcpy(unit.eib_unit.Value, bytes, w);
      if (unit.eib_unit.Eis_Typ == 9 && (w == 4 || w == 8) && std::isnan(EibUnit_Get_Value(unit.eib_unit))) {
        if (log_on()) log_printf("MODBUS_MASTER::ERROR_ISNAN\n");
        std::memset(t.data, 0, sizeof t.data);
      }
    }
    variable_address(unit.eib_unit, j, t.dst_addr);
    Route(t);
  }
}

// ------------------------------------------------------------------ writes

void CQuorvan_MODBUS_MASTER::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.cmd != CMD_WRITE) return;
  for (const ModbusMasterUnit& u : m_units) {
    if (u.interval < 0) continue;
    const uint8_t fc = u.function_code;
    if (!qv::kRelease5308 && fc != kModbusWriteSingleCoil && fc != kModbusWriteSingleRegister &&
        fc != kModbusWriteMultipleRegisters) {
      continue;
    }
    for (std::size_t j = 0; j < u.anzahl_knx_variablen; ++j) {
      uint8_t addr[3];
      variable_address(u.eib_unit, j, addr);
      if (!tgm.IsDestination(addr)) continue;
      write_unit(u, j, tgm);
      return;
    }
  }
}

bool CQuorvan_MODBUS_MASTER::write_unit(const ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm) {
  ModbusMasterUnit copy = unit;
  copy.register_addr = static_cast<uint16_t>(unit.register_addr + unit.register_anzahl * j);
  std::memcpy(copy.eib_unit.Value, tgm.data, sizeof copy.eib_unit.Value);
  const double v = EibUnit_Get_Value(copy.eib_unit);

  ModbusRequest request;
  request.unit = static_cast<uint8_t>(unit.modbus_addr);
  request.function = unit.function_code;
  request.address = copy.register_addr;
  switch (unit.function_code) {
    case kModbusWriteSingleCoil:
      request.word = v != 0 ? 0xFF00 : 0x0000;
      break;
    case kModbusWriteSingleRegister:
    case kModbusWriteMultipleRegisters:
      if (unit.register_anzahl == 2) {
        if (unit.function_code == kModbusWriteSingleRegister) {
          // A 32-bit value does not fit one register; half of it would
          // leave the slave with a value nobody wrote.
          log_printf("MODBUS_MASTER::Thread_OnNetvar - a 32-bit value needs function code 16: %s\n", unit.name);
          return false;
        }
        request.value_count = 4;
        if (unit.eib_unit.Eis_Typ == 9) {
          qv::put_f32be(request.values, static_cast<float>(v));
        } else {
          qv::put_i32be(request.values, qv::saturate_cast<int32_t>(v));
        }
      } else {
        // Values beyond a register's range are held at its ends (0, 65535).
        const uint16_t reg = qv::saturate_cast<uint16_t>(v);
        request.word = reg;
        request.value_count = 2;
        qv::put_u16be(request.values, reg);
      }
      break;
    case kModbusWriteMultipleCoils:
      log_printf("MODBUS_MASTER::Thread_OnNetvar - _FC_WRITE_MULTIPLE_COILS not supported\n");
      return false;
    default:
      return false;  // release 5.308: a polled unit at that address takes no write
  }
  const int tries = qv::kRelease5308 ? kWriteTries5308 : 1;
  for (int i = 0; i < tries; ++i) {
    ModbusReply reply;
    copy.socket = unit.socket;  // a failed try may have closed it
    if (exchange(copy, request, reply)) return true;
    if (m_stop_request.load() == 1) break;
  }
  return false;
}

// ------------------------------------------------------------------ exchange

bool CQuorvan_MODBUS_MASTER::exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply) {
  Heard heard = Heard::kUnclear;
  // A write works on a copy of its unit: the connection it may close
  // belongs to the units themselves.
  const bool ok = is_tcp(unit) ? exchange_tcp(unit, request, reply, heard) : exchange_serial(request, reply, heard);
  note_slave(unit, heard);
  return ok;
}

void CQuorvan_MODBUS_MASTER::note_slave(const ModbusMasterUnit& unit, Heard heard) {
  if (heard == Heard::kUnclear) return;
  std::string name = unit.tcp_addr;
  if (!is_tcp(unit)) {
    name = std::to_string(unit.modbus_addr & 0xFF) + " on " + m_config->m_comm_port;
  }
  const bool up = heard == Heard::kAnswer;
  const auto it = m_slave_up.find(name);
  if (it != m_slave_up.end() && it->second == up) return;
  m_slave_up[name] = up;
  log_printf(up ? "MODBUS_MASTER::slave %s up\n" : "MODBUS_MASTER::slave %s lost\n", name.c_str());
}

bool CQuorvan_MODBUS_MASTER::exchange_serial(const ModbusRequest& request, ModbusReply& reply, Heard& heard) {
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

void CQuorvan_MODBUS_MASTER::flush_serial() {
  uint8_t byte;
  for (int i = 0; i < kFlushMaxBytes && m_serial.IsOpen(); ++i) {
    if (m_serial.Read(&byte, 1, 1) != 1) break;
  }
}

void CQuorvan_MODBUS_MASTER::log_exception(uint8_t code) const { log_printf(exception_text(code), code); }

bool CQuorvan_MODBUS_MASTER::read_serial_reply(const ModbusExpect& expect, ModbusReply& reply, Heard& heard) {
  const bool old = qv::kRelease5308;
  const int t = m_config->m_timeout > 0 ? m_config->m_timeout : 1;
  std::memset(m_buffer, 0, sizeof m_buffer);
  int got = 0;
  const int head_tries = old ? 5 : 4;
  for (int i = 0; i < head_tries && got < 2; ++i) {
    const int n = m_serial.Read(m_buffer + got, 1, old ? 500 : t);
    if (n > 0) got += n;
  }
  if (got < 2) {
    if (old) {
      log_printf("MODBUS_MASTER::NO DATA READ\n");
    } else {
      log_printf("MODBUS_MASTER::TOO LESS DATA READ: %d\n", got);
    }
    flush_serial();
    if (!old && got == 0) {
      m_serial.Close();
      m_reopen = 0;
    }
    heard = Heard::kNothing;
    return false;
  }
  Wd_Modbus_Read.Tick();

  std::size_t size = 2;
  auto read_more = [&](int count, int timeout_ms) {
    const int n = m_serial.Read(m_buffer + size, count, timeout_ms > 0 ? timeout_ms : 1);
    if (n > 0) size += static_cast<std::size_t>(n);
    return n == count;
  };
  auto too_little = [&]() {
    if (log_on()) log_hex_line("<-MODBUS_MA: ", m_buffer, static_cast<unsigned>(size));
    log_printf("MODBUS_MASTER::ERROR READ DATA (TOO LESS DATA IN BUFFER)\n");
    flush_serial();
    return false;
  };

  const uint8_t function = m_buffer[1];
  switch (modbus_rtu_shape(function)) {
    case ModbusRtuShape::kException: {
      read_more(3, old ? 1000 : 3 * t);
      if (log_on()) log_hex_line("<-MODBUS_MA: ", m_buffer, static_cast<unsigned>(size));
      const ModbusReplyResult r = parse_modbus_rtu_reply(m_buffer, size, expect, reply);
      if (r == ModbusReplyResult::kMismatch) {
        m_drops.Drop(kDropMismatch, "MODBUS_MASTER::REPLY OF ANOTHER REQUEST: ADDR %d FC %d, EXPECTED ADDR %d FC %d\n",
                     m_buffer[0], function, expect.unit, expect.function);
      } else if (size < 3) {
        log_printf("MODBUS_MASTER::ERROR READ DATA (TOO LESS DATA IN BUFFER)\n");
      } else {
        heard = Heard::kAnswer;
        log_exception(m_buffer[2]);
      }
      flush_serial();
      return false;
    }
    case ModbusRtuShape::kRead: {
      if (!read_more(1, old ? 700 : t)) return too_little();
      const unsigned count = m_buffer[2];
      // The byte count decides how much is read into the buffer: a count
      // that is not the request's is refused before a byte of data.
      if (count != expect.byte_count || count > kModbusMaxRtuByteCount) {
        if (log_on()) log_hex_line("<-MODBUS_MA: ", m_buffer, static_cast<unsigned>(size));
        m_drops.Drop(kDropByteCount, "MODBUS_MASTER::WRONG BYTE COUNT: %u, EXPECTED: %u\n", count, expect.byte_count);
        flush_serial();
        return false;
      }
      if (!read_more(static_cast<int>(count) + 2, old ? 300 * (static_cast<int>(count) + 2) : static_cast<int>(count) * t)) {
        return too_little();
      }
      break;
    }
    case ModbusRtuShape::kEcho:
      if (!read_more(6, old ? 3000 : 6 * t)) return too_little();
      break;
    case ModbusRtuShape::kUnsupported:
      if (function == kModbusReadExceptionStatus) {
        log_printf("MODBUS_MASTER::_FC_READ_EXCEPTION_STATUS NOT SUPPORTED\n");
      } else if (function == kModbusReportSlaveId) {
        log_printf("MODBUS_MASTER::_FC_REPORT_SLAVE_ID NOT SUPPORTED\n");
      } else {
        log_printf("MODBUS_MASTER::_FC_READ_AND_WRITE_REGISTERS NOT SUPPORTED\n");
      }
      flush_serial();
      return false;
    case ModbusRtuShape::kUnknown:
      break;
  }

  const ModbusReplyResult r = parse_modbus_rtu_reply(m_buffer, size, expect, reply);
  if (log_on()) log_hex_line("<-MODBUS_MA: ", m_buffer, static_cast<unsigned>(size));
  switch (r) {
    case ModbusReplyResult::kOk:
      heard = Heard::kAnswer;
      if (!old && m_config->m_clear_buff != 0) flush_serial();
      return true;
    case ModbusReplyResult::kBadCrc:
    case ModbusReplyResult::kUnknownFunction:
      m_drops.Drop(kDropBadCrc, "MODBUS_MASTER::WRONG CRC %x!=%x\n", reply.crc_received, reply.crc_computed);
      break;
    case ModbusReplyResult::kMismatch:
      m_drops.Drop(kDropMismatch, "MODBUS_MASTER::REPLY OF ANOTHER REQUEST: ADDR %d FC %d, EXPECTED ADDR %d FC %d\n",
                   m_buffer[0], function, expect.unit, expect.function);
      break;
    default:
      m_drops.Drop(kDropBadReply, "MODBUS_MASTER::BAD REPLY: %s\n", modbus_reply_result_text(r));
      break;
  }
  flush_serial();
  return false;
}

int CQuorvan_MODBUS_MASTER::read_tcp(int fd, uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  for (int call = 0; call < 5 && got < want; ++call) {
    qv::net_set_timeouts(nullptr, fd, kTcpReceiveTimeoutMs, -1);
    const ssize_t n = ::recv(fd, out + got, want - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<int>(got);
}

bool CQuorvan_MODBUS_MASTER::exchange_tcp(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply,
                                          Heard& heard) {
  const bool old = qv::kRelease5308;
  const char* send_failed =
      old ? "MODBUS_MASTER::mod_write_data_tcp - send timeout\n" : "MODBUS_MASTER::mod_write_data_tcp - m_timeout\n";
  const int fd = unit.socket;
  if (fd < 0) {
    log_printf("%s", send_failed);
    return false;
  }
  const uint8_t transaction = m_transaction++;
  uint8_t frame[kModbusMaxRequestSize];
  const std::size_t size = ModbusTcp_ToBytes(request, transaction, frame);
  if (log_on()) log_hex_line("MODBUS_MA->: ", frame, static_cast<unsigned>(size));
  const ssize_t sent = ::send(fd, frame, size, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(size)) {
    log_printf("%s", send_failed);
    tcp_close(fd);
    heard = Heard::kNothing;
    return false;
  }

  std::memset(m_buffer, 0, sizeof m_buffer);
  const int head = read_tcp(fd, m_buffer, kModbusTcpHeadSize);
  if (head < static_cast<int>(kModbusTcpHeadSize)) {
    log_printf("MODBUS_MASTER::MODB_READ_TCP - ERROR READ TCP HDR, READ: %d, EXPECTED: %d\n", head,
               static_cast<int>(kModbusTcpHeadSize));
    tcp_close(fd);
    heard = Heard::kNothing;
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
    heard = Heard::kNothing;
    return false;
  }
  Wd_Modbus_Read.Tick();
  if (log_on()) log_hex_line("MODBUS_MA<-: ", m_buffer, static_cast<unsigned>(total));

  const ModbusExpect expect = modbus_expect(request, transaction);
  const ModbusReplyResult result = parse_modbus_tcp_reply(m_buffer, total, expect, reply);
  switch (result) {
    case ModbusReplyResult::kOk:
      heard = Heard::kAnswer;
      return true;
    case ModbusReplyResult::kException:
      heard = Heard::kAnswer;
      log_printf("MODBUS_MASTER::ERROR CODE: %d\n", reply.exception);
      tcp_close(fd);
      return false;
    case ModbusReplyResult::kMismatch:
      // A late reply to an earlier request: what else is waiting is thrown
      // away with it, so the next request meets its own reply.
      m_drops.Drop(kDropMismatch,
                   "MODBUS_MASTER::MODB_READ_TCP - REPLY OF ANOTHER REQUEST: ID %u FC %d, EXPECTED ID %u FC %d\n",
                   static_cast<unsigned>(reply.transaction), reply.function, static_cast<unsigned>(expect.transaction),
                   expect.function);
      drain_tcp(fd);
      return false;
    default:
      m_drops.Drop(kDropBadReply, "MODBUS_MASTER::MODB_READ_TCP - BAD REPLY: %s\n", modbus_reply_result_text(result));
      return false;
  }
}

void CQuorvan_MODBUS_MASTER::drain_tcp(int fd) {
  // A close cuts the drain short; the connection goes with it.
  if (m_stop_request.load() == 1) return;
  if (qv::net_drain(fd, kDrainMaxBytes, &m_closing) != qv::NetDrain::kTooMuch) return;
  // More than a few stale replies: the slave sends what nobody asked for.
  log_printf("MODBUS_MASTER::MODB_READ_TCP - MORE THAN %u BYTES NOBODY ASKED FOR, CONNECTION CLOSED\n",
             static_cast<unsigned>(kDrainMaxBytes));
  tcp_close(fd);
}

// ------------------------------------------------------------------ TCP connections

bool CQuorvan_MODBUS_MASTER::tcp_connect(ModbusMasterUnit& unit) {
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
  for (ModbusMasterUnit& u : m_units)
    if (std::strcmp(u.tcp_addr, unit.tcp_addr) == 0) u.socket = fd;
  unit.socket = fd;
  return true;
}

void CQuorvan_MODBUS_MASTER::tcp_close(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // No unit keeps the number: the system may give it to the next socket.
  for (ModbusMasterUnit& u : m_units)
    if (u.socket == fd) u.socket = -1;
}

void CQuorvan_MODBUS_MASTER::tcp_close_all() {
  for (ModbusMasterUnit& u : m_units)
    if (u.socket >= 0) tcp_close(u.socket);
}
