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

CQuorvan_HELIO::CQuorvan_HELIO(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_HELIO) {}

CQuorvan_HELIO::~CQuorvan_HELIO() { close(); }

int CQuorvan_HELIO::start() {
  close();
  m_next = 0;
  m_ticks = 0;
  m_state = kIdle;
  m_retry = 0;
  m_config = Host().Settings().m_helio_config.Get();
  if (m_config->m_use_it == 0) return 0;
  m_units = m_config->units;
  return open(1, 0, "HELIO");
}

int CQuorvan_HELIO::close() {
  log_printf("HELIO::close()\n");
  // The worker logs out as it ends; a worker that never ran leaves the port
  // closed. Nothing is sent from here while it may be mid-exchange.
  CQuorvan_DAEMOND::close();
  if (m_thread_running.load() == 0) m_serial.Close();
  m_next = 0;
  m_ticks = 0;
  return 1;
}

void CQuorvan_HELIO::Thread_Exit() {
  logout();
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
    const int n = read_device_bytes(m_serial, frame + got, static_cast<int>(kHelioHeaderSize) - got, 0, m_stop_request);
    if (n < 0 || m_stop_request.load() != 0) break;
    got += n;
  }
  // Stopping: the answer no longer matters, and the worker logs out next.
  if (m_stop_request.load() != 0) return false;
  if (got < static_cast<int>(kHelioHeaderSize)) {
    log_printf("HELIO::error read header: %d\n", got);
    m_serial.Close();
    return false;
  }
  const int rest = frame[kHelioHeaderSize - 1] + 1;
  int more = 0;
  for (int i = 0; i < kHeaderReads && more < rest; ++i) {
    const int n = read_device_bytes(m_serial, frame + kHelioHeaderSize + more, rest - more, 0, m_stop_request);
    if (n < 0 || m_stop_request.load() != 0) break;
    more += n;
  }
  if (m_stop_request.load() != 0) return false;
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

void CQuorvan_HELIO::step() {
  switch (m_state) {
    case kIdle:
      m_retry = 0;
      if (!m_units.empty()) m_state = kOpen;
      break;
    case kOpen: {
      if (!m_serial.IsOpen()) {
        const HelioConfig& c = *m_config;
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
      m_state = send_command("~LIN;") && receive(text) ? kPoll : kIdle;
      break;
    }
    case kPoll:
      if (m_ticks.load() >= m_config->m_intervall) {
        poll_next();
        m_ticks = 0;
      }
      if (!m_serial.IsOpen()) m_state = kIdle;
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

void CQuorvan_HELIO::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.cmd != CMD_WRITE || !m_serial.IsOpen()) return;
  for (HelioUnit& unit : m_units) {
    if (unit.typ_rw != kWriteUnit || !EibUnit_Match(unit.eib_unit, tgm.dst_addr)) continue;
    std::memcpy(unit.eib_unit.Value, tgm.data, sizeof unit.eib_unit.Value);
    char command[kHelioMaxText + 1];
    const int n = std::snprintf(command, sizeof command, "~%s,NR=%d,VALUE=%.2f;", unit.cmd, unit.id,
                                EibUnit_Get_Value(unit.eib_unit));
    if (n < 0 || n >= static_cast<int>(sizeof command)) continue;
    std::string text;
    if (send_command(command) && receive(text)) {
      EibUnit_Set_Value(unit.eib_unit, helio_reply_value(text));
      publish(unit.eib_unit, CMD_RESPONSE);
    }
  }
}
