// CQuorvan_MODBUS_MASTER: the poll round, the polled values and the writes;
// see modbus_master.h. The worker does all line and socket work through
// the transport; the tick threads only run down the countdowns.
#include "bus/modbus/modbus_master.h"

#include <cmath>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "settings/settings.h"

namespace {

constexpr int kDefaultTcpPort = 502;
constexpr int kWriteTries5308 = 4;
// How often a write goes out unanswered before it is counted lost: its one
// try and one more after its slave's hold-off (the slave may have been
// restarting); release 5.308, its four tries, those after an unanswered one
// made one after the other after the hold-off.
constexpr int kUnansweredSends = qv::kRelease5308 ? kWriteTries5308 : 2;

bool is_polled(uint8_t fc) { return (fc >= kModbusReadCoils && fc <= kModbusReadInputRegisters) || fc == 7; }

bool is_write(uint8_t fc) {
  return fc == kModbusWriteSingleCoil || fc == kModbusWriteSingleRegister || fc == kModbusWriteMultipleRegisters;
}

uint32_t address_key(const uint8_t (&a)[3]) {
  return (static_cast<uint32_t>(a[0]) << 16) | (static_cast<uint32_t>(a[1]) << 8) | a[2];
}

// The unit's address with the sub-group moved on by j (8-bit wrap).
void variable_address(const EibUnit& unit, std::size_t j, uint8_t (&out)[3]) {
  out[0] = unit.Addr_Write[0];
  out[1] = unit.Addr_Write[1];
  out[2] = static_cast<uint8_t>(unit.Addr_Write[2] + j);
}

bool is_primary_address(const EibUnitTable& units, const uint8_t (&addr)[3]) {
  bool found = false;
  units.For_Each_By_Address(addr, [&](const EibUnit& u) {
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
    : CQuorvan_DAEMOND(host, FROM_MODBUS_MA),
      m_transport(host.Settings().m_daemon_config.LogModbus, Cut_Short_Flag(), m_stop_request, host) {
  Use_Send_Stage({"the Modbus slaves", "the Modbus slaves"});
}

CQuorvan_MODBUS_MASTER::~CQuorvan_MODBUS_MASTER() { close(); }

bool CQuorvan_MODBUS_MASTER::log_on() const { return Host().Settings().m_daemon_config.LogModbus.load() != 0; }

int CQuorvan_MODBUS_MASTER::start() {
  close();
  m_config = Host().Settings().m_modbus_config_master.Get();
  if (m_config->m_use_it == 0) {
    std::atomic_store(&m_targets, std::make_shared<const WriteTargets>());
    Stay_Closed("m_use_it=0");
    return 1;
  }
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
  m_transport.Configure(m_config, &m_units);
  m_scan = 0;
  m_slave_up.clear();
  // A lane of the send stage per slave: one that is away holds only its
  // own writes.
  std::vector<std::string> slaves;
  m_lane_of_slave.clear();
  m_unit_lane.clear();
  m_lane_tcp.clear();
  for (const ModbusMasterUnit& u : m_units) {
    const auto lane = m_lane_of_slave.emplace(slave_name(u), slaves.size());
    if (lane.second) {
      slaves.push_back("the slave " + lane.first->first);
      m_lane_tcp.push_back(Modbus_On_Tcp(u));
    }
    m_unit_lane.push_back(lane.first->second);
  }
  {
    std::lock_guard<std::mutex> g(m_unanswered_lock);
    m_unanswered.assign(slaves.size(), Unanswered{});
  }
  Use_Send_Lanes(std::move(slaves));
  std::atomic_store(&m_targets, write_targets(m_units, m_unit_lane));
  return open(1, 0, "MODBUS_MASTER");
}

int CQuorvan_MODBUS_MASTER::close() {
  // The base cuts a connect in progress short, unless the program stops:
  // then the worker still sends the writes that wait, and may connect.
  const int result = CQuorvan_DAEMOND::close();
  m_transport.Close();
  return result;
}

std::shared_ptr<const CQuorvan_MODBUS_MASTER::WriteTargets> CQuorvan_MODBUS_MASTER::write_targets(
    const std::vector<ModbusMasterUnit>& units, const std::vector<std::size_t>& lanes) {
  // The first unit in list order whose variable has the address takes the
  // write (release 5.308: whatever its function code). Beyond 256
  // variables the addresses repeat.
  auto targets = std::make_shared<WriteTargets>();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const ModbusMasterUnit& u = units[i];
    if (u.interval < 0 || (!qv::kRelease5308 && !is_write(u.function_code))) continue;
    const std::size_t n = u.anzahl_knx_variablen < 256 ? u.anzahl_knx_variablen : 256;
    for (std::size_t j = 0; j < n; ++j) {
      uint8_t addr[3];
      variable_address(u.eib_unit, j, addr);
      targets->emplace(address_key(addr), WriteTarget{i, j, lanes[i]});
    }
  }
  // Only what can be written goes to the line; the rest is refused, with
  // its line, by Thread_OnNetvar.
  for (auto it = targets->begin(); it != targets->end();) {
    const ModbusMasterUnit& u = units[it->second.unit];
    const bool writable =
        is_write(u.function_code) && !(u.function_code == kModbusWriteSingleRegister && u.register_anzahl == 2);
    it = writable ? std::next(it) : targets->erase(it);
  }
  return targets;
}

// ------------------------------------------------------------------ ticks

void CQuorvan_MODBUS_MASTER::Thread_OnTimer_10ms() {
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    if (m_countdowns.empty()) Host().WatchdogTick(WatchdogSwitch::ModbusRead);
    for (int32_t& c : m_countdowns)
      if (c >= 0) c = c > 10 ? c - 10 : 0;
  }
  int32_t pause = m_pause.load();
  while (pause > 0 && !m_pause.compare_exchange_weak(pause, pause > 10 ? pause - 10 : 0)) {
  }
  if (pause > 0 && pause <= 10) Wake_Worker();  // the pause between requests is over
}

// ------------------------------------------------------------------ poll round

void CQuorvan_MODBUS_MASTER::Thread_Cycle() { poll_step(); }

void CQuorvan_MODBUS_MASTER::poll_step() {
  // The base's pause: writes that wait for the slaves go on in the next
  // pass, and the polls take their turns between them.
  if (m_units.empty()) {
    CQuorvan_DAEMOND::Thread_Cycle();  // nothing to poll until the next start
    return;
  }
  if (m_pause.load() > 0) {
    // Ended by the tick that ends the pause, or by a write to send.
    CQuorvan_DAEMOND::Thread_Cycle();
    return;
  }
  m_pause = m_config->m_sleeptime;

  if (m_stop_request.load() != 1) m_transport.Open_Serial();
  if (!qv::kRelease5308) m_transport.Flush_Serial();

  const std::size_t n = m_units.size();
  std::size_t due = n;
  // A slave that is away is polled again once its lane's hold-off is over,
  // or once the try apart from the worker has heard from it.
  std::vector<bool> held(m_lane_tcp.size());
  for (std::size_t lane = 0; lane < held.size(); ++lane) held[lane] = Lane_Held(lane);
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    for (std::size_t i = m_scan; i < n; ++i) {
      const ModbusMasterUnit& u = m_units[i];
      if (u.interval < 0) continue;
      if (!is_polled(u.function_code)) {
        m_scan = i + 1;
        continue;
      }
      if (m_countdowns[i] > 0 || held[m_unit_lane[i]]) continue;
      due = i;
      m_countdowns[i] = u.interval;
      break;
    }
  }
  if (due < n) {
    m_scan = due;
    ModbusMasterUnit& u = m_units[due];
    if (Modbus_On_Tcp(u) && u.socket < 0 && !m_transport.Connect(u)) {
      note_slave(u, ModbusHeard::kNothing);  // its lane holds it off
      return;
    }
    if (u.function_code != 7) poll_unit(u);
  }

  if (++m_scan > n) {
    m_scan = 0;
    if (!qv::kRelease5308 && m_config->m_clear_buff != 0) m_transport.Close_Connections();
  }
}

void CQuorvan_MODBUS_MASTER::poll_unit(ModbusMasterUnit& unit) {
  ModbusRequest request;
  request.unit = static_cast<uint8_t>(unit.modbus_addr);
  request.function = unit.function_code;
  request.address = unit.register_addr;
  request.word = static_cast<uint16_t>(unit.register_anzahl * unit.anzahl_knx_variablen);
  ModbusReply reply;
  if (!poll_exchange(unit, request, reply)) return;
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
    if (is_primary_address(Host().Settings().m_eib_units, t.dst_addr)) Route(t);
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
  for (ModbusMasterUnit& u : m_units) {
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
      write_unit(u, j, tgm, nullptr);
      return;
    }
  }
}

