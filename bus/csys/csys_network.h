// The network part of the CODESYS daemon: the receiving socket on
// `PortCodeSys` with its reader thread, the sending socket that reaches the
// controllers on `PortCodeSys` + 1, the datagram counter and the
// acknowledgements.
//
// Only the controllers configured as peers are heard: a telegram counts
// when it comes from the peer that owns its main group, an acknowledgement
// when it comes from the peer the worker has just addressed. Everything
// else is logged (once a minute at most) and dropped.
//
// Threads: the daemon's worker opens, sends and waits for acknowledgements;
// the reader receives; close joins the reader before the sockets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "bus/csys/csys_peers.h"
#include "foundation/clock.h"
#include "foundation/drop_log.h"
#include "foundation/kept_udp_port.h"
#include "foundation/reader_restart.h"
#include "foundation/reader_thread.h"
#include "foundation/telegram.h"
#include "foundation/wake_event.h"
#include "settings/bus_files.h"

// Kinds of dropped datagrams, each logged once a minute at most.
inline constexpr int kCsysDropKinds = 3;

class CSYS_NETWORK {
 public:
  // Gets every telegram a peer sent for its main group, `from` FROM_CSYSD;
  // runs on the reader thread, so it must only route.
  using TelegramHandler = std::function<void(const TelegramRecord&)>;

  CSYS_NETWORK() = default;
  ~CSYS_NETWORK();
  CSYS_NETWORK(const CSYS_NETWORK&) = delete;
  CSYS_NETWORK& operator=(const CSYS_NETWORK&) = delete;

  // Set before the first open.
  void set_handler(TelegramHandler handler) { m_handler = std::move(handler); }
  // `LogCsysd`: traces every datagram in both directions while not 0.
  void set_trace_switch(const std::atomic<int32_t>* flag) { m_trace = flag; }
  // The owner's monotonic clock in ms, for how long a port was not
  // listened to (set before the first open; the system's by default).
  void set_monotonic_ms(std::function<int64_t()> now_ms) { m_now_ms = std::move(now_ms); }

  // Closes what is open, takes the ports and peers of `config`, opens both
  // sockets (the receiving one kept by close_keeping when it is for the
  // same port) and starts the reader. False (logged) when a socket could
  // not be set up, the port bound included: the link then stays closed and
  // the owner opens it again later.
  bool socket_open(const CsysdConfig& config);
  // Closes both sockets, and a receiving socket kept before, and joins the
  // reader (the program's stop).
  void wait_thread_leave();
  // The owner's close: the same, but the receiving socket is handed back
  // to its kept port (Kept_Port): unless the daemon's close is for good, it
  // stays bound and keeps what the controllers send for the next open's
  // reader.
  void close_keeping();
  qv::KeptSocket& Kept_Port() { return m_kept_read.Kept(); }
  // Both sockets set up and the reader still listening.
  bool is_open() const { return m_opened.load() != 0; }

  // The peers of the last open (all 16, configured or not).
  const std::vector<CsysPeer>& Peers() const { return m_peers; }

  // One datagram with the telegram to peer n, counter raised first. False
  // when the link is closed, the peer's address is not usable or the send
  // failed (each logged but the first).
  bool PutData(int n, const TelegramRecord& t);

  // The acknowledgement wait: from ExpectAck(n) until ExpectAck(-1), an
  // acknowledgement of peer n raises the count; any other is dropped.
  // ExpectAck also takes the count as seen.
  void ExpectAck(int peer);
  // An acknowledgement came since the last ExpectAck.
  bool AckSeen() const;
  // Waits for it up to ms on `clock`, and ends as soon as it comes; true
  // when it came.
  bool WaitAck(const CClock& clock, int ms);
  void ResetAckCounters();

 private:
  void thread_sock_reader();
  void take_datagram(const uint8_t* data, const qv::UdpDatagram& got);
  // Joins the reader and closes the sockets, the receiving one kept with
  // `keep` unless its reader failed; m_lock held.
  void leave_locked(bool keep);
  // Closes the sockets; m_lock held, reader joined.
  void close_sockets_locked(bool keep = false);
  bool trace_on() const { return m_trace != nullptr && m_trace->load() != 0; }

  TelegramHandler m_handler;
  const std::atomic<int32_t>* m_trace = nullptr;
  std::function<int64_t()> m_now_ms = get_mono_ms;
  qv::KeptUdpPort m_kept_read{"CSYS_NETWORK", qv::kBusyPortReceiveBuffer};

  // Orders open, close and send; the reader never takes it.
  std::mutex m_lock;
  int m_read_port = 0;
  int m_write_port = 0;
  int m_sock_read = -1;   // closed only after the reader is joined
  int m_sock_write = -1;  // guarded by m_lock
  std::atomic<uint8_t> m_opened{0};
  uint16_t m_counter = 0;  // guarded by m_lock
  // Written by socket_open while the reader is stopped; read by the reader
  // and the worker.
  std::vector<CsysPeer> m_peers;

  // The acknowledgement wait, shared by the worker and the reader.
  mutable std::mutex m_ack_lock;
  int m_ack_peer = -1;        // guarded by m_ack_lock
  int Csys_Ack_Count = 0;     // guarded by m_ack_lock
  int Csys_Ack_Seen = 0;      // guarded by m_ack_lock
  qv::WakeEvent m_ack_wake;   // given by the reader for every counted one

  // A drop line of one kind, once a minute at most.
  qv::DropLog m_drops{kCsysDropKinds};
  // The reader's receive errors: the worker's reopen after one is said
  // once a minute.
  qv::ReaderRestart m_restart;

  // Declared last, so it is stopped before anything it reads goes.
  qv::ReaderThread m_reader;
  qv::WakeEvent m_wake;  // ends the reader's wait for a close
};
