// CQuorvan_PLC_BUS: the line, the commands, the state replies and the
// timed fade stops; see plc_bus.h.
#include "bus/plc_bus/plc_bus.h"

#include <cstdio>

#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "settings/eib_unit.h"
#include "settings/settings.h"

namespace {

bool trace(const CDaemonHost& host) { return host.Settings().m_daemon_config.PlcBus.load() != 0; }

// The interface always runs at 9600 baud, 8 data bits, no parity, 1 stop
// bit, whatever the file says.
constexpr unsigned kBaud9600 = 6;
constexpr int kDataBits8 = 1;
constexpr int kNoParity = 0;
constexpr int kOneStopBit = 0;

}  // namespace

CQuorvan_PLC_BUS::CQuorvan_PLC_BUS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_PLC_BUS) {
  Use_Send_Stage({"the PLC-BUS actuators", "the PLC-BUS interface"});
}

CQuorvan_PLC_BUS::~CQuorvan_PLC_BUS() { close(); }

int CQuorvan_PLC_BUS::start() {
  close();
  std::atomic_store(&m_config, Host().Settings().m_plc_bus_config.Get());
  if (m_config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 0;
  }
  m_stop = 0;
  {
    std::lock_guard<std::mutex> lock(m_units_lock);
    m_units = m_config->units;
    for (PlcBusUnit& u : m_units) u.state = 0;
    m_fade_due.clear();
  }
  return open(1, 1, "PLC_BUS");
}

int CQuorvan_PLC_BUS::close() {
  // The base first: at the program's stop its worker still sends the
  // writes that wait, on the line.
  const int result = CQuorvan_DAEMOND::close();
  m_stop = 1;
  m_serial.Close();
  // The reader leaves within one read step once the line is closed.
  m_reader.Stop();
  return result;
}

bool CQuorvan_PLC_BUS::stopping() const { return m_stop.load() != 0 || Stop_Asked(); }

bool CQuorvan_PLC_BUS::Send_Command(const PlcBusCommand& command) {
  if (!m_serial.IsOpen() || m_stop.load() != 0) return false;
  uint8_t frame[kPlcBusFrameSize];
  plc_bus_frame_to_bytes(command, m_config->m_typ == 1, frame);
  bool written;
  {
    std::lock_guard<std::mutex> lock(m_frame_lock);
    if (trace(Host())) log_hex_line("->PLC_BUS: ", frame, sizeof frame);
    written = m_serial.Write(frame, sizeof frame) == static_cast<int>(sizeof frame);
    if (!written) m_serial.Close();
  }
  // The interface needs its pause between frames.
  if (written) Pause_After_Send(m_config->m_sleeptime);
  return written;
}

bool CQuorvan_PLC_BUS::Send_Command(const PlcBusUnit& unit, uint8_t command, uint8_t data1, uint8_t data2, bool ack) {
  PlcBusCommand c;
  c.user = static_cast<uint8_t>(unit.user_code);
  c.home_unit = plc_bus_home_unit(unit.room_code, unit.unit_code);
  c.command = command;
  c.data1 = data1;
  c.data2 = data2;
  c.ack = ack;
  return Send_Command(c);
}

bool CQuorvan_PLC_BUS::For_Line(const TelegramRecord& tgm) const {
  if (tgm.cmd != CMD_WRITE && tgm.cmd != CMD_READ) return false;
  const std::shared_ptr<const PlcBusConfig> config = std::atomic_load(&m_config);
  // Without a port nothing is ever sent: nothing waits for it either.
  if (config->m_comm_port[0] == '\0') return false;
  for (const PlcBusUnit& u : config->units) {
    if (!EibUnit_Match(u.eib_unit, tgm.dst_addr)) continue;
    PlcBusWrite w;
    if (tgm.cmd == CMD_READ || plc_bus_map_write(u.cmd, u.typ_actor, u.value, tgm.data[0], w)) return true;
  }
  return false;
}

bool CQuorvan_PLC_BUS::Line_Up() const { return m_serial.IsOpen() && !m_serial.Failed() && m_stop.load() == 0; }

LineSend CQuorvan_PLC_BUS::Line_Send(const TelegramRecord& tgm) {
  if (!Line_Up()) return LineSend::kNoLink;
  // No unit takes it: kept across a re-initialisation that took its unit away.
  bool taken = false;
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    const PlcBusUnit& unit = m_units[i];
    if (!EibUnit_Match(unit.eib_unit, tgm.dst_addr)) continue;
    // A read asks for the state, without acknowledgement. A line that went
    // away under the frame: the telegram waits for it, whole.
    if (tgm.cmd == CMD_READ) {
      taken = true;
      if (!Send_Command(unit, kPlcBusStateRequest, 0, 0, false)) return LineSend::kNoLink;
      continue;
    }
    PlcBusWrite w;
    if (!plc_bus_map_write(unit.cmd, unit.typ_actor, unit.value, tgm.data[0], w)) continue;
    taken = true;
    if (!Send_Command(unit, w.command, w.data1, w.data2, true)) return LineSend::kNoLink;
    if (w.fade_countdown >= 0) {
      std::lock_guard<std::mutex> lock(m_units_lock);
      m_units[i].state = w.fade_countdown;
    }
  }
  return taken ? LineSend::kSent : LineSend::kNoTarget;
}

