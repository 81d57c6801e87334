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
#include "foundation/clock.h"
#include "foundation/critical_section.h"
#include "foundation/drop_log.h"
#include "foundation/reader_thread.h"
#include "foundation/serial.h"
#include "foundation/telegram.h"

// How long the link waits on the line.
struct AbiTimings {
  int idle_read_ms = 100;   // a read for the panel's ENQ, and for the next ENQ after a message
  int message_ms = 2000;    // each read of a received message
  // The panel's answer to our ENQ and to our frame, once our bytes have
  // left the line: one byte at the port's default of 80 ms.
  int answer_ms = 80;
  int closed_sleep_ms = 500;  // the longest wait for a closed port to open
};

// How long to wait for the panel's answer to `bytes` just written at the
// line rate of baud_index: answer_ms after the last of them has left (8N1,
// ten bits a byte). A write returns once the bytes are queued, and at 2400
// baud a command frame alone takes 50 ms.
int abi_answer_wait_ms(int answer_ms, unsigned baud_index, std::size_t bytes);

class CAbi_Comm {
 public:
  // Tries a queued message gets before it is given up. The port is closed
  // then, unless the last try met the panel's own ENQ: the line works.
  static constexpr int kSendTries = 2;
  // The most messages the send queue holds. Polls are queued only into an
  // empty queue, so this is room for the latest command of a few dozen
  // points; a silent panel would otherwise gather every write of a command
  // unit. When it is full, the oldest command gives way to the new one.
  static constexpr std::size_t kQueueLimit = 32;
  // A command that has waited this long is dropped instead of sent: on a
  // working line it goes out within seconds, so it has waited through an
  // outage, and an arm or disarm that late is no longer what was meant.
  static constexpr int64_t kCommandStaleMs = 30000;

  using Publish = std::function<void(const TelegramRecord&)>;

  // `publish` routes a telegram with the daemon's origin; `trace` is the
  // LogAbi switch, read at every use; `clock` times the queued commands.
  CAbi_Comm(Publish publish, const std::atomic<int32_t>& trace, const CClock& clock);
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
  // The queued messages, front first (tests).
  std::vector<AbiMsg> QueuedMessages();

  // Worker: a routed telegram on the command points; queues the command it
  // gives. A command for a point and number that is still queued takes the
  // queued one's place.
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
    int key;            // a command's point and number; -1: a poll or the start message
    int64_t queued_ms;  // monotonic
  };
  // Received messages dropped, each kind logged once a minute at most.
  enum DropKind {
    kDropHeader,
    kDropData,
    kDropLengthPair,
    kDropLength,
    kDropNoChecksum,
    kDropChecksum,
    kDropEnd,
    kDropWrongLength,
    kDropUnknown,
    kDropStale,
    kDropKinds
  };

  void enqueue(const AbiMsg& m, int key);
  // Removes the commands that waited longer than kCommandStaleMs.
  void drop_stale_commands();
  void reader_loop();
  void receive_sequence();
  bool receive_message();
  void handle_message(const AbiMsg& msg);
  void send_front();
  bool queue_empty();
  // Removes the front message if it is still the one with this id.
  void drop_front(uint64_t id);
  // Reads one byte: the byte, or -1 when none came in time.
  int read_byte(int timeout_ms);
  void write_byte(uint8_t b);
  void trace(const char* prefix, const AbiMsg& m) const;
  bool tracing() const { return m_trace.load() != 0; }

  Publish m_publish;
  const std::atomic<int32_t>& m_trace;
  const CClock& m_clock;
  CSerial m_port;
  std::atomic<unsigned> m_baud_index{6};  // of the port last opened (6: 9600 baud)
  qv::DropLog m_drops{kDropKinds};
  uint8_t m_sender[3] = {};
  std::atomic<int> m_variant{0};
  std::atomic<uint8_t> m_bus_address{0};
  std::atomic<int> m_handled{0};

  // The send queue and the status tables.
  CCriticalSection m_lock;
  std::deque<Queued> m_queue;  // guarded by m_lock
  uint64_t m_next_id = 1;      // guarded by m_lock
  // The queue was full and that was logged; cleared when the panel takes a
  // message again, so an outage costs one line.
  bool m_full_logged = false;  // guarded by m_lock
  AbiStatus m_status;          // guarded by m_lock

  // Worker only.
  AbiCommands m_commands;

  qv::ReaderThread m_reader;  // declared last: stopped before the rest goes
};
