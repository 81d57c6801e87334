// The listening side of the devices that send their status datagrams to a
// UDP port of the server (the ekey fingerprint readers, the heating
// modules): the socket with its owner's log lines, the one allowed sender,
// and the reader thread that hands every datagram it accepts to the owner.
// A datagram from another sender, an empty one, or one longer than the
// device ever sends is dropped, never cut to size, and costs one log line
// per kind and minute at most.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/drop_log.h"
#include "foundation/kept_udp_port.h"
#include "foundation/reader_restart.h"
#include "foundation/reader_thread.h"
#include "foundation/reopen_back_off.h"
#include "foundation/sockets.h"
#include "foundation/wake_event.h"

class UdpReceiver {
 public:
  // One accepted datagram, on the reader thread.
  using Handler = std::function<void(const uint8_t* data, std::size_t size)>;

  // tag: the owner's log tag ("EKEY"); max_size: the longest datagram the
  // device sends; ended, if given: run on the reader thread when the reader
  // ends without a Stop (the socket failed), so the owner tries again.
  UdpReceiver(const char* tag, std::size_t max_size, std::function<void()> ended = nullptr);
  // Stops the reader and closes the socket.
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // The allowed-sender setting `key` of `file`, before Start: a dotted IPv4
  // address takes that sender only. Empty takes nobody and says once which
  // key to set; any other text is refused (logged) and takes nobody either.
  void Allow(const char* file, const char* key, const char* text);

  // Opens the socket on port (SO_BROADCAST; the one Keep kept when it is
  // for the same port) and starts the reader. False when the socket cannot
  // be made or bound: logged, nothing left open. now_ms on the owner's
  // monotonic clock.
  bool Start(int port, Handler handler, int64_t now_ms);
  // For the owner's worker, on every pass: starts the reader when it does
  // not run, at once the first time after a Stop or Keep and then one
  // reopen pause after each try (qv::ReopenBackOff: a port that another
  // program holds, a socket that failed).
  void KeepRunning(int64_t now_ms, int port, const Handler& handler);
  // How long the owner's worker may sleep before KeepRunning has work:
  // -1 while the reader runs, else the time to the next try (0: now).
  int Retry_Wait_Ms(int64_t now_ms) const;
  // Stops and joins the reader, then closes the socket, and one Keep kept.
  void Stop();
  // The owner's close: stops and joins the reader and hands the socket
  // back to its kept port (Kept_Port): unless the owner's close is for
  // good (its daemon base says), it stays bound, so what the device sends
  // meanwhile waits for the next Start's reader. A socket whose reader
  // failed is closed.
  void Keep(int64_t now_ms);
  qv::KeptSocket& Kept_Port() { return m_kept.Kept(); }
  // The reader runs (it ends only when stopped or when the socket fails).
  bool Running() const { return m_reader.Running() && !m_ended.load(); }

 private:
  enum DropKind { kDropForeign, kDropEmpty, kDropTooLong, kDropKinds };

  void read_loop(int fd);
  // One datagram the reader read: handed to the owner, or dropped with its
  // line.
  void take(const uint8_t* data, const qv::UdpDatagram& d);
  // Whether a datagram of this sender is taken; logs the refusal.
  bool sender_allowed(const sockaddr_in& from);

  std::string m_tag;
  std::size_t m_max_size;
  // Set by Allow before the reader starts, read by it.
  enum class Senders { kOne, kNone } m_senders = Senders::kNone;
  in_addr m_allowed{};
  std::string m_allowed_text;
  Handler m_handler;  // set by Start before the reader starts
  std::function<void()> m_ended_hook;
  std::atomic<bool> m_ended{false};  // the reader has left its loop
  int m_fd = -1;      // owner's thread only
  int m_port = 0;     // m_fd's
  qv::ReopenBackOff m_retry;  // the owner's worker, reset by Stop and Keep
  qv::DropLog m_open_failures{3, 60000, nullptr, "failed tries"};
  // The socket across the owner's close, with the room a device's port
  // needs.
  qv::KeptUdpPort m_kept;
  qv::WakeEvent m_wake;       // ends the reader's wait on a stop
  qv::DropLog m_drops{kDropKinds};
  // The reader's failures: the owner's retries after one are said once a
  // minute (KeepRunning paces them).
  qv::ReaderRestart m_restart{0};
  qv::ReaderThread m_reader;  // declared last: stopped before the rest goes
};
