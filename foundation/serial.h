// The one serial port class of the program: the line of every driver that
// talks to a device over RS-232 or RS-485 (Modbus RTU, M-Bus, DMX, PLC-BUS,
// the device drivers, the script functions) and the KNX TP-UART line.
//
// Why one class, and which design: the drivers' port and the TP-UART port
// did the same termios work with different texts; they differed in how
// they wait. The drivers' port polled a non-blocking descriptor every 10 ms
// and counted the time (Read); the TP-UART port has a reader thread that
// reads while other threads write, close and reopen the line at any time.
// The TP-UART design serves both: the descriptor stays non-blocking, the
// lock is held only around each system call (never across a wait), a
// generation number tells a waiting reader that its line was replaced, and
// a hung-up device is reported as failed instead of being polled for ever.
// On top of that, Read keeps the drivers' timed reads (waiting in poll()
// until bytes come, a close seen within 100 ms) and WaitRead gives the
// reader thread one poll() wait, which an open or a close of the line from
// another thread ends. What differs between the
// two kinds of line is data, a SerialStyle: the log texts (every driver's
// line starts with its owner's prefix, the TP-UART's with its own words)
// and two habits of the TP-UART (an open of an open line is a no-op; the
// output flags are cleared whole).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/drop_log.h"
#include "foundation/wake_event.h"

// The log texts and habits of one kind of line. Every text is a printf
// format (marked QV_LOG_FORMAT where it is written) whose first argument is
// the port's prefix; nullptr keeps the port silent at that point. The further arguments are given with each text; a
// style that does not show one skips it with "%.0s".
struct SerialStyle {
  const char* open;             // prefix, device: before the open
  const char* open_error;       // prefix, device, reason: the device cannot be opened
  const char* open_ok;          // prefix: open and configured
  const char* tcgetattr[2];     // prefix: the attributes cannot be read
  const char* cfsetospeed[2];   // prefix: the output speed cannot be set
  const char* cfsetispeed[2];   // prefix: the input speed cannot be set
  const char* tcsetattr[2];     // prefix: the attributes cannot be applied
  const char* tcflush[2];       // prefix: the line cannot be flushed
  const char* close_read;       // prefix: closing the read descriptor
  const char* close_write;      // prefix: closing the write descriptor
  const char* read_closed;      // prefix: WaitRead on a closed port
  const char* write_closed;     // prefix: Write on a closed port
  const char* write_error;      // prefix: a short or failed write
  const char* read_failed;      // prefix, device, reason: the device went away under a read
  const char* write_failed;     // prefix, device, reason: ... under a write
  bool keep_open;               // Open of an open port returns 1 at once, silently
  bool raw_output;              // the output flags are cleared whole
};

// The drivers' lines: "<prefix>SERIAL::..." in capitals.
extern const SerialStyle kSerialDriverStyle;

// The line rate of a baud-rate index as CSerial::Open takes it, in bits per
// second: how long bytes take on the line.
int serial_bits_per_second(unsigned baud_index);

class CSerial {
 public:
  explicit CSerial(const SerialStyle& style = kSerialDriverStyle);
  ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens `device` and configures it. data_bits: 0 = 7 bits, else 8.
  // stop_bits: 1 = 2 stop bits, else 1. parity: 1 even, 2 odd, else none.
  // baud_index: 0 110, 1 300, 2 600, 3 1200, 4 2400, 5 4800, 6 9600,
  // 7 14400 (no such terminal rate: always fails), 8 19200, 9 38400,
  // 10-11 57600, 12-14 115200, anything else 9600. An open port is closed
  // first (unless the style keeps it). Returns 1 or 0 (logged; a device that
  // cannot be opened with the system's reason). A device that fails to open
  // the same way again (there, but a directory, without rights, refused by
  // its driver) is said once and then once a minute with the count of the
  // tries between, however often its owner tries.
  int Open(const char* prefix, const char* device, unsigned baud_index, int data_bits, int stop_bits,
           int parity);
  // Always 1; harmless when already closed.
  int Close();
  bool IsOpen() const;

  // Reads up to `count` bytes, waiting for them until `timeout_ms` has run
  // out (0 = count x 80 ms); each received byte counts as 1 ms. Returns
  // the bytes read, possibly fewer than asked, or -1 when the port is closed
  // or has failed (see Failed).
  int Read(void* buffer, int count, int timeout_ms);
  // Waits at most timeout_ms (< 0: no limit) for bytes and takes what is
  // there, up to `size`: the count; 0 when nothing came in time, or the
  // port was opened or closed meanwhile, or Wake was called; -1 when the
  // port is closed or has failed.
  int WaitRead(void* buffer, int size, int timeout_ms);
  // Ends a WaitRead or WaitChange under way, or the next one.
  void Wake();
  // Waits at most timeout_ms (< 0: no limit) for an Open, a Close or a
  // Wake: for a reader whose line is closed.
  void WaitChange(int timeout_ms);
  // One write of all bytes: the count, -1 after a short or failed write
  // (logged), 0 when the port is closed. A line that fails its writes again
  // and again (a full line, a device gone that its owner keeps writing to)
  // says so once a minute per kind of failure, with the count between.
  int Write(const void* data, int count);
  // Puts `fd` into the line format; called by Open. 1 or 0 (logged).
  int Configure(int fd, unsigned baud_index, int data_bits, int stop_bits, int parity);

  // The device went away under us (an unplugged USB adapter or a hung-up
  // line gives EIO or end-of-file for ever): the port stays "open" but will
  // never deliver again, so the owner must Close and Open it. Cleared by Open.
  bool Failed() const { return m_failed.load(); }
  // Changes with every open and close, so a reader can tell that the line
  // it was reading from has been replaced.
  unsigned Generation() const { return m_generation.load(); }

  const char* Prefix() const { return m_prefix; }
  const char* Device() const { return m_device; }

  // Tests hand in the clock (monotonic ms) of the open and write failures'
  // lines, before the port is used.
  void Set_Log_Clock(qv::DropLog::NowMs now_ms);

 private:
  // A failed open of m_device with the system's error.
  void say_open_failure(int err);
  void MarkFailed(const char* text, int err);
  void Say(const char* text) const;
  void Say2(const char* const (&texts)[2]) const;

  const SerialStyle& m_style;
  // Read, WaitRead and Write hold the lock shared only around their system
  // call, Open and Close hold it exclusively: a Close from another thread
  // can then never free a descriptor number that a pending read is about to
  // use, and no thread waits for bytes while holding it.
  mutable std::shared_mutex m_fd_lock;
  std::atomic<int> m_fd_read{-1};
  std::atomic<int> m_fd_write{-1};
  std::atomic<unsigned> m_generation{0};
  std::atomic<bool> m_failed{false};
  // Woken by every Open and Close and by Wake: ends a reader's wait.
  qv::WakeEvent m_changed;
  std::atomic<bool> m_wake_requested{false};  // a Wake not yet seen by a wait
  char m_prefix[255];
  char m_device[257];

  // The failure said last: the device, the error and its line's pace;
  // forgotten when an open gets the device.
  std::mutex m_open_fail_lock;
  std::string m_open_fail_device;                // guarded by m_open_fail_lock
  int m_open_fail_err = 0;                       // guarded by m_open_fail_lock
  std::unique_ptr<qv::DropLog> m_open_fail_log;  // guarded by m_open_fail_lock
  qv::DropLog::NowMs m_log_clock = nullptr;
  // The write failures' lines, by kind (short, nothing taken, device error).
  std::unique_ptr<qv::DropLog> m_write_fail_log;
};
