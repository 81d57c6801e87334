// CQuorvan_HELIO: the log-in and poll state machine and the value writes;
// see helio.h.
#include "devices/helio/helio.h"

#include <cstdio>
#include <cstring>

#include "devices/common/serial_bytes.h"
#include "devices/helio/helio_frame.h"
#include "foundation/log.h"
#include "settings/settings.h"

namespace {

constexpr int kHeaderReads = 10;
constexpr int kOpenWaitPasses = 500;
constexpr int kReadUnit = 0;
constexpr int kWriteUnit = 1;

enum State { kIdle = 0, kOpen = 1, kWaitOpen = 2, kLogin = 3, kPoll = 4 };

bool log_helio(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogHelio.load() != 0; }
bool log_helio_hex(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogHelioHex.load() != 0; }

}  // namespace

CQuorvan_HELIO::CQuorvan_HELIO(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_HELIO) {
  Use_Send_Stage({"the heat pump", "the heat pump link"});
}

CQuorvan_HELIO::~CQuorvan_HELIO() { close(); }

int CQuorvan_HELIO::start() {
  close();
  m_next = 0;
  m_ticks = 0;
  m_state = kIdle;
  m_retry = 0;
  const std::shared_ptr<const HelioConfig> config = Host().Settings().m_helio_config.Get();
  std::atomic_store(&m_config, config);
  if (config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 0;
  }
  m_units = config->units;
  return open(1, 0, "HELIO");
}

int CQuorvan_HELIO::close() {
  log_printf("HELIO::close()\n");
  // The worker logs out as it ends; a worker that never ran leaves the port
  // closed. Nothing is sent from here while it may be mid-exchange. At the
  // program's stop the worker first sends what waits for the controller;
  // a re-initialisation's close cuts the exchange in hand short.
  const int result = CQuorvan_DAEMOND::close();
  if (m_thread_running.load() == 0) m_serial.Close();
  m_next = 0;
  m_ticks = 0;
  return result;
}

void CQuorvan_HELIO::Thread_Exit() {
  logout();
  m_logged_in = false;
  m_serial.Close();
}

void CQuorvan_HELIO::Thread_OnTimer_100ms() {
  CQuorvan_DAEMOND::Thread_OnTimer_100ms();
  m_ticks.fetch_add(1);
}

void CQuorvan_HELIO::logout() {
  if (m_serial.IsOpen()) send_command("~LOUT");
}

bool CQuorvan_HELIO::send_command(const char* text) {
  if (!m_serial.IsOpen()) return false;
  uint8_t frame[kHelioMaxFrame];
  const std::size_t size = HelioFrame_ToBytes(text, frame);
  if (log_helio(Host())) log_printf("%s\n", helio_trace_line("->HELIO: ", frame, size, log_helio_hex(Host())).c_str());
  return m_serial.Write(frame, static_cast<int>(size)) == static_cast<int>(size);
}

bool CQuorvan_HELIO::receive(std::string& text) {
  uint8_t frame[kHelioMaxFrame];
  int got = 0;
  for (int i = 0; i < kHeaderReads && got < static_cast<int>(kHelioHeaderSize); ++i) {
    const int n =
        read_device_bytes(m_serial, frame + got, static_cast<int>(kHelioHeaderSize) - got, 0, Cut_Short_Flag());
    if (n < 0 || Cut_Short()) break;
    got += n;
  }
  // Closed for a re-initialisation: the answer no longer matters, and the
  // worker logs out next.
  if (Cut_Short()) return false;
  if (got < static_cast<int>(kHelioHeaderSize)) {
    log_printf("HELIO::error read header: %d\n", got);
    m_serial.Close();
    return false;
  }
  const int rest = frame[kHelioHeaderSize - 1] + 1;
  int more = 0;
  for (int i = 0; i < kHeaderReads && more < rest; ++i) {
    const int n = read_device_bytes(m_serial, frame + kHelioHeaderSize + more, rest - more, 0, Cut_Short_Flag());
    if (n < 0 || Cut_Short()) break;
    more += n;
  }
  if (Cut_Short()) return false;
  if (more < rest) {
    log_printf("HELIO::error read data: %d\n", rest);
    m_serial.Close();
    return false;
  }
  const std::size_t size = kHelioHeaderSize + static_cast<std::size_t>(rest);
  if (log_helio(Host())) log_printf("%s\n", helio_trace_line("<-HELIO: ", frame, size, log_helio_hex(Host())).c_str());
  HelioReply reply;
  switch (parse_helio_frame(frame, size, reply)) {
    case HelioParse::kOk: text.assign(reply.text); return true;
    case HelioParse::kBadChecksum: log_printf("HELIO::error crc\n"); break;
    case HelioParse::kTooShort:
    case HelioParse::kError: break;
  }
  m_serial.Close();
  return false;
}

