// The serial line of every driver that talks to a device over RS-232 or
// RS-485 (Modbus RTU, M-Bus, DMX, PLC-BUS, the device drivers, the script
// functions). Raw, non-blocking termios port; reads are timed by 10 ms polls.
// Every log line starts with the owner's prefix so the log shows whose line
// failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <shared_mutex>

class CSerial {
 public:
  CSerial();
  ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens `device` and configures it. data_bits: 0 = 7 bits, else 8.
  // stop_bits: 1 = 2 stop bits, else 1. parity: 1 even, 2 odd, else none.
  // baud_index: 0 110, 1 300, 2 600, 3 1200, 4 2400, 5 4800, 6 9600,
  // 7 14400 (no such terminal rate: always fails), 8 19200, 9 38400,
  // 10-11 57600, 12-14 115200, anything else 9600. Returns 1 or 0 (logged).
  int Open(const char* prefix, const char* device, unsigned baud_index, int data_bits, int stop_bits,
           int parity);
  // Always 1; harmless when already closed.
  int Close();
  bool IsOpen() const;

  // Reads up to `count` bytes, polling every 10 ms until `timeout_ms` has
  // run out (0 = count x 80 ms); each received byte counts as 1 ms. Returns
  // the bytes read, possibly fewer than asked, or -1 when the port is closed
  // or has failed (see Failed).
  int Read(void* buffer, int count, int timeout_ms);
  // One write of all bytes: the count, -1 after a short or failed write
  // (logged), 0 when the port is closed.
  int Write(const void* data, int count);
  // Puts `fd` into the raw line format; called by Open. 1 or 0 (logged).
  int Configure(int fd, unsigned baud_index, int data_bits, int stop_bits, int parity);

  // The device went away under us (an unplugged USB adapter or a hung-up
  // line gives EIO or end-of-file for ever): the port stays "open" but will
  // never deliver again, so the owner must Close and Open it. Cleared by Open.
  bool Failed() const { return m_failed.load(); }

  const char* Prefix() const { return m_prefix; }
  const char* Device() const { return m_device; }

 private:
  void CloseLocked();
  void MarkFailed(const char* operation, int err);

  // Read and Write hold the lock shared only around their system call, Close
  // holds it exclusively: a Close from another thread can then never free a
  // descriptor number that a pending read is about to use.
  mutable std::shared_mutex m_fd_lock;
  std::atomic<int> m_fd_read{-1};
  std::atomic<int> m_fd_write{-1};
  std::atomic<bool> m_failed{false};
  char m_prefix[255];
  char m_device[257];
};
