// The client link to another server: one outgoing TCP connection that talks
// the client protocol as a panel would. A reader thread of its own resolves
// the peer, connects, reconnects every few seconds while the peer is away,
// reads messages and hands them to the owner of the link (the inter-server
// link daemon) through the events it set. Sends run synchronously on the caller's thread, one at
// a time per link, and are either written whole or end the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/reader_thread.h"
#include "foundation/wake_event.h"

class NETWORK_CLIENT;

// What the owner of a link does on its events. Every event runs on the
// link's reader thread, except On_Disconnect, which also runs on a thread
// whose send failed or that ended the connection.
class CNetworkClientEvents {
 public:
  virtual void On_Connect(NETWORK_CLIENT* link, const char* host, int sock) = 0;
  // data (len bytes, nullptr when len is 0) is valid only during the call.
  virtual void On_Message(NETWORK_CLIENT* link, int32_t typ, int32_t len, const uint8_t* data, int sock) = 0;
  virtual void On_Disconnect(NETWORK_CLIENT* link) = 0;

 protected:
  ~CNetworkClientEvents() = default;
};

// Where a link connects: the host text may carry ":<port>", which replaces
// both the given port and the relay port. Pure; for the reader and tests.
struct NetworkClientTarget {
  std::string host;
  int port = 0;
};
inline constexpr int kNetworkClientRelayPort = 19003;
// False when the port after the colon is not a number from 1 to 65535.
bool network_client_target(const char* host_text, int port, int relay, NetworkClientTarget& out);

class NETWORK_CLIENT {
 public:
  static constexpr std::size_t kHostSize = 256;

  // Waits of the link. The defaults are the board's; tests shorten them.
  struct Times {
    int retry_ms = 5000;            // after a failed connect
    int socket_retry_ms = 1000;     // after a failed socket()
    int connect_timeout_ms = 10000; // one connect attempt
    int send_timeout_ms = 5000;     // one whole message
    int close_wait_ms = 1000;       // close waits this long before it logs
  };

  NETWORK_CLIENT();
  // Stops and joins the reader; the owner calls close first.
  ~NETWORK_CLIENT();
  NETWORK_CLIENT(const NETWORK_CLIENT&) = delete;
  NETWORK_CLIENT& operator=(const NETWORK_CLIENT&) = delete;

  // The cipher mode of every link (process-wide, 0 unless set).
  static void set_crypto_mode(int mode);

  // Stores the peer and starts the reader thread (closing a running link
  // first). Host texts longer than 255 characters are cut. Returns 1.
  int open(const char* host, int port, int relay);
  // Sends LogOff while connected, stops the reader, closes the socket and
  // joins the reader before it returns.
  void close();
  // Ends the connection (the reader reconnects unless stopped) and raises
  // On_Disconnect.
  void disconnect();

  // True when the whole message was written. False without sending while
  // unconnected or stopping, for a message above the size limit, and after
  // a failed or timed-out send, which also ends the connection.
  bool send_msg(int32_t typ, int32_t len, const void* data);
  bool send_msg_id(int32_t typ);
  bool send_msg_int(int32_t typ, int32_t value);

  void set_times(const Times& times);
  // Where the link's events go; until it is set (and with nullptr) they are
  // dropped. The owner outlives the link, or closes it first.
  void set_events(CNetworkClientEvents* events) { m_events.store(events); }

  // 1 while connected / while the reader thread runs; the owner may read them.
  std::atomic<uint8_t> connected{0};
  std::atomic<uint8_t> reader_running{0};

 private:
  void thread_sock_reader();
  // One connect attempt on the current socket; true when connected.
  bool connect_peer();
  // Reads exactly size bytes; false after the third failed receive or a stop.
  bool read_exact(uint8_t* buf, std::size_t size);
  bool on_reader_thread() const;
  // m_sock_lock held: shuts the socket down, and closes it unless the
  // reader still runs (the reader alone closes a socket it may be reading).
  void drop_socket_locked();
  void close_socket_locked();

  // Guards the socket's life (creation, shutdown, close) and serialises
  // sends, so two messages never interleave and no send runs on a socket
  // that is being closed. Never held while a hook runs.
  std::mutex m_sock_lock;
  std::atomic<int> m_socket{-1};
  // The socket was shut down by another thread; the reader closes it.
  std::atomic<bool> m_socket_spent{false};

  std::atomic<bool> m_stop{true};
  // Ends the reader's pause between connection tries when the link stops.
  qv::WakeEvent m_stop_wake;
  void stop_now();
  // The pause between tries: ms, or until the link stops.
  void retry_pause(int ms);
  std::atomic<int> m_relay{0};
  std::atomic<int> m_port{0};
  char m_host[kHostSize] = {};  // written only while no reader runs

  std::mutex m_life_lock;  // open/close/destructor

  std::atomic<int> m_retry_ms{5000};
  std::atomic<int> m_socket_retry_ms{1000};
  std::atomic<int> m_connect_timeout_ms{10000};
  std::atomic<int> m_send_timeout_ms{5000};
  std::atomic<int> m_close_wait_ms{1000};

  std::atomic<CNetworkClientEvents*> m_events{nullptr};

  // Declared last, so it is stopped before anything it reads goes.
  qv::ReaderThread m_reader;
};
