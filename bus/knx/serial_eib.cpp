// The TP-UART serial line; see serial_eib.h. The descriptor stays
// non-blocking: the reader waits in poll() with a short bound and then takes
// whatever has come, so a close from the sending thread is seen within one
// wait and no signal is needed to wake anybody.
#include "bus/knx/serial_eib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

CSerial_Eib::~CSerial_Eib() { close(); }

bool CSerial_Eib::IsOpen() const { return m_fd_read.load() != -1 && m_fd_write.load() != -1; }

bool CSerial_Eib::open(const char* device, int speed) {
  if (IsOpen()) return true;
  const char* path = device ? device : "";
  log_printf("SERIAL_EIBD::open %s\n", path);
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    log_printf("SERIAL_EIBD::Error while opening serial device: %s\n", strerror(errno));
    close();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_fd_lock);
    m_fd_read.store(fd);
    m_fd_write.store(fd);
    m_failed.store(false);
    m_generation.fetch_add(1);
  }
  if (Configure(fd, speed)) {
    log_printf("SERIAL_EIBD::open - OK\n");
    return true;
  }
  close();
  return false;
}

bool CSerial_Eib::Configure(int fd, int speed) {
  if (fd < 0) return false;
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    log_printf("SERIAL_EIBD::tcgetattr\n");
    log_printf("SERIAL_EIBD::Problem with device: Could not get terminal attributes.\n");
    return false;
  }
  tio.c_iflag |= IGNBRK | INPCK;
  tio.c_iflag &= ~(tcflag_t)(BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON);
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARODD | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | PARENB | HUPCL | CLOCAL;

  const speed_t rate = speed == 9600 ? B9600 : B19200;
  if (cfsetospeed(&tio, rate) != 0) {
    log_printf("SERIAL_EIBD::cfsetospeed\n");
    log_printf("SERIAL_EIBD::Problem with output device: Could not set Baudrate.\n");
    return false;
  }
  if (cfsetispeed(&tio, rate) != 0) {
    log_printf("SERIAL_EIBD::cfsetispeed\n");
    log_printf("SERIAL_EIBD::Problem with input device: Could not set Baudrate.\n");
    return false;
  }
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    log_printf("SERIAL_EIBD::tcgetattr\n");
    log_printf("SERIAL_EIBD::Problem with device: Could not set terminal attributes.\n");
    return false;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    log_printf("SERIAL_EIBD::tcflush\n");
    log_printf("SERIAL_EIBD::Problem with device: Could not flush.\n");
    return false;
  }
  return true;
}

bool CSerial_Eib::close() {
  std::lock_guard<std::mutex> lock(m_fd_lock);
  close_locked();
  return true;
}

void CSerial_Eib::close_locked() {
  const int fd_read = m_fd_read.load();
  const int fd_write = m_fd_write.load();
  if (fd_read != -1) log_printf("SERIAL_EIBD::close m_fd_read\n");
  if (fd_write != -1) log_printf("SERIAL_EIBD::close m_fd_write\n");
  if (fd_read >= 0) ::close(fd_read);
  if (fd_write >= 0 && fd_write != fd_read) ::close(fd_write);
  m_fd_read.store(-1);
  m_fd_write.store(-1);
  m_generation.fetch_add(1);
}

int CSerial_Eib::read(uint8_t* buffer, int size, int timeout_ms) {
  int fd;
  unsigned generation;
  {
    std::lock_guard<std::mutex> lock(m_fd_lock);
    fd = m_fd_read.load();
    generation = m_generation.load();
  }
  if (fd == -1) {
    log_printf("SERIAL_EIBD::read - invalid_handle_value\n");
    return 0;
  }
  if (m_failed.load()) return -1;
  if (buffer == nullptr || size <= 0) return 0;

  // Waiting happens outside the lock. Should the port be replaced meanwhile,
  // poll may see another file under the same number: the generation test
  // below keeps the read itself off it.
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0) return 0;

  ssize_t n;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(m_fd_lock);
    if (m_generation.load() != generation || m_fd_read.load() != fd) return 0;
    n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n < 0) err = errno;
  }
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && would_block(err)) return 0;
  // End-of-file or a hard error: the line has hung up and no later read
  // will deliver. Logged once per opening.
  if (!m_failed.exchange(true)) {
    log_printf("SERIAL_EIBD::read - device failed: %s\n", n == 0 ? "end of file" : strerror(err));
  }
  return -1;
}

int CSerial_Eib::write(const uint8_t* data, int count) {
  ssize_t n;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(m_fd_lock);
    const int fd = m_fd_write.load();
    if (fd == -1) {
      log_printf("SERIAL_EIBD::write - INVALID_HANDLE_VALUE\n");
      return 0;
    }
    if (data == nullptr || count <= 0) return 0;
    n = ::write(fd, data, static_cast<size_t>(count));
    if (n < 0) err = errno;
  }
  if (n == count) return count;
  log_printf("SERIAL_EIBD::write - error\n");
  if (n < 0 && !would_block(err) && !m_failed.exchange(true)) {
    log_printf("SERIAL_EIBD::write - device failed: %s\n", strerror(err));
  }
  return -1;
}
