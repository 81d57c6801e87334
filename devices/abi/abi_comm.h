// The alarm panel's link: one half-duplex serial line on which either side
// may open a transfer. The sender writes ENQ, the other side answers ACK,
// the framed message follows and is acknowledged again.
//
// The reader thread owns the line: it waits for the panel's ENQ, receives,
// acknowledges and decodes the panel's messages, and sends the queued
// messages one at a time. The daemon's worker opens the port, queues poll
// requests, and republishes the points periodically; a command is handed
// over by the daemon's send stage (SendCommand), which waits until the
// reader has sent it or given it up. The send queue and the status tables
// are shared by the two and guarded by the link's lock, which is never held
// while the line is waited on.
//
// The line is up once the panel has answered on the port last opened (an
// ACK or an ENQ of its own). A command for a line that is not up is not
// queued: it would wait through the outage, and an arm or disarm that
// reaches the panel when it answers again, perhaps minutes later, is no
// longer what was meant (in variants 1 and 2 the same write arms or
// disarms by what the server last sent, so a late one may do the
// opposite of what the panel's state now calls for).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/abi/abi_frame.h"
#include "devices/abi/abi_points.h"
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

// What became of a command handed to the link.
enum class AbiSend {
  kNone,     // the telegram's value gives no command (a 0)
  kNoPoint,  // no command point has its address (a re-initialisation took
             // it away while the telegram waited)
  kSent,     // the panel acknowledged it
  kFailed,   // the panel did not take it within its tries (said)
  kNotSent,  // the line is not up, or went down before it was tried
};

class CAbi_Comm {
 public:
  // Tries a queued message gets before it is given up. The port is closed
  // then, unless the last try met the panel's own ENQ: the line works.
  static constexpr int kSendTries = 2;
  // The longest SendCommand waits for the reader. A send takes two tries of
  // a few answer times, after at most one poll exchange.
  static constexpr int kCommandWaitMs = 30000;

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
  // 1 or 0 (logged by the port with the prefix). The line is up once the
  // panel has answered on it.
  int OpenPort(const char* prefix, const char* device, int baud_index);
  void ClosePort();
  bool PortOpen() const { return m_port.IsOpen(); }
  // The panel has answered on the port since it was opened. Any thread.
  bool Up() const { return m_port.IsOpen() && m_answered.load(); }

  // Binds every point by name and clears the toggle flags (the reader is
  // stopped or holds off while the lock is held).
  void Bind(const AbiUnitLookup& lookup);

  // Appends a message with the current bus address.
  void QueueMessage(uint8_t f, uint8_t n, const uint8_t* data = nullptr, uint8_t count = 0);
  std::size_t QueueSize();
  // The queued messages, front first (tests).
  std::vector<AbiMsg> QueuedMessages();

  // Worker: a routed telegram other than a command write on the command
  // points: the points it addresses store its value.
  void OnTelegram(const TelegramRecord& t);
  // The command a write gives, sent: queued when the line is up, and waited
  // for until the reader has sent it or given it up (at most wait_ms).
  // While the line is not up, or when the panel does not answer the send,
  // the toggle flags stay as they were: the panel has not seen the
  // command. The worker's, or at the program's stop
  // the closing thread's once the worker has ended; never two at once.
  AbiSend SendCommand(const TelegramRecord& t, int wait_ms = kCommandWaitMs);
  // A copy of the command points as bound (for the routing thread's test
  // of what is a command).
  AbiCommands Commands() const { return m_commands; }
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
    kDropKinds
  };

  // Queues a message; its id.
  uint64_t enqueue(const AbiMsg& m);
  // The panel answered: the line is up.
  void heard();
  // A message left the queue: the command SendCommand waits for has its
  // result.
  void finished(uint64_t id, AbiSend result);
  // The port is closed: the command SendCommand waits for leaves the queue
  // unsent.
  void take_back_awaited();
  void reader_loop();
  void receive_sequence();
  bool receive_message();
  void handle_message(const AbiMsg& msg);
  void send_front();
  bool queue_empty();
  // Removes the front message if it is still the one with this id; it
  // ended with `result`.
  void drop_front(uint64_t id, AbiSend result);
  // Reads one byte: the byte, or -1 when none came in time.
  int read_byte(int timeout_ms);
  void write_byte(uint8_t b);
  void trace(const char* prefix, const AbiMsg& m) const;
  bool tracing() const { return m_trace.load() != 0; }

  Publish m_publish;
  const std::atomic<int32_t>& m_trace;
  CSerial m_port;
  std::atomic<unsigned> m_baud_index{6};  // of the port last opened (6: 9600 baud)
  qv::DropLog m_drops{kDropKinds};
  uint8_t m_sender[3] = {};
  std::atomic<int> m_variant{0};
  std::atomic<uint8_t> m_bus_address{0};
  std::atomic<int> m_handled{0};
  std::atomic<bool> m_answered{false};  // since the port was last opened

  // The send queue and the status tables.
  CCriticalSection m_lock;
  std::deque<Queued> m_queue;  // guarded by m_lock
  uint64_t m_next_id = 1;      // guarded by m_lock
  AbiStatus m_status;          // guarded by m_lock

  // The command SendCommand waits for, and its result.
  std::mutex m_result_lock;
  std::condition_variable m_result_cv;
  uint64_t m_awaited = 0;           // guarded by m_result_lock
  std::optional<AbiSend> m_result;  // guarded by m_result_lock

  // Worker only (and the closing thread once the worker has ended).
  AbiCommands m_commands;

  qv::ReaderThread m_reader;  // declared last: stopped before the rest goes
};