bool CQuorvan_MODBUS_MASTER::For_Line(const TelegramRecord& tgm) const {
  if (tgm.cmd != CMD_WRITE) return false;
  const std::shared_ptr<const WriteTargets> targets = std::atomic_load(&m_targets);
  return targets->count(address_key(tgm.dst_addr)) != 0;
}

std::size_t CQuorvan_MODBUS_MASTER::Line_Lane(const TelegramRecord& tgm) const {
  const std::shared_ptr<const WriteTargets> targets = std::atomic_load(&m_targets);
  const auto it = targets->find(address_key(tgm.dst_addr));
  return it == targets->end() ? 0 : it->second.lane;
}

LineSend CQuorvan_MODBUS_MASTER::Line_Send(const TelegramRecord& tgm) {
  const std::shared_ptr<const WriteTargets> targets = std::atomic_load(&m_targets);
  const auto it = targets->find(address_key(tgm.dst_addr));
  // Kept across a re-initialisation that took its unit away.
  if (it == targets->end() || it->second.unit >= m_units.size()) return LineSend::kNoTarget;
  ModbusMasterUnit& unit = m_units[it->second.unit];
  // A slave that cannot be reached is away: its lane holds the write, and
  // the next after the stage's hold-off.
  if (!reach(unit)) return LineSend::kNoLink;
  ModbusHeard heard = ModbusHeard::kUnclear;
  const bool done = write_unit(unit, it->second.j, tgm, &heard);
  return write_end(it->second.lane, tgm, unit_target(unit, it->second.unit), done, heard);
}

