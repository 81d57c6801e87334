// The life of a listening UDP device daemon; see udp_device.h.
#include "devices/udp_receiver/udp_device.h"

#include "foundation/log.h"

// The receiver is given a callback that wakes this daemon's worker, and its Kept_Port is handed to
// Keep_Across_Close at construction.
CUdpDeviceDaemon::CUdpDeviceDaemon(CDaemonHost& host, int32_t origin, const char* tag, std::size_t max_size)
    : CQuorvan_DAEMOND(host, origin), m_tag(tag), m_receiver(tag, max_size, [this] { Wake_Worker(); }) {
  Keep_Across_Close(m_receiver.Kept_Port());
}

// The port is stored before open, since the worker's Thread_Init listens on m_port.
int CUdpDeviceDaemon::Listen(int port, const char* file, const char* key, const char* allowed_sender) {
  m_port = port;
  m_receiver.Allow(file, key, allowed_sender);
  return open(1, 0, m_tag.c_str());
}

int CUdpDeviceDaemon::close() {
  if (!m_name.empty()) log_printf("%s::close()\n", m_tag.c_str());
  const int result = CQuorvan_DAEMOND::close();
  return result;
}

// After the worker: it opens the socket again when it is gone.
void CUdpDeviceDaemon::Close_Own() { m_receiver.Keep(Host().Clock().MonotonicMs()); }

void CUdpDeviceDaemon::keep_listening() {
  m_receiver.KeepRunning(Host().Clock().MonotonicMs(), m_port,
                         [this](const uint8_t* data, std::size_t size) { On_Datagram(data, size); });
}

void CUdpDeviceDaemon::Thread_Init() { keep_listening(); }

// The worker's idle wait is the receiver's retry wait at the current monotonic time.
int CUdpDeviceDaemon::Idle_Wait_Ms() const { return m_receiver.Retry_Wait_Ms(Host().Clock().MonotonicMs()); }

void CUdpDeviceDaemon::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  // Once a stop is requested, keep_listening is no longer called from the cycle.
  if (m_stop_request.load() == 0) keep_listening();
}
