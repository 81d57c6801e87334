// The alarm panel's link: one half-duplex serial line on which either side
// may open a transfer. The sender writes ENQ, the other side answers ACK,
// the framed message follows and is acknowledged again.
//
// The reader thread owns the line: it waits for the panel's ENQ, receives,
// acknowledges and decodes the panel's messages, and sends the queued
// messages one at a time. The daemon's worker opens the port, queues poll
// requests and commands, and republishes the points periodically. The send
// queue and the status tables are shared by the two and guarded by the
// link's lock, which is never held while the line is waited on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "devices/abi/abi_frame.h"
#include "devices/abi/abi_points.h"
#include "foundation/critical_section.h"
#include "foundation/reader_thread.h"
#include "foundation/serial.h"
#include "foundation/telegram.h"

// How long the link waits on the line.
struct AbiTimings {
  int idle_read_ms = 100;   // a read for the panel's ENQ, and for the next ENQ after a message
  int message_ms = 2000;    // each read of a received message
  int answer_ms = 1000;     // the panel's answer to our ENQ and to our frame
  int closed_sleep_ms = 500;  // between looks at a closed port
};

class CAbi_Comm {
 public:
  // Tries a queued message gets before it is given up. The port is closed
  // then, unless the last try met the panel's own ENQ: the line works.
  static constexpr int kSendTries = 2;

  using Publish = std::function<void(const TelegramRecord&)>;

  // `publish` routes a telegram with the daemon's origin; `trace` is the
  // LogAbi switch, read at every use.
  CAbi_Comm(Publish publish, const std::atomic<int32_t>& trace);
  // Stops and joins the reader.
  ~CAbi_Comm();
  CAbi_Comm(const CAbi_Comm&) = delete;
  CAbi_Comm& operator=(const CAbi_Comm&) = delete;

  // The bus address of a panel variant: 0x80 for 1, 0x90 for 2, else 0.
  static uint8_t BusAddress(int variant);

  // Stops a running reader, takes the variant and the server's address, and
  // starts the reader.
  void StartReader(int variant, const uint8_t (&sender)[3]);
  // Empties the send queue, stops the reader and joins it; the port is
  // closed on the way, so a read waiting on the line ends at once.
  void StopReader();
  bool ReaderRunning() const { return m_reader.Running(); }

  // Opens the port with the driver's line format (baud-rate index, 8N1);
  // 1 or 0 (logged by the port with the prefix).
  int OpenPort(const char* prefix, const char* device, int baud_index);
  void ClosePort();
  bool PortOpen() const { return m_port.IsOpen(); }

  // Binds every point by name and clears the toggle flags (the reader is
  // stopped or holds off while the lock is held).
  void Bind(const AbiUnitLookup& lookup);

  // Appends a message with the current bus address.
  void QueueMessage(uint8_t f, uint8_t n, const uint8_t* data = nullptr, uint8_t count = 0);
  std::size_t QueueSize();

  // Worker: a routed telegram on the command points; queues the command it
  // gives.
  void OnTelegram(const TelegramRecord& t);
  // Worker: the periodic republish of every point of the variant.
  void Republish();

  // Messages received and handled since the counter was last reset.
  int Handled() const { return m_handled.load(); }
  void ResetHandled() { m_handled = 0; }

  AbiTimings m_timings;  // set before the reader starts

 private:
  struct Queued {
    AbiMsg msg;
    uint64_t id;
    int tries;
  };

  void reader_loop();
  void receive_sequence();
  bool receive_message();
  void handle_message(const AbiMsg& msg);
  void send_front();
  // Removes the front message if it is still the one with this id.
  void drop_front(uint64_t id);
  // Reads one byte: the byte, or -1 when none came in time.
  int read_byte(int timeout_ms);
  void write_byte(uint8_t b);
  void trace(const char* prefix, const AbiMsg& m) const;
  bool tracing() const { return m_trace.load() != 0; }

  Publish m_publish;
  const std::atomic<int32_t>& m_trace;
  CSerial m_port;
  uint8_t m_sender[3] = {};
  std::atomic<int> m_variant{0};
  std::atomic<uint8_t> m_bus_address{0};
  std::atomic<int> m_handled{0};

  // The send queue and the status tables.
  CCriticalSection m_lock;
  std::deque<Queued> m_queue;  // guarded by m_lock
  uint64_t m_next_id = 1;      // guarded by m_lock
  AbiStatus m_status;          // guarded by m_lock

  // Worker only.
  AbiCommands m_commands;

  qv::ReaderThread m_reader;  // declared last: stopped before the rest goes
};
