// Raw termios serial port with polled, timed reads. See serial.h.
#include "foundation/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/sleep.h"

namespace {

// Index 7 names 14400 bit/s, which the terminal interface does not have:
// `valid` is false and configuring fails at the output speed.
struct SerialRate {
  speed_t speed;
  bool valid;
};

SerialRate serial_rate(unsigned index) {
  switch (index) {
    case 0: return {B110, true};
    case 1: return {B300, true};
    case 2: return {B600, true};
    case 3: return {B1200, true};
    case 4: return {B2400, true};
    case 5: return {B4800, true};
    case 6: return {B9600, true};
    case 7: return {B0, false};
    case 8: return {B19200, true};
    case 9: return {B38400, true};
    case 10:
    case 11: return {B57600, true};
    case 12:
    case 13:
    case 14: return {B115200, true};
    default: return {B9600, true};
  }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

CSerial::CSerial() {
  m_prefix[0] = '\0';
  m_device[0] = '\0';
}

CSerial::~CSerial() { Close(); }

bool CSerial::IsOpen() const { return m_fd_read.load() != -1 || m_fd_write.load() != -1; }

int CSerial::Open(const char* prefix, const char* device, unsigned baud_index, int data_bits, int stop_bits,
                  int parity) {
  snprintf(m_prefix, sizeof m_prefix, "%s", prefix ? prefix : "");
  snprintf(m_device, sizeof m_device, "%s", device ? device : "");
  if (IsOpen()) Close();

  int fd = ::open(m_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
  {
    std::unique_lock<std::shared_mutex> lock(m_fd_lock);
    m_fd_read.store(fd);
    m_fd_write.store(fd);
    m_failed.store(false);
  }
  if (fd < 0) {
    log_printf("%sSERIAL::ERROR WHILE OPENING SERIAL DEVICE: %s\n", m_prefix, m_device);
    Close();
    return 0;
  }
  if (!Configure(m_fd_read.load(), baud_index, data_bits, stop_bits, parity) ||
      !Configure(m_fd_write.load(), baud_index, data_bits, stop_bits, parity)) {
    Close();
    return 0;
  }
  return 1;
}

int CSerial::Configure(int fd, unsigned baud_index, int data_bits, int stop_bits, int parity) {
  if (fd < 0) return 0;
  const SerialRate rate = serial_rate(baud_index);

  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    log_printf("%sSERIAL::TCGETATTR\n", m_prefix);
    log_printf("%sSERIAL::PROBLEM WITH DEVICE: COULD NOT GET TERMINAL ATTRIBUTES.\n", m_prefix);
    return 0;
  }
  if (rate.valid) {
    (void)cfsetospeed(&tio, rate.speed);
    (void)cfsetispeed(&tio, rate.speed);
  }

  tio.c_iflag |= IGNBRK | INPCK;
  tio.c_iflag &= ~(tcflag_t)(BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON);
  tio.c_oflag |= ONOCR;
  tio.c_oflag &= ~(tcflag_t)(OPOST | OLCUC | ONLCR | OCRNL | ONLRET | CR2);
  tio.c_cflag &= ~(tcflag_t)(CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD);
  tio.c_cflag |= CS8 | CREAD | HUPCL | CLOCAL;
  tio.c_lflag = 0;

  if (parity == 1) {
    tio.c_cflag |= PARENB;
  } else if (parity == 2) {
    tio.c_cflag |= PARENB | PARODD;
  }
  if (stop_bits == 1) tio.c_cflag |= CSTOPB;
  tio.c_cflag &= ~(tcflag_t)CSIZE;
  tio.c_cflag |= data_bits == 0 ? CS7 : CS8;

  if (!rate.valid || cfsetospeed(&tio, rate.speed) != 0) {
    log_printf("%sSERIAL::CFSETOSPEED\n", m_prefix);
    log_printf("%sSERIAL::PROBLEM WITH OUTPUT DEVICE: COULD NOT SET BAUDRATE.\n", m_prefix);
    return 0;
  }
  if (cfsetispeed(&tio, rate.speed) != 0) {
    log_printf("%sSERIAL::CFSETISPEED\n", m_prefix);
    log_printf("%sSERIAL::PROBLEM WITH INPUT DEVICE: COULD NOT SET BAUDRATE.\n", m_prefix);
    return 0;
  }

  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;

  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    log_printf("%sSERIAL::PROBLEM WITH DEVICE: COULD NOT SET TERMINAL ATTRIBUTES.\n", m_prefix);
    return 0;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    log_printf("%sSERIAL::TCFLUSH\n", m_prefix);
    log_printf("%sSERIAL::PROBLEM WITH DEVICE: COULD NOT FLUSH.\n", m_prefix);
    return 0;
  }
  return 1;
}

int CSerial::Close() {
  std::unique_lock<std::shared_mutex> lock(m_fd_lock);
  CloseLocked();
  return 1;
}

void CSerial::CloseLocked() {
  const int fd_read = m_fd_read.exchange(-1);
  const int fd_write = m_fd_write.exchange(-1);
  if (fd_read >= 0) ::close(fd_read);
  if (fd_write >= 0 && fd_write != fd_read) ::close(fd_write);
}

void CSerial::MarkFailed(const char* operation, int err) {
  // Logged once per opening: a dead adapter would otherwise fill the log on
  // every poll until its owner reopens it.
  if (!m_failed.exchange(true)) {
    log_printf("%sSERIAL::%s - DEVICE FAILED: %s: %s\n", m_prefix, operation, m_device,
               err ? strerror(err) : "end of file");
  }
}

int CSerial::Read(void* buffer, int count, int timeout_ms) {
  if (m_fd_read.load() == -1 || m_failed.load()) return -1;
  if (buffer == nullptr || count <= 0) return 0;

  const long long timeout = timeout_ms > 0 ? timeout_ms : static_cast<long long>(count) * 80;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  long long elapsed = 0;
  int got = 0;
  while (elapsed < timeout) {
    ssize_t n;
    int err = 0;
    {
      std::shared_lock<std::shared_mutex> lock(m_fd_lock);
      const int fd = m_fd_read.load();
      if (fd == -1) break;  // closed by another thread
      n = ::read(fd, out + got, static_cast<size_t>(count - got));
      if (n < 0) err = errno;
    }
    if (n > 0) {
      got += static_cast<int>(n);
      elapsed += n;
      if (got >= count) break;
      continue;
    }
    // A terminal in this mode answers "nothing yet" with EAGAIN; end-of-file
    // or any other error means the device is gone and no poll will help.
    if (n == 0 || !would_block(err)) {
      MarkFailed("READ", err);
      break;
    }
    qv::sleep_ms(10);
    elapsed += 10;
  }
  if (got == 0 && m_failed.load()) return -1;
  return got;
}

int CSerial::Write(const void* data, int count) {
  if (m_fd_write.load() == -1) return 0;
  if (count <= 0) return 0;
  ssize_t n;
  int err = 0;
  {
    std::shared_lock<std::shared_mutex> lock(m_fd_lock);
    const int fd = m_fd_write.load();
    if (fd == -1) return 0;
    n = ::write(fd, data, static_cast<size_t>(count));
    if (n < 0) err = errno;
  }
  if (n != count) {
    log_printf("%sSERIAL::WRITE - ERROR\n", m_prefix);
    if (n < 0 && !would_block(err)) MarkFailed("WRITE", err);
    return -1;
  }
  return count;
}
