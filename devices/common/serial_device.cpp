// The loop of a serial device daemon; see serial_device.h.
#include "devices/common/serial_device.h"

CSerialDeviceDaemon::CSerialDeviceDaemon(CDaemonHost& host, int32_t origin, Reopen reopen)
    : CQuorvan_DAEMOND(host, origin), m_reopen(reopen) {}

int CSerialDeviceDaemon::close() {
  const int result = CQuorvan_DAEMOND::close();  // the worker first: it reads the line
  m_serial.Close();
  return result;
}

void CSerialDeviceDaemon::Thread_OnTimer_60s() {
  // A refresh is marked only while the worker runs; the next kData reading takes it.
  if (m_thread_running.load() == 1) m_refresh = 1;
}

void CSerialDeviceDaemon::Thread_Cycle() {
  // With kAfterPause the pause comes before every open attempt, and a true result from it ends the
  // pass; with kAtOnce only a stop request prevents the attempt, and the pause follows a failed
  // open.
  if (!m_serial.IsOpen()) {
    const bool after_pause = m_reopen == Reopen::kAfterPause;
    if (after_pause ? Pause_Before_Reopen() : m_stop_request.load() != 0) return;
    if (!Open_Line()) {
      if (!after_pause) Pause_Before_Reopen();
      return;
    }
  }
  switch (Read_Reading()) {
    // Closing the line makes the next pass take the reopen path.
    case Reading::kFailed: m_serial.Close(); return;
    case Reading::kSilent: return;
    case Reading::kIdle: Wait_For_Work(-1); return;
    // The exchange clears the flag, so only one reading is published in full per request.
    case Reading::kData: Publish(m_refresh.exchange(0) != 0); return;
  }
}
