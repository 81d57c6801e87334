// The serial line to the TP-UART interface chip: 8 data bits, even parity,
// 1 stop bit at 19200 (or 9600) bit/s. One reader thread reads while the
// sending thread writes; a reopen from either side may happen at any time.
// Reads wait with poll() and a bound, never with a process-wide signal, so
// a closing or failing port never leaves a thread stuck in a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class CSerial_Eib {
 public:
  CSerial_Eib() = default;
  virtual ~CSerial_Eib();
  CSerial_Eib(const CSerial_Eib&) = delete;
  CSerial_Eib& operator=(const CSerial_Eib&) = delete;

  bool IsOpen() const;
  // Opens and configures the device: 9600 bit/s for speed 9600, else 19200.
  // True at once (and silently) when the port is already open.
  bool open(const char* device, int speed);
  // Always true; both descriptors -1 afterwards.
  bool close();
  // Waits at most timeout_ms for bytes and takes what is there, up to
  // `size`. Returns the count (0 when nothing came in time or the port is
  // closed) or -1 when the device has failed (see Failed).
  int read(uint8_t* buffer, int size, int timeout_ms);
  // One write of all bytes: the count, 0 when the port is closed, -1 after
  // a short or failed write.
  int write(const uint8_t* data, int count);
  // Puts `fd` into the TP-UART line format. True when all settings applied.
  bool Configure(int fd, int speed);

  // The device went away (a hung-up line or an unplugged adapter gives EIO
  // or end-of-file for ever): it stays "open" but will never deliver again,
  // so the owner must close and open it. Cleared by open.
  bool Failed() const { return m_failed.load(); }
  // Changes with every open and close, so a reader can tell that the line
  // it was reading from has been replaced.
  unsigned Generation() const { return m_generation.load(); }

 private:
  void close_locked();

  // Held around every system call on the descriptor, never across a wait:
  // a close can then not free a descriptor number that a read or write is
  // about to use. m_generation tells a reader that the port it polled was
  // replaced while it waited.
  mutable std::mutex m_fd_lock;
  std::atomic<int> m_fd_read{-1};
  std::atomic<int> m_fd_write{-1};
  std::atomic<unsigned> m_generation{0};
  std::atomic<bool> m_failed{false};
};
