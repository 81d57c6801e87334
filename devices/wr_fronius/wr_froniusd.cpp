// CQuorvan_WR_FRONIUSD: the request pass of the worker; see wr_froniusd.h.
#include "devices/wr_fronius/wr_froniusd.h"

#include "devices/common/serial_bytes.h"
#include "devices/wr_fronius/fronius_frame.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "settings/settings.h"

namespace {

// The step of the 100 ms timer, so the countdowns and the inverters' intervals count milliseconds.
constexpr int kTickMs = 100;

}  // namespace

CQuorvan_WR_FRONIUSD::CQuorvan_WR_FRONIUSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_FRONIUS) {}

CQuorvan_WR_FRONIUSD::~CQuorvan_WR_FRONIUSD() { close(); }

int CQuorvan_WR_FRONIUSD::start() {
  close();
  m_config = Host().Settings().m_wr_fronius_config.Get();
  if (m_config->UseIt == 0) return 1;
  m_inverters = m_config->inverters;
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    // Zero countdowns: each used inverter is polled on the worker's first cycle.
    m_countdowns.assign(m_inverters.size(), 0);
  }
  m_cyclic.Start(m_config->zyklisch_senden);
  return open(0, 0, "WR_FRONIUSD");
}

int CQuorvan_WR_FRONIUSD::close() {
  log_printf("WR_FRONIUSD::close()\n");
  // The worker first: it uses the line and the list.
  const int result = CQuorvan_DAEMOND::close();
  // The lists are cleared after the worker has stopped, and the countdowns under the lock, since
  // the 100 ms timer walks them from another thread.
  m_serial.Close();
  m_inverters.clear();
  std::lock_guard<std::mutex> g(m_countdown_lock);
  m_countdowns.clear();
  return result;
}

void CQuorvan_WR_FRONIUSD::Thread_OnTimer_100ms() {
  // The countdowns run only while the worker runs.
  if (m_thread_running.load() != 1) return;
  CQuorvan_DAEMOND::Thread_OnTimer_100ms();
  std::lock_guard<std::mutex> g(m_countdown_lock);
  for (int32_t& c : m_countdowns)
    if (c > 0) c = c > kTickMs ? c - kTickMs : 0;
}

void CQuorvan_WR_FRONIUSD::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  m_cyclic.Tick();
}

void CQuorvan_WR_FRONIUSD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_inverters.empty()) return;
  // No open is tried during a stop; a failed open pauses the worker before the next try and ends
  // this cycle with nothing polled.
  if (!m_serial.IsOpen() && m_stop_request.load() == 0) {
    const WrFroniusConfig& c = *m_config;
    if (!m_serial.Open("CQuorvan_WR_FRONIUSD::", c.m_str_comm_port, static_cast<unsigned>(c.m_baudrate),
                       c.m_databit, c.stopbit, c.m_parity)) {
      Pause_Before_Reopen();
      return;
    }
  }
  for (std::size_t i = 0; i < m_inverters.size() && m_stop_request.load() == 0; ++i) {
    const WrFroniusEntry& inverter = m_inverters[i];
    if (inverter.UseIt == 0) continue;
    {
      std::lock_guard<std::mutex> g(m_countdown_lock);
      // The countdown is checked and rearmed under the lock, but the poll runs outside it, so the
      // timer is not held up by the read and the interval counts from the poll's start.
      if (m_countdowns[i] != 0) continue;
      m_countdowns[i] = inverter.m_intervall;
    }
    poll(inverter);
  }
}

void CQuorvan_WR_FRONIUSD::poll(const WrFroniusEntry& inverter) {
  uint8_t frame[kFroniusPollSize];
  FroniusRequest_ToBytes(inverter.m_addr, kFroniusPoll, frame);
  if (Host().Settings().m_daemon_config.LogFronius.load() != 0) log_hex_line("FRONIUS->: ", frame, sizeof frame);
  // The request is not written: the inverters' protocol was never finished.
  uint8_t reply;
  const int n = read_device_bytes(m_serial, &reply, 1, 0, m_stop_request);
  // The byte count only chooses the log line and, below, whether the line is closed.
  if (n == 1) {
    log_printf("WR_FRONIUSD::too less data read: %d\n", n);
    return;
  }
  log_printf("WR_FRONIUSD::no data read\n");
  // A line that went away never delivers again: open it anew.
  if (n < 0 && m_serial.Failed()) m_serial.Close();
}
