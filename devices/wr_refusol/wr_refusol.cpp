// CQuorvan_WR_REFUSOL: the request pass of the worker; see wr_refusol.h.
#include "devices/wr_refusol/wr_refusol.h"

#include "devices/common/device_units.h"
#include "devices/common/serial_bytes.h"
#include "devices/wr_refusol/refusol_frame.h"
#include "foundation/log.h"
#include "settings/settings.h"

namespace {

constexpr int kReplyTimeoutMs = 2000;
// One step of the 100 ms timer; the countdowns and the pause are in milliseconds.
constexpr int kTickMs = 100;

// The setting is read on every call, so tracing follows it while the daemon runs.
bool trace_on(const CDaemonHost& host) { return host.Settings().m_daemon_config.REFUSOL.load() != 0; }

// Counts down without going below zero: 250 gives 150, then 50, then 0.
int32_t count_down(int32_t v) { return v > kTickMs ? v - kTickMs : 0; }

}  // namespace

CQuorvan_WR_REFUSOL::CQuorvan_WR_REFUSOL(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_REFUSOL) {}

CQuorvan_WR_REFUSOL::~CQuorvan_WR_REFUSOL() { close(); }

int CQuorvan_WR_REFUSOL::start() {
  // The old worker and serial line are stopped before the units they use are cleared.
  close();
  m_units.clear();
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    m_countdowns.clear();
  }
  m_config = Host().Settings().m_wr_refusol_config.Get();
  // Returns without opening; the units stay empty, so a worker would only wait.
  if (m_config->m_use_it == 0) return 1;
  for (const WrRefusolUnit& u : m_config->units) m_units.push_back({u, false});
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    // Every countdown starts at 0, so each unit with an interval of 0 or more is due on the first
    // pass.
    m_countdowns.assign(m_units.size(), 0);
  }
  m_sleeptime = m_config->m_sleeptime;
  m_cyclic.Start(m_config->m_zyklisch_senden);
  m_pause = 0;
  m_next = 0;
  return open(0, 0, "WR_REFUSOL");
}

int CQuorvan_WR_REFUSOL::close() {
  const int result = CQuorvan_DAEMOND::close();
  m_serial.Close();
  return result;
}

void CQuorvan_WR_REFUSOL::Thread_OnTimer_100ms() {
  CQuorvan_DAEMOND::Thread_OnTimer_100ms();
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    for (int32_t& c : m_countdowns)
      if (c >= 0) c = count_down(c);
  }
  if (m_sleeptime.load() > 0) {
    const int32_t pause = m_pause.load();
    m_pause = count_down(pause);
    // The worker is woken only on the tick that takes the pause to 0: 150 becomes 50, and the next
    // tick, seeing 50 <= 100, wakes it.
    if (pause > 0 && pause <= kTickMs) Wake_Worker();  // the next request may go
  }
}

void CQuorvan_WR_REFUSOL::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  m_cyclic.Tick();
}

void CQuorvan_WR_REFUSOL::Thread_Cycle() {
  if (m_units.empty()) {
    Wait_For_Work(-1);  // nothing to ask until the next start
    return;
  }
  if (m_pause.load() > 0) {
    Wait_For_Work(-1);  // ended by the tick that ends the pause
    return;
  }
  // The pause starts before the request and is counted down while it runs, so a pause shorter than
  // the reply wait has already run out when the request ends.
  m_pause = m_sleeptime.load();
  const WrRefusolConfig& c = *m_config;
  // A port is opened only when one is configured and no stop is pending; when the open fails, this
  // pass ends after Pause_Before_Reopen.
  if (!m_serial.IsOpen() && c.m_comm_port[0] != '\0' && m_stop_request.load() == 0) {
    if (!m_serial.Open("CQuorvan_WR_REFUSOL::", c.m_comm_port, static_cast<unsigned>(c.m_baudrate), c.m_databit,
                       c.m_stopbit, c.m_parity)) {
      Pause_Before_Reopen();
      return;
    }
  }
  // The period's republication covers one pass: every unit's next good
  // reply goes out once.
  if (m_cyclic.Take())
    for (Unit& u : m_units) u.force = true;

  std::size_t due = m_units.size();
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    // The search resumes after the last unit asked, so an early unit that is always due cannot
    // starve later ones. With three units all due and m_next = 1, unit 1 is asked and m_next
    // becomes 2.
    for (std::size_t i = m_next; i < m_units.size(); ++i) {
      if (m_units[i].entry.interval < 0 || m_countdowns[i] > 0) continue;
      due = i;
      break;
    }
  }
  // Nothing is due from m_next to the end, so the next search starts again at unit 0.
  if (due == m_units.size()) {
    m_next = 0;
    return;
  }
  m_next = due + 1 < m_units.size() ? due + 1 : 0;
  request(m_units[due]);
  std::lock_guard<std::mutex> g(m_countdown_lock);
  // The interval is counted from the end of the request, replies and timeouts included.
  m_countdowns[due] = m_units[due].entry.interval;
}