void CQuorvan_PLC_BUS::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t) {
  if (typ != netmsg::PlcBus_Cmd) return;
  PlcBusCommand c;
  if (len <= 0 || !parse_plc_bus_cmd_message(data, static_cast<std::size_t>(len), c)) return;
  Send_Command(c);
}

void CQuorvan_PLC_BUS::Thread_OnTimer_1s() {
  std::lock_guard<std::mutex> lock(m_units_lock);
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    if (m_units[i].state > 0 && --m_units[i].state == 0) m_fade_due.push_back(i);
  }
}

void CQuorvan_PLC_BUS::Send_Due_Fade_Stops() {
  std::vector<std::size_t> due;
  {
    std::lock_guard<std::mutex> lock(m_units_lock);
    due.swap(m_fade_due);
  }
  for (std::size_t i : due) Send_Command(m_units[i], kPlcBusFadeStop, 0, 0, true);
}

void CQuorvan_PLC_BUS::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  Send_Due_Fade_Stops();
  // A line that went away under a read stays failed: close it to reopen.
  if (m_serial.IsOpen() && m_serial.Failed()) m_serial.Close();
  if (m_serial.IsOpen() || m_config->m_comm_port[0] == '\0' || stopping()) return;
  Open_Port();
}

void CQuorvan_PLC_BUS::Open_Port() {
  // The reader of the last opening must not read the new line.
  m_reader.Stop();
  if (m_serial.Open("CQuorvan_PLC_BUS::", m_config->m_comm_port, kBaud9600, kDataBits8, kOneStopBit, kNoParity) !=
      1) {
    Pause_Before_Reopen();
    return;
  }
  for (const PlcBusUnit& unit : m_units) {
    if (stopping()) return;
    Send_Command(unit, kPlcBusStateRequest, 0, 0, false);
    Read_Frame();
    Read_Frame();
  }
  if (!stopping()) m_reader.Start("PLC_BUS::thread_serial_read", [this] { thread_serial_read(); });
}

void CQuorvan_PLC_BUS::thread_serial_read() {
  log_printf("PLC_BUS::thread_serial_read - enter\n");
  while (m_serial.IsOpen() && m_stop.load() == 0 && !m_reader.Stopping()) Read_Frame();
  log_printf("PLC_BUS::thread_serial_read - leave\n");
}

void CQuorvan_PLC_BUS::Flush() {
  uint8_t b;
  for (int i = 0; i < kFlushMaxBytes && m_serial.Read(&b, 1, 0) == 1; ++i) {
  }
}

void CQuorvan_PLC_BUS::Read_Frame() {
  if (!m_serial.IsOpen() || m_stop.load() != 0) return;
  uint8_t frame[2 + 16];
  const int first = m_serial.Read(frame, 1, kFirstByteWaitMs);
  if (first < 0 || m_serial.Failed()) {
    m_serial.Close();
    return;
  }
  if (first == 0) return;
  if (frame[0] != kPlcBusStart) {
    log_printf("PLC_BUS::error startbyte %02X != 0x02\n", frame[0]);
    Flush();
    return;
  }
  // The port's own time-out for the rest (80 ms a byte).
  int n = m_serial.Read(frame + 1, 1, 0);
  if (n != 1) {
    log_printf("PLC_BUS::error ro_read=%d, read=%d\n", 1, n > 0 ? n : 0);
    Flush();
    return;
  }
  const int rest = static_cast<int>(plc_bus_frame_size(frame[1])) - 2;
  n = m_serial.Read(frame + 2, rest, 0);
  if (n != rest) {
    log_printf("PLC_BUS::error ro_read=%d, read=%d\n", rest, n > 0 ? n : 0);
    Flush();
    return;
  }
  const std::size_t size = static_cast<std::size_t>(rest) + 2;
  if (trace(Host())) log_hex_line("<-PLC_BUS: ", frame, static_cast<unsigned>(size));
  PlcBusReply reply;
  if (parse_plc_bus_frame(frame, size, reply) != PlcBusParse::kOk) {
    log_printf("PLC_BUS::error frame of %d bytes carries no command\n", static_cast<int>(size));
    return;
  }
  On_Reply(reply);
}

void CQuorvan_PLC_BUS::On_Reply(const PlcBusReply& reply) {
  if (reply.command != kPlcBusStateOn && reply.command != kPlcBusStateOff) return;
  const double level = reply.command == kPlcBusStateOn ? reply.data1 : 0;
  // Release 5.308 published the states as writes.
  const uint8_t cmd = qv::kRelease5308 ? CMD_WRITE : CMD_RESPONSE;
  uint8_t src[3];
  Host().SenderAddress(src);
  std::vector<TelegramRecord> out;
  {
    std::lock_guard<std::mutex> lock(m_units_lock);
    for (PlcBusUnit& unit : m_units) {
      if (unit.user_code != reply.user || unit.room_code != (reply.home_unit >> 4) ||
          unit.unit_code != (reply.home_unit & 0x0F))
        continue;
      EibUnit_Set_Value(unit.eib_unit, level);
      TelegramRecord t;
      out.push_back(EibUnit_To_Netvar(t, unit.eib_unit, cmd, src));
    }
  }
  for (const TelegramRecord& t : out) Route(t);
}
