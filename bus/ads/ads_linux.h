// The ADS client: one AMS/TCP connection to port 48898 of the PLC. After
// every connect it reads each variable once and subscribes to change
// notifications for those that flow to the bus; it writes variables when
// the bus changes them, and checks the connection with a ReadState every
// 4 s: a ReadState that cannot be sent, or that the PLC has not answered by
// the next one, closes the connection, and the next cycle connects and
// subscribes anew. A reader thread of its own takes every response and
// notification, whole packets only.
//
// Threads: the daemon's worker (Thread_Init, Cycle, OnNetvar, WriteVar,
// Thread_Exit), the tick thread (OnTimer_1s), the reader, and the thread
// that closes the daemon (ADS_PortClose, Dispose).
//
// The connection is shared: whoever sends or receives holds it, so its
// descriptor is closed exactly once, by the last holder, after the one who
// closes the connection has shut it down and let go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/ads/ads_variables.h"
#include "bus/ads/ams_frames.h"
#include "foundation/critical_section.h"
#include "foundation/reader_thread.h"
#include "foundation/wake_event.h"

class CADS_Linux : public CADS {
 public:
  static constexpr int kResponseWaitMs = 1000;
  static constexpr int kConnectTimeoutMs = 5000;
  // A packet that has begun must be complete within this time.
  static constexpr int kPacketTimeoutMs = 5000;

  // `plc_port`: the PLC's TCP port, 48898 but in tests.
  CADS_Linux(CDaemonHost& host, const AdsConfig& config, std::vector<AdsVariable> variables,
             int plc_port = kAmsTcpPort);
  ~CADS_Linux() override;

  void Cycle() override;
  void OnTimer_1s() override;
  void Thread_Init() override;
  void Thread_Exit() override;
  void Reset() override;
  void ADS_PortClose() override;
  int WriteVar(const AdsVariable& var, const AmsAddr& target, uint32_t group, uint32_t offset, uint32_t length,
               const uint8_t* value) override;
  // The daemon lets go of the client: the port is closed and stays closed,
  // whatever a worker that has not ended yet still asks of it.
  void Dispose();

  // Requests; -1 without a connection or when the send failed.
  int ADS_SyncReadReq(const AdsVariable& var);
  int ADS_SyncWriteReq(const AdsVariable& var, uint32_t group, uint32_t offset, uint32_t length,
                       const uint8_t* value);
  int ADS_AddDeviceNotificationRequest(const AdsVariable& var);
  int ADS_ReadState();
  // Connects; the socket (above 0), or -1.
  int ADS_Connect();
  // Deletes the subscriptions the connection still carries, forgets the
  // pending reads and closes the connection.
  void socket_close();

  // For the daemon's state and for tests.
  bool Connected() const;
  std::size_t PendingReads() const;
  std::size_t Notifications() const;
  bool ReaderRunning() const { return m_reader.Running(); }

 private:
  struct Connection;
  struct NotificationRecord {
    uint32_t invoke_id;
    uint32_t handle;  // 0 until the PLC answered
    const AdsVariable* var;
  };
  struct PendingRead {
    uint32_t group;
    uint32_t offset;
    uint32_t length;
    const AdsVariable* var;
    uint32_t invoke_id;
  };

  std::shared_ptr<Connection> connection() const;
  // Closes `which` if it is still the connection (a reader that saw its
  // connection fail must not close the next one).
  void socket_close(const std::shared_ptr<Connection>& which);
  // Sends one request on `c` with the invoke id; the bytes sent, or -1.
  int send_packet(Connection& c, uint16_t command, uint32_t invoke, const uint8_t* data, std::size_t n);
  int socket_write(Connection& c, const uint8_t* packet, std::size_t size);

  void thread_read();
  // One whole packet into `packet`; its size, 0 for a connection closed
  // between packets, -1 for anything else.
  int ADS_ReadBytes(Connection& c, uint8_t (&packet)[kAdsPacketSize], AmsHeader& header);
  // Reads exactly n bytes; the count got (n when whole), -1 on an error or
  // a close request.
  int receive_exact(Connection& c, uint8_t* out, std::size_t n, bool packet_begun);
  void handle_packet(const AmsHeader& header, const uint8_t* data, std::size_t size);
  void On_ADS_ReadReq(const AmsHeader& header, const uint8_t* data, std::size_t size);
  void ADS_AddNotificationResponse(const AmsHeader& header, const uint8_t* data, std::size_t size);
  void On_ADS_DeviceNotification(const uint8_t* data, std::size_t size);
  int ADS_DeleteDeviceNotification(Connection& c, const NotificationRecord& rec);

  // Waits up to ms on the host's clock for the flag; false on a close, when
  // the connection went, and after logging the time-out with `what`.
  bool wait_flag(const std::atomic<uint8_t>& flag, int ms, const char* what);
  // Reader: sets a reply's flag and wakes the worker's wait for it.
  void reply_came(std::atomic<uint8_t>& flag);
  // Waits ms, ending early on a close.
  void wait_ms(int ms);
  // Sets the close flag and wakes whoever waits.
  void begin_close();
  bool closing() const { return m_closing.load() || m_disposed.load(); }
  // Reader: waits up to ms for a connection other than `old`.
  void wait_for_connection(const std::shared_ptr<Connection>& old, int ms);

  AdsConfig m_config;  // without the variables, which the base keeps
  const int m_plc_port;

  std::atomic<uint8_t> m_read_response{0};
  std::atomic<uint8_t> m_write_response{0};
  std::atomic<uint8_t> m_add_response{0};
  std::atomic<uint8_t> m_state_response{0};
  std::atomic<uint8_t> m_state_pending{0};
  std::atomic<uint32_t> m_invoke_id{0};
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_disposed{false};
  std::atomic<uint16_t> m_source_port{0};
  std::atomic<int> m_seconds_since_state{0};

  mutable std::mutex m_conn_lock;
  std::shared_ptr<Connection> m_conn;  // guarded by m_conn_lock
  // One packet at a time on the stream.
  std::mutex m_send_lock;

  // The ADS client's list lock: the notifications and the pending reads.
  mutable CCriticalSection m_list_lock;
  std::vector<NotificationRecord> m_notifications;
  std::vector<PendingRead> m_pending_reads;

  // End the worker's waits on a close, its wait for a reply on the reply,
  // a close or the connection's end, and the reader's wait for a
  // connection on a connect, a close or its stop.
  qv::WakeEvent m_close_wake;
  qv::WakeEvent m_reply_wake;
  qv::WakeEvent m_connection_wake;

  // Declared last, so it is stopped before anything it reads goes.
  qv::ReaderThread m_reader;
};