LineSend CQuorvan_MODBUS_MASTER::write_end(std::size_t lane, const TelegramRecord& tgm, const std::string& target,
                                           bool done, ModbusHeard heard) {
  const bool answered = done || heard == ModbusHeard::kAnswer;
  int sends = 0;
  {
    std::lock_guard<std::mutex> g(m_unanswered_lock);
    if (lane < m_unanswered.size()) {
      Unanswered& u = m_unanswered[lane];
      const bool again = u.sends > 0 && std::memcmp(&u.tgm, &tgm, sizeof tgm) == 0;
      u.sends = answered ? 0 : (again ? u.sends : 0) + 1;
      u.tgm = tgm;
      sends = u.sends;
      if (sends >= kUnansweredSends) u.sends = 0;
    }
  }
  if (done) return LineSend::kSent;
  if (answered) {
    // Refused by the slave (its exception was logged): the line carried it,
    // and sending it again would be refused again.
    Lost_Write(tgm, target, "refused by the slave");
    return LineSend::kSent;
  }
  // Unanswered: nothing tells whether the slave took it. It goes again
  // after the slave's hold-off, as long as its sends allow, and its lane
  // waits meanwhile, the slave's polls too; then it is counted lost.
  if (sends < kUnansweredSends) return LineSend::kNoLink;
  const std::string why = "not answered by the slave, sent " + std::to_string(sends) + " times";
  Lost_Write(tgm, target, why.c_str());
  return LineSend::kFailed;
}

std::string CQuorvan_MODBUS_MASTER::unit_target(const ModbusMasterUnit& unit, std::size_t index) {
  std::string target = "unit_" + std::to_string(index);
  if (unit.eib_unit.Name[0] != '\0') target += std::string(" (") + unit.eib_unit.Name + ")";
  return target;
}

bool CQuorvan_MODBUS_MASTER::Tries_Lane_Apart(std::size_t lane) const {
  return lane < m_lane_tcp.size() && m_lane_tcp[lane];
}

LineSend CQuorvan_MODBUS_MASTER::Try_Lane(std::size_t lane, const TelegramRecord* tgm, const CSendStage::TryCut& cut) {
  // The units as the settings give them: the worker's own copies change
  // while this runs.
  const std::vector<ModbusMasterUnit>& units = m_config->units;
  ModbusRequest request;
  std::size_t index = units.size();
  if (tgm != nullptr) {
    const std::shared_ptr<const WriteTargets> targets = std::atomic_load(&m_targets);
    const auto it = targets->find(address_key(tgm->dst_addr));
    if (it == targets->end() || it->second.unit >= units.size()) return LineSend::kNoTarget;
    index = it->second.unit;
    if (!write_request(units[index], it->second.j, *tgm, request)) return LineSend::kFailed;
  } else {
    // What its first polled unit asks; the worker polls it in full once
    // it is back.
    for (std::size_t i = 0; i < units.size() && i < m_unit_lane.size(); ++i) {
      const ModbusMasterUnit& u = units[i];
      if (m_unit_lane[i] != lane || u.interval < 0 || u.function_code < kModbusReadCoils ||
          u.function_code > kModbusReadInputRegisters) {
        continue;
      }
      index = i;
      request.unit = static_cast<uint8_t>(u.modbus_addr);
      request.function = u.function_code;
      request.address = u.register_addr;
      request.word = static_cast<uint16_t>(u.register_anzahl * u.anzahl_knx_variablen);
      break;
    }
    if (index == units.size()) return LineSend::kSent;  // nothing to ask: the worker finds out
  }
  ModbusMasterUnit unit = units[index];
  unit.socket = -1;
  if (unit.tcp_port == 0) unit.tcp_port = kDefaultTcpPort;
  CModbusMasterTransport transport(Host().Settings().m_daemon_config.LogModbus, cut.stop, m_stop_request, Host());
  transport.Configure(m_config, nullptr);
  transport.Set_Cut(&cut.wake);
  for (;;) {
    if (!transport.Connect(unit)) return LineSend::kNoLink;
    ModbusReply reply;
    ModbusHeard heard = ModbusHeard::kUnclear;
    const bool ok = transport.Exchange(unit, request, reply, heard);
    transport.Close_Connection(unit);
    if (tgm == nullptr) return heard == ModbusHeard::kAnswer ? LineSend::kSent : LineSend::kNoLink;
    const LineSend r = write_end(lane, *tgm, unit_target(units[index], index), ok, heard);
    // Release 5.308 makes a write's tries one after the other: those left
    // after an unanswered one are made here, apart from the worker.
    if (r != LineSend::kNoLink || !qv::kRelease5308 || cut.stop.load()) return r;
  }
}