void CQuorvan_HELIO::publish(const EibUnit& unit, uint8_t cmd) {
  if (!EibUnit_Has_Address(unit)) return;
  uint8_t src[3];
  Host().SenderAddress(src);
  TelegramRecord t;
  Route(EibUnit_To_Netvar(t, unit, cmd, src));
}

void CQuorvan_HELIO::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  step();
}

void CQuorvan_HELIO::lost() {
  m_logged_in = false;
  m_state = kIdle;
}

void CQuorvan_HELIO::step() {
  switch (m_state) {
    case kIdle:
      m_logged_in = false;
      m_retry = 0;
      if (!m_units.empty()) m_state = kOpen;
      break;
    case kOpen: {
      if (!m_serial.IsOpen()) {
        const std::shared_ptr<const HelioConfig> config = std::atomic_load(&m_config);
        const HelioConfig& c = *config;
        m_serial.Open("CQuorvan_HELIO::", c.m_comm_port, static_cast<unsigned>(c.m_baudrate), c.m_databit,
                      c.m_stopbit, c.m_parity);
      }
      m_retry = 0;
      m_state = kWaitOpen;
      break;
    }
    case kWaitOpen:
      if (m_serial.IsOpen()) {
        m_state = kLogin;
      } else if (++m_retry > kOpenWaitPasses) {
        m_state = kIdle;
      }
      break;
    case kLogin: {
      std::string text;
      if (send_command("~LIN;") && receive(text)) {
        m_state = kPoll;
        m_logged_in = true;
        // What waited for the controller goes now.
        Wake_Worker();
      } else {
        lost();
      }
      break;
    }
    case kPoll:
      if (m_ticks.load() >= std::atomic_load(&m_config)->m_intervall) {
        poll_next();
        m_ticks = 0;
      }
      if (!m_serial.IsOpen()) lost();
      break;
    default: m_state = kIdle; break;
  }
}

void CQuorvan_HELIO::poll_next() {
  std::size_t i = m_next;
  while (i < m_units.size() && m_units[i].typ_rw != kReadUnit) ++i;
  if (i >= m_units.size()) {
    m_next = 0;
    return;
  }
  HelioUnit& unit = m_units[i];
  char command[kHelioMaxText + 1];
  std::snprintf(command, sizeof command, "~%s,NR=%d;", unit.cmd, unit.id);
  std::string text;
  if (send_command(command) && receive(text)) {
    EibUnit_Set_Value(unit.eib_unit, helio_reply_value(text));
    publish(unit.eib_unit, CMD_WRITE);  // changed or not
  }
  if (++m_next >= m_units.size()) m_next = 0;
}

namespace {

// The writable unit a write is for.
bool writes_to(const HelioUnit& unit, const TelegramRecord& tgm) {
  return unit.typ_rw == kWriteUnit && EibUnit_Match(unit.eib_unit, tgm.dst_addr);
}

}  // namespace

bool CQuorvan_HELIO::For_Line(const TelegramRecord& tgm) const {
  if (tgm.cmd != CMD_WRITE) return false;
  const std::shared_ptr<const HelioConfig> config = std::atomic_load(&m_config);
  for (const HelioUnit& unit : config->units)
    if (writes_to(unit, tgm)) return true;
  return false;
}

bool CQuorvan_HELIO::Line_Up() const { return m_logged_in.load() && m_serial.IsOpen(); }

LineSend CQuorvan_HELIO::Line_Send(const TelegramRecord& tgm) {
  if (!Line_Up()) return LineSend::kNoLink;
  // No unit takes it: kept across a re-initialisation that took its unit away.
  bool taken = false;
  for (HelioUnit& unit : m_units) {
    if (!writes_to(unit, tgm)) continue;
    taken = true;
    std::memcpy(unit.eib_unit.Value, tgm.data, sizeof unit.eib_unit.Value);
    char command[kHelioMaxText + 1];
    const int n = std::snprintf(command, sizeof command, "~%s,NR=%d,VALUE=%.2f;", unit.cmd, unit.id,
                                EibUnit_Get_Value(unit.eib_unit));
    if (n < 0 || n >= static_cast<int>(sizeof command)) continue;
    std::string text;
    if (send_command(command) && receive(text)) {
      EibUnit_Set_Value(unit.eib_unit, helio_reply_value(text));
      publish(unit.eib_unit, CMD_RESPONSE);
      continue;
    }
    // The reply failed (said by receive) and closed the port: the log-in
    // starts over, and the write is not tried again. One that a
    // re-initialisation's close cut short the base keeps for the next
    // log-in (a setpoint sent twice does no harm).
    if (!m_serial.IsOpen()) lost();
    return LineSend::kFailed;
  }
  return taken ? LineSend::kSent : LineSend::kNoTarget;
}