void CQuorvan_WR_REFUSOL::request(Unit& unit) {
  // With the line closed nothing is sent, but the caller still resets the unit's countdown.
  if (!m_serial.IsOpen()) return;
  uint8_t frame[kRefusolFrameSize];
  RefusolRequest_ToBytes(unit.entry.wr_id, unit.entry.param_id, unit.entry.param_index, frame);
  if (trace_on(Host())) log_hex_line("->WR_REFUSOL: ", frame, sizeof frame);

  uint8_t reply[kRefusolFrameSize];
  // Bytes left from an earlier reply are drained with a zero timeout before the write.
  while (m_serial.WaitRead(reply, sizeof reply, 0) > 0) {
  }
  if (m_serial.Write(frame, sizeof frame) != static_cast<int>(sizeof frame)) {
    log_printf("WR_REFUSOL::write_data_serial - send error\n");
    m_serial.Close();
    return;
  }
  // A negative result closes the line for the next pass to reopen. Zero means nothing came within
  // 2 s, or a stop cut the wait short.
  const int n = read_device_bytes(m_serial, reply, sizeof reply, kReplyTimeoutMs, m_stop_request);
  if (n < 0) {
    log_printf("WR_REFUSOL::error read data, reinit serial commport\n");
    m_serial.Close();
    return;
  }
  if (n == 0) {
    if (m_stop_request.load() == 0) log_printf("WR_REFUSOL::error no data read\n");
    return;
  }
  uint32_t word = 0;
  const RefusolParse result = parse_refusol_reply(reply, static_cast<std::size_t>(n), word);
  if (result != RefusolParse::kOk) {
    log_hex_line("<-WR_REFUSOL: ", reply, static_cast<unsigned>(n));
    switch (result) {
      case RefusolParse::kTooShort: log_printf("WR_REFUSOL::frame error - reply too short: %d\n", n); break;
      case RefusolParse::kBadChecksum: log_printf("WR_REFUSOL::frame error - wrong crc\n"); break;
      case RefusolParse::kBadHeader:
        log_printf("WR_REFUSOL::frame error - data_in[0] != 0x02 || data_in[1] != to_read-2\n");
        break;
      case RefusolParse::kBadFunction: log_printf("WR_REFUSOL::frame error - data_in[3]&0xf0 != 0x50\n"); break;
      case RefusolParse::kOk: break;
    }
    return;
  }
  EibUnit& eib = unit.entry.eib_unit;
  // A changed value is sent when the unit has a group address, and so is any good reply taken
  // while force is set.
  const bool changed = Unit_Take_Value(eib, refusol_value(word, eib.Eis_Typ));
  if ((changed || unit.force) && EibUnit_Has_Address(eib)) {
    uint8_t src[3];
    Host().SenderAddress(src);
    TelegramRecord t;
    Route(EibUnit_To_Netvar(t, eib, CMD_WRITE, src));
  }
  // force is cleared only here, after a good reply; a failed request keeps it for the next one.
  unit.force = false;
  if (trace_on(Host())) log_hex_line("<-WR_REFUSOL: ", reply, static_cast<unsigned>(n));
}
