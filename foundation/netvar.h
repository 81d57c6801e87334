// The UDP telegram transport between servers on one network: one telegram
// per datagram, usually to the segment's broadcast address. The broadcast
// daemon owns the one instance; it opens and closes it, decides which routed
// telegrams go out, and gets every telegram another server sent through its
// receive handler, called on the transport's reader thread.
//
// The reader thread is joined before a socket is closed, and the sockets are
// closed only by whoever closes or re-opens the transport, exactly once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/drop_log.h"
#include "foundation/kept_udp_port.h"
#include "foundation/reader_restart.h"
#include "foundation/reader_thread.h"
#include "foundation/telegram.h"
#include "foundation/wake_event.h"

class NETVAR {
 public:
  // Gets each accepted telegram of another server, `from` already
  // FROM_BROADCAST, with the sender's address. Runs on the reader thread, so
  // it must only queue or route.
  using ReceiveHandler = void (*)(void* context, const TelegramRecord& tgm, const sockaddr_in& sender);

  NETVAR();
  ~NETVAR();
  NETVAR(const NETVAR&) = delete;
  NETVAR& operator=(const NETVAR&) = delete;

  // Set before the first open; the handler lives as long as the transport.
  void set_receive_handler(ReceiveHandler handler, void* context);
  // The owner's monotonic clock in ms, for how long a port was not
  // listened to (set before the first open; the system's by default).
  void set_monotonic_ms(std::function<int64_t()> now_ms) { m_now_ms = std::move(now_ms); }
  // The broadcast link's "BroadcastReceive": off, received datagrams are
  // read and dropped.
  void set_receive_enabled(bool enabled);
  // The owner's trace switch: while it is not 0, every datagram sent and
  // received is traced. nullptr (the default) traces nothing.
  void set_trace_switch(const std::atomic<int32_t>* flag) { m_trace.store(flag); }

  // Closes an open transport, opens the receive socket on rx_port (any
  // local address; the one socket_close_keeping kept when it is for the
  // same port) and the send socket aimed at address:tx_port, and starts
  // the reader. Failing socket calls are logged and the open goes on; it
  // returns 1. id_base is kept for callers; the sender id is a random
  // number drawn once per process.
  int socket_open(const char* address, int rx_port, int tx_port, int id_base);
  // Stops and joins the reader, then closes both sockets, and a receive
  // socket kept before (the owner opens it anew). Harmless on a closed
  // transport.
  void socket_close();
  // The owner's close: the same, but the receive socket is handed back to
  // its kept port (Kept_Port): unless the owner's close is for good (its
  // daemon base says), it stays bound and keeps what the other servers
  // send for the next open's reader.
  void socket_close_keeping();
  qv::KeptSocket& Kept_Port() { return m_kept_rx.Kept(); }
  int is_open() const { return open.load(); }
  // For the owner: the transport is closed, or its reader ended on a
  // receive error and the pause before its restart is over. Until then an
  // open transport still sends.
  bool needs_open() const { return open.load() != 1 || (m_reader_failed.load() && m_restart.WaitMs() == 0); }

  // 1 when the 44-byte datagram went out; 0 when the transport is closed
  // (nothing sent) or the send failed (logged).
  int send_tgm(TelegramRecord tgm);

  // The own sender id (the same for every instance of the process).
  static uint32_t own_sender_id();

 private:
  void thread_sock_reader();
  // One datagram the reader read.
  void on_receive(const uint8_t* data, const qv::UdpDatagram& got);
  // m_lock held. keep: the receive socket goes to m_kept_rx, unless its
  // reader failed; what was kept before stays there either way.
  void close_locked(bool keep = false);

  // Orders open, close and send; the reader never takes it.
  std::mutex m_lock;
  int32_t rx_port = 0;
  int32_t tx_port = 0;
  std::atomic<uint8_t> open{0};
  sockaddr_in destination{};
  uint16_t sequence = 0;  // last number sent; kept across re-opens
  uint32_t sender_id = 0;
  int rx_socket = -1;  // closed only after the reader is joined
  int tx_socket = -1;

  std::atomic<ReceiveHandler> m_handler{nullptr};
  std::atomic<void*> m_handler_context{nullptr};
  std::atomic<bool> m_receive_enabled{true};
  std::atomic<const std::atomic<int32_t>*> m_trace{nullptr};
  std::function<int64_t()> m_now_ms = get_mono_ms;
  qv::KeptUdpPort m_kept_rx{"NETVAR", qv::kBusyPortReceiveBuffer};

  bool trace_on() const {
    const std::atomic<int32_t>* t = m_trace.load();
    return t != nullptr && t->load() != 0;
  }

  // Datagrams that are no telegram of a server, one line a minute per
  // parse result; the reader's failures and restarts.
  qv::DropLog m_drops{4};
  qv::ReaderRestart m_restart;
  std::atomic<bool> m_reader_failed{false};  // until the next open

  // Declared last, so it is stopped before anything it reads goes.
  qv::WakeEvent m_wake;  // ends the reader's wait for a close
  qv::ReaderThread m_reader;
};