bool CQuorvan_MODBUS_MASTER::reach(ModbusMasterUnit& unit) {
  if (!Modbus_On_Tcp(unit)) {
    m_transport.Open_Serial();
    return m_transport.Serial_Open();
  }
  if (unit.socket >= 0) return true;
  if (m_transport.Connect(unit)) return true;
  note_slave(unit, ModbusHeard::kNothing);
  return false;
}

bool CQuorvan_MODBUS_MASTER::write_unit(ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm,
                                        ModbusHeard* heard) {
  ModbusRequest request;
  if (!write_request(unit, j, tgm, request)) return false;
  ModbusMasterUnit copy = unit;
  copy.register_addr = request.address;
  const int tries = qv::kRelease5308 ? kWriteTries5308 : 1;
  for (int i = 0; i < tries; ++i) {
    // A failed try may have closed the connection: the next connects again.
    if (i > 0 && !reach(unit)) break;
    ModbusReply reply;
    // The copy's connection is the units' own: a try that closes it has
    // every unit let go of it.
    copy.socket = unit.socket;
    ModbusHeard said = ModbusHeard::kUnclear;
    // A write's answer tells that its slave is there; a missing one says
    // nothing of a slave that may answer every poll.
    const bool ok = m_transport.Exchange(copy, request, reply, said);
    if (said == ModbusHeard::kAnswer) note_slave(copy, said);
    if (heard != nullptr) *heard = said;
    if (ok) return true;
    // Unanswered: tried again after the slave's hold-off, apart from the
    // worker where the slave allows, instead of the worker waiting out the
    // time-out again.
    if (said != ModbusHeard::kAnswer || m_stop_request.load() == 1) break;
  }
  return false;
}

bool CQuorvan_MODBUS_MASTER::write_request(const ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm,
                                           ModbusRequest& request) {
  EibUnit value = unit.eib_unit;
  std::memcpy(value.Value, tgm.data, sizeof value.Value);
  const double v = EibUnit_Get_Value(value);

  request.unit = static_cast<uint8_t>(unit.modbus_addr);
  request.function = unit.function_code;
  request.address = static_cast<uint16_t>(unit.register_addr + unit.register_anzahl * j);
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
          log_printf_at(qv::LogPriority::kWarning,
                        "MODBUS_MASTER::Thread_OnNetvar - a 32-bit value needs function code 16: %s\n", unit.name);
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
  return true;
}

// ------------------------------------------------------------------ exchange

bool CQuorvan_MODBUS_MASTER::poll_exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply) {
  ModbusHeard heard = ModbusHeard::kUnclear;
  const bool ok = m_transport.Exchange(unit, request, reply, heard);
  note_slave(unit, heard);
  return ok;
}

std::string CQuorvan_MODBUS_MASTER::slave_name(const ModbusMasterUnit& unit) const {
  if (Modbus_On_Tcp(unit)) return unit.tcp_addr;
  return std::to_string(unit.modbus_addr & 0xFF) + " on " + m_config->m_comm_port;
}

void CQuorvan_MODBUS_MASTER::note_slave(const ModbusMasterUnit& unit, ModbusHeard heard) {
  if (heard == ModbusHeard::kUnclear) return;
  const std::string name = slave_name(unit);
  const bool up = heard == ModbusHeard::kAnswer;
  // Its lane: writes that wait for it go now, or the next waits for the
  // hold-off instead of a connect or a time-out each.
  const auto lane = m_lane_of_slave.find(name);
  if (lane != m_lane_of_slave.end()) {
    if (up) {
      Lane_Back(lane->second);
    } else {
      Lane_Away(lane->second);
    }
  }
  const auto it = m_slave_up.find(name);
  if (it != m_slave_up.end() && it->second == up) return;
  m_slave_up[name] = up;
  log_printf(up ? "MODBUS_MASTER::slave %s up\n" : "MODBUS_MASTER::slave %s lost\n", name.c_str());
}
