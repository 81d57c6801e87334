// One KNXnet/IP tunnelling connection of the KNX daemon: a UDP socket, its
// reader thread and the connection state machine (connect, heartbeat with
// connection-state requests, disconnect and back-off). The daemon steps the
// state machine once a second, sends telegrams through it and gets every
// received bus telegram and every change of the link through its owner
// interface. Every log line starts with "KnxNetIp(<host>)::".
//
// Only datagrams from the server this interface talks to, and for its own
// channel, are taken; everything else is dropped, with one log line per kind
// per minute. The link says in one log line when it comes up, when it is
// lost and when it is closed; a server that does not answer (or refuses)
// is said once per outage, and its answer once when it comes.
//
// A server restarted under the connection forgets it without a word, and
// sends nothing until the heartbeat finds that out: a loss found so (or by
// a send never acknowledged) tells the owner how long the server had shown
// nothing of the connection, and the connection made after any loss tells
// the owner that what the bus said meanwhile was not heard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/drop_log.h"
#include "foundation/log.h"
#include "foundation/reader_thread.h"
#include "foundation/telegram.h"
#include "foundation/wake_event.h"
#include "settings/core_config.h"

class KnxNetIpTunnel;

// What a tunnel needs from the daemon that owns it.
class CKnxNetIpOwner {
 public:
  virtual ~CKnxNetIpOwner() = default;
  // A connection came up (1) or went down (0). Reader and worker threads.
  virtual void SetLinkState(int up) = 0;
  // A connection that was up was found lost by the heartbeat or by a send
  // that was never acknowledged: the server has shown nothing of it for
  // `unheard_ms` (since its last datagram on it), so what the bus said in
  // that time may not have been heard. Worker and tick threads.
  virtual void Link_Lost(KnxNetIpTunnel& tunnel, int64_t unheard_ms) = 0;
  // A connection is up after one that was up was lost (found lost, or
  // ended by the server): what the bus said in between was not heard.
  // Reader thread, before SetLinkState (1).
  virtual void Link_Back(KnxNetIpTunnel& tunnel) = 0;
  // The monotonic clock in ms of Link_Lost's time.
  virtual int64_t Monotonic_Ms() const = 0;
  // A telegram from the bus (an L_Data indication), origin FROM_EIBD. Reader thread.
  virtual void OnKnxNetIpTelegram(const TelegramRecord& telegram, KnxNetIpTunnel& from) = 0;
  // `IgnoreKnxNetIP_StateErrors`: a heartbeat answer with an error status
  // other than E_NO_MORE_CONNECTIONS still counts as a live connection,
  // unless it is E_CONNECTION_ID (the server does not know the channel).
  virtual bool IgnoreStateErrors() const = 0;
  // Sends do not wait for the server's acknowledgement (several interfaces
  // with `IgnoreKnxNetIP_Routing`).
  virtual bool SendWithoutAck() const = 0;
};

class KnxNetIpTunnel {
 public:
  // A datagram larger than this is refused whole (it cannot be ours: the
  // largest message of a tunnel is a few dozen bytes).
  static constexpr std::size_t kReceiveBufferSize = 1024;
  static constexpr int kAckWaitMs = 900;
  static constexpr int kAckWaits = 3;

  // `log` holds the trace switches (LogKNXNetIP, LogKNXIn, LogKNXOut).
  KnxNetIpTunnel(CKnxNetIpOwner& owner, const DaemonLogConfig& log);
  // Closes the socket; the reader has left when it returns.
  ~KnxNetIpTunnel();
  KnxNetIpTunnel(const KnxNetIpTunnel&) = delete;
  KnxNetIpTunnel& operator=(const KnxNetIpTunnel&) = delete;

  // Closes the socket, stores the local IP text, the host and the port,
  // resolves the host and puts the state machine at its start.
  void Setup(const char* local_ip, const char* host, int port);
  void ResolveHost();
  bool socket_open();
  // Closes the socket; the reader has left when it returns. For good (the
  // program's stop), the bus telegrams still waiting unread in the socket
  // are said lost in one line; the server's answers and what the reader
  // would have dropped are not counted.
  void socket_close(bool for_good = false);
  // One state-machine step; the daemon calls it once a second.
  void Step();

  bool Send_ConnectRequest();
  bool Send_ConnectionStateRequest();
  bool Send_DisConnectRequest();
  bool Send_TunnelAck(uint8_t sequence);
  // Sends one telegram as a TUNNELLING_REQUEST and, unless the owner says
  // otherwise, waits for its acknowledgement, repeating it up to three
  // times. True when sent (and acknowledged where a wait applies). A wait
  // ends as soon as the acknowledgement comes; a connection lost meanwhile
  // (closed, or ended by the server) ends it too, without repeats: no
  // acknowledgement can come any more.
  bool SendTelegram(const TelegramRecord& telegram);
  // One datagram to the server. False (logged) when the socket is closed or
  // the send failed.
  bool PutData(const uint8_t* data, std::size_t size);

  // For the bus-state message and for tests.
  uint16_t ConnectionState() const { return m_connection_state.load(); }
  uint8_t Channel() const { return m_channel.load(); }
  uint8_t ConnectStatus() const { return m_connect_status.load(); }
  bool Connected() const { return m_connected.load() != 0; }
  bool IsOpen() const { return m_open.load() != 0; }
  uint16_t LocalPort() const { return m_local_port.load(); }
  const char* Host() const { return m_host.c_str(); }
  // Datagrams the reader has dropped so far, logged or not.
  uint64_t Dropped() const;
  // Tests shorten or lengthen the acknowledgement wait.
  void SetAckWaitMs(int ms) { m_ack_wait_ms = ms; }

 private:
  void thread_sock_reader();
  void take_datagram(const uint8_t* data, std::size_t size);
  void take_tunnelling_request(const uint8_t* data, std::size_t size);
  // Of the datagrams still waiting in the socket, its reader gone: the
  // telegrams the reader would have passed on (requests from the server on
  // `channel`, not repeated, carrying a bus telegram).
  int unread_telegrams(int fd, uint8_t channel);
  bool from_server(uint32_t ip, uint16_t port) const;
  // The lines of connecting (opening and closing the socket and its reader,
  // resolving, sending) are written until an outage has been said, and
  // always with LogKNXNetIP.
  bool say_connection() const { return m_outage.load() == kOutageNone || log_netip(); }
  // A try to connect failed: says why, unless that was said already.
  void say_outage();
  // m_connected, with the log line of a change; true when it changed.
  bool set_connected(bool up, const char* lost_text = QV_LOG_FORMAT("KnxNetIp(%s)::link lost\n"));
  // The connection was found lost (the heartbeat, a send): down, and the
  // owner hears how long the server had shown nothing of it.
  void found_lost();
  // The server showed that it knows the connection (an answer on it).
  void heard() { m_heard_ms = m_owner.Monotonic_Ms(); }
  bool send_channel_request(uint16_t service);
  // What ended a wait for the acknowledgement of a request.
  enum class AckWait { kAcked, kTimedOut, kLinkLost };
  // Until the acknowledgement of `sequence`, the wait's deadline, or the
  // loss of the connection that was up when the send began (`losses`: the
  // count of losses then).
  AckWait wait_for_ack(uint8_t sequence, uint32_t losses);
  void log_state() const;
  // The steps of Step, one per state.
  void step_start();
  void step_connecting();
  void step_back_off();
  void step_ask_state();
  void step_await_answer(uint16_t state);
  void step_judge_answer();
  void step_heartbeat_pause();
  // The log lines of a connection-state answer with an error or no channel.
  void log_state_answer(uint8_t channel, uint8_t status) const;
  std::string peer_text() const;

  bool log_netip() const { return m_log.LogKNXNetIP.load() != 0; }
  bool log_in() const { return m_log.LogKNXIn.load() != 0; }
  bool log_out() const { return m_log.LogKNXOut.load() != 0; }

  CKnxNetIpOwner& m_owner;
  const DaemonLogConfig& m_log;

  // The socket: the reader uses it between socket_open and the join in
  // socket_close; senders take m_sock_lock around each send so the number
  // is never used after it was closed.
  mutable std::mutex m_sock_lock;
  int m_socket = -1;  // guarded by m_sock_lock
  std::atomic<uint8_t> m_open{0};

  // The server, resolved by socket_open on the worker while other threads
  // send: guarded by m_addr_lock.
  mutable std::mutex m_addr_lock;
  std::string m_resolved;        // dotted form, for traces
  uint32_t m_server_ip = 0;      // network order; 0 = no usable address
  bool m_server_valid = false;

  // Configuration, set by Setup before the reader starts.
  std::string m_host;
  std::string m_local_ip_text;
  uint16_t m_port = 0;
  std::atomic<uint32_t> m_local_ip{0};     // network order
  std::atomic<uint16_t> m_local_port{0};   // host order
  int m_ack_wait_ms = kAckWaitMs;

  // Last answers of the server, written by the reader.
  std::atomic<uint8_t> m_channel{0};          // of the last CONNECT_RESPONSE
  std::atomic<uint8_t> m_connect_status{0};
  std::atomic<uint8_t> m_connect_answered{0};  // a CONNECT_RESPONSE came for this try
  std::atomic<uint16_t> m_data_port{0};       // its data endpoint, 0 = none given
  std::atomic<uint8_t> m_state_channel{0};    // of the last CONNECTIONSTATE_RESPONSE
  std::atomic<uint8_t> m_state_status{0};
  std::atomic<uint16_t> m_ack{0};             // 0x100 | sequence of the last TUNNELLING_ACK
  std::atomic<int> m_rx_last{-1};             // sequence of the last request taken, -1 none
  // Woken by every TUNNELLING_ACK and by every loss of the connection: ends
  // a sender's wait for its acknowledgement.
  qv::WakeEvent m_ack_event;
  std::atomic<uint32_t> m_losses{0};  // the connection went down this often
  // When the server last showed that it knows the connection (owner's
  // clock), and whether a connection that was up has been lost since the
  // last one came up.
  std::atomic<int64_t> m_heard_ms{0};
  std::atomic<uint8_t> m_lost{0};

  std::atomic<uint8_t> m_sequence{0};
  std::atomic<uint8_t> m_enabled{0};
  std::atomic<uint8_t> m_connected{0};
  std::atomic<uint16_t> m_connection_state{0};
  std::atomic<uint16_t> m_count{0};
  // The outage said last (none, no answer, refused), until the server
  // answers with a channel again.
  static constexpr uint8_t kOutageNone = 0;
  static constexpr uint8_t kOutageNoAnswer = 1;
  static constexpr uint8_t kOutageRefused = 2;
  std::atomic<uint8_t> m_outage{kOutageNone};

  // Datagrams the reader dropped, each kind once a minute.
  qv::DropLog m_drops;

  // Declared last, so it is stopped before anything it reads goes.
  qv::WakeEvent m_wake;  // ends the reader's wait for a close
  qv::ReaderThread m_reader;
};
