// The serial port; see serial.h. The descriptor stays non-blocking: Read
// polls it every 10 ms, WaitRead waits in poll() outside the lock and then
// takes what has come, so a close from another thread is seen within one
// wait and no signal is needed to wake anybody.
#include "foundation/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "foundation/sleep.h"

namespace {
// The longest WaitRead sleeps at a time when it has no change event.
constexpr int kNoEventWaitMs = 100;
// The longest Read waits for bytes at a time: how soon it sees a close.
constexpr int kReadWaitStepMs = 100;
// The kinds of a failed write, each said once a minute.
enum WriteFailure { kWriteShort, kWriteNotTaken, kWriteDeviceError, kWriteFailureKinds };
constexpr int64_t kWriteFailureLineMs = 60000;
}  // namespace

const SerialStyle kSerialDriverStyle = {
    nullptr,
    QV_LOG_FORMAT("%sSERIAL::ERROR WHILE OPENING SERIAL DEVICE: %s: %s\n"),
    nullptr,
    {QV_LOG_FORMAT("%sSERIAL::TCGETATTR\n"),
     QV_LOG_FORMAT("%sSERIAL::PROBLEM WITH DEVICE: COULD NOT GET TERMINAL ATTRIBUTES.\n")},
    {QV_LOG_FORMAT("%sSERIAL::CFSETOSPEED\n"),
     QV_LOG_FORMAT("%sSERIAL::PROBLEM WITH OUTPUT DEVICE: COULD NOT SET BAUDRATE.\n")},
    {QV_LOG_FORMAT("%sSERIAL::CFSETISPEED\n"),
     QV_LOG_FORMAT("%sSERIAL::PROBLEM WITH INPUT DEVICE: COULD NOT SET BAUDRATE.\n")},
    {nullptr, QV_LOG_FORMAT("%sSERIAL::PROBLEM WITH DEVICE: COULD NOT SET TERMINAL ATTRIBUTES.\n")},
    {QV_LOG_FORMAT("%sSERIAL::TCFLUSH\n"), QV_LOG_FORMAT("%sSERIAL::PROBLEM WITH DEVICE: COULD NOT FLUSH.\n")},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    QV_LOG_FORMAT("%sSERIAL::WRITE - ERROR\n"),
    QV_LOG_FORMAT("%sSERIAL::READ - DEVICE FAILED: %s: %s\n"),
    QV_LOG_FORMAT("%sSERIAL::WRITE - DEVICE FAILED: %s: %s\n"),
    false,
    false,
};

namespace {

// Index 7 names 14400 bit/s, which the terminal interface does not have:
// `valid` is false and configuring fails at the output speed.
struct SerialRate {
  speed_t speed;
  int bits_per_second;
  bool valid;
};

SerialRate serial_rate(unsigned index) {
  switch (index) {
    case 0: return {B110, 110, true};
    case 1: return {B300, 300, true};
    case 2: return {B600, 600, true};
    case 3: return {B1200, 1200, true};
    case 4: return {B2400, 2400, true};
    case 5: return {B4800, 4800, true};
    case 6: return {B9600, 9600, true};
    case 7: return {B0, 14400, false};
    case 8: return {B19200, 19200, true};
    case 9: return {B38400, 38400, true};
    case 10:
    case 11: return {B57600, 57600, true};
    case 12:
    case 13:
    case 14: return {B115200, 115200, true};
    default: return {B9600, 9600, true};
  }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Copies text into a fixed field, cut to fit. Only a changed text is
// written: a reopen with the same prefix and device (the TP-UART reader
// reopening its line while the sender logs) then writes nothing that
// another thread may be reading.
template <std::size_t N>
void store_text(char (&field)[N], const char* text) {
  char cut[N];
  std::snprintf(cut, N, "%s", text ? text : "");
  if (std::strcmp(cut, field) != 0) std::memcpy(field, cut, N);
}

}  // namespace

CSerial::CSerial(const SerialStyle& style) : m_style(style) {
  m_prefix[0] = '\0';
  m_device[0] = '\0';
  Set_Log_Clock(nullptr);
}

void CSerial::Set_Log_Clock(qv::DropLog::NowMs now_ms) {
  m_log_clock = now_ms;
  m_write_fail_log = std::make_unique<qv::DropLog>(kWriteFailureKinds, kWriteFailureLineMs, now_ms, "failed writes");
}

CSerial::~CSerial() { Close(); }

bool CSerial::IsOpen() const { return m_fd_read.load() != -1 || m_fd_write.load() != -1; }

void CSerial::Say(const char* text) const {
  if (text) log_printf(text, m_prefix);
}

void CSerial::Say2(const char* const (&texts)[2]) const {
  Say(texts[0]);
  Say(texts[1]);
}

int CSerial::Open(const char* prefix, const char* device, unsigned baud_index, int data_bits, int stop_bits,
                  int parity) {
  if (m_style.keep_open && IsOpen()) return 1;
  store_text(m_prefix, prefix);
  store_text(m_device, device);
  if (IsOpen()) Close();

  const int fd = ::open(m_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    say_open_failure(errno);
    Close();
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(m_open_fail_lock);
    m_open_fail_log.reset();
  }
  if (m_style.open) log_printf(m_style.open, m_prefix, m_device);
  // Read and write share this one descriptor, so it is configured once: a
  // second pass would also trip over pseudo-terminals, which drop the
  // parity bit and then refuse to set it again at the same speed. It is
  // configured before a reader or writer may take it: the flush would
  // throw away what one wrote or was answered meanwhile, and a byte
  // written before the rate is set goes at the wrong rate.
  if (!Configure(fd, baud_index, data_bits, stop_bits, parity)) {
    Say(m_style.close_read);
    Say(m_style.close_write);
    ::close(fd);
    return 0;
  }
  {
    std::unique_lock<std::shared_mutex> lock(m_fd_lock);
    m_fd_read.store(fd);
    m_fd_write.store(fd);
    m_failed.store(false);
    m_generation.fetch_add(1);
  }
  m_changed.Wake();  // a reader waiting for the line takes the new one
  Say(m_style.open_ok);
  return 1;
}

void CSerial::say_open_failure(int err) {
  std::lock_guard<std::mutex> lock(m_open_fail_lock);
  const bool again = m_open_fail_log && err == m_open_fail_err && m_open_fail_device == m_device;
  if (!again) {
    m_open_fail_device = m_device;
    m_open_fail_err = err;
    m_open_fail_log = std::make_unique<qv::DropLog>(1, 60000, m_log_clock, "failed tries");
    if (m_style.open) log_printf(m_style.open, m_prefix, m_device);
  }
  if (m_style.open_error) m_open_fail_log->Drop(0, m_style.open_error, m_prefix, m_device, strerror(err));
}

int serial_bits_per_second(unsigned baud_index) { return serial_rate(baud_index).bits_per_second; }

int CSerial::Configure(int fd, unsigned baud_index, int data_bits, int stop_bits, int parity) {
  if (fd < 0) return 0;
  const SerialRate rate = serial_rate(baud_index);

  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    Say2(m_style.tcgetattr);
    return 0;
  }
  if (rate.valid) {
    (void)cfsetospeed(&tio, rate.speed);
    (void)cfsetispeed(&tio, rate.speed);
  }

  tio.c_iflag |= IGNBRK | INPCK;
  tio.c_iflag &= ~(tcflag_t)(BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON);
  if (m_style.raw_output) {
    tio.c_oflag = 0;
  } else {
    tio.c_oflag |= ONOCR;
    tio.c_oflag &= ~(tcflag_t)(OPOST | OLCUC | ONLCR | OCRNL | ONLRET | CR2);
  }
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
    Say2(m_style.cfsetospeed);
    return 0;
  }
  if (cfsetispeed(&tio, rate.speed) != 0) {
    Say2(m_style.cfsetispeed);
    return 0;
  }

  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;

  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    Say2(m_style.tcsetattr);
    return 0;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    Say2(m_style.tcflush);
    return 0;
  }
  return 1;
}

int CSerial::Close() {
  std::unique_lock<std::shared_mutex> lock(m_fd_lock);
  const int fd_read = m_fd_read.exchange(-1);
  const int fd_write = m_fd_write.exchange(-1);
  if (fd_read != -1) Say(m_style.close_read);
  if (fd_write != -1) Say(m_style.close_write);
  if (fd_read >= 0) ::close(fd_read);
  if (fd_write >= 0 && fd_write != fd_read) ::close(fd_write);
  m_generation.fetch_add(1);
  lock.unlock();
  // A reader waiting on the old descriptor would not notice its close.
  m_changed.Wake();
  return 1;
}

void CSerial::Wake() {
  m_wake_requested.store(true);
  m_changed.Wake();
}

void CSerial::WaitChange(int timeout_ms) {
  m_changed.Wait(timeout_ms);
  m_wake_requested.store(false);
}

void CSerial::MarkFailed(const char* text, int err) {
  // Logged once per opening: a dead adapter would otherwise fill the log on
  // every poll until its owner reopens it.
  if (!m_failed.exchange(true) && text) log_printf(text, m_prefix, m_device, err ? strerror(err) : "end of file");
}

int CSerial::Read(void* buffer, int count, int timeout_ms) {
  if (m_fd_read.load() == -1 || m_failed.load()) return -1;
  if (buffer == nullptr || count <= 0) return 0;

  const long long timeout = timeout_ms > 0 ? timeout_ms : static_cast<long long>(count) * 80;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  long long elapsed = 0;
  int got = 0;
  bool woke_for_nothing = false;
  while (elapsed < timeout) {
    ssize_t n;
    int err = 0;
    int fd;
    {
      std::shared_lock<std::shared_mutex> lock(m_fd_lock);
      fd = m_fd_read.load();
      if (fd == -1) break;  // closed by another thread
      n = ::read(fd, out + got, static_cast<size_t>(count - got));
      if (n < 0) err = errno;
    }
    if (n > 0) {
      got += static_cast<int>(n);
      elapsed += n;
      woke_for_nothing = false;
      if (got >= count) break;
      continue;
    }
    // A terminal in this mode answers "nothing yet" with EAGAIN; end-of-file
    // or any other error means the device is gone and no poll will help.
    if (n == 0 || !would_block(err)) {
      MarkFailed(m_style.read_failed, err);
      break;
    }
    // Sleeps until bytes come, in steps of kReadWaitStepMs at most, so a
    // close from another thread (which poll does not notice) is seen within
    // one step. A wake that brought nothing falls back to a short nap, so an
    // odd line state cannot spin. The wait is counted as the time it took,
    // and a whole step when it ran out.
    if (woke_for_nothing) {
      qv::sleep_ms(10);
      elapsed += 10;
      woke_for_nothing = false;
      continue;
    }
    const int step = static_cast<int>(timeout - elapsed < kReadWaitStepMs ? timeout - elapsed : kReadWaitStepMs);
    struct pollfd p = {fd, POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    const int r = ::poll(&p, 1, step);
    const long long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    elapsed += r == 0 ? (waited > step ? waited : step) : waited;
    woke_for_nothing = r != 0;
  }
  if (got == 0 && m_failed.load()) return -1;
  return got;
}

int CSerial::WaitRead(void* buffer, int size, int timeout_ms) {
  int fd;
  unsigned generation;
  {
    std::shared_lock<std::shared_mutex> lock(m_fd_lock);
    fd = m_fd_read.load();
    generation = m_generation.load();
  }
  if (fd == -1) {
    Say(m_style.read_closed);
    return -1;
  }
  if (m_failed.load()) return -1;
  if (buffer == nullptr || size <= 0) return 0;

  // Waiting happens outside the lock. Should the port be replaced meanwhile,
  // poll may see another file under the same number: the generation test
  // below keeps the read itself off it. A close or an open from another
  // thread, and Wake, end the wait through the change event.
  // Without a change event (no descriptor was left) the wait is cut into
  // steps, so a close is still seen.
  if (m_changed.Fd() < 0 && (timeout_ms < 0 || timeout_ms > kNoEventWaitMs)) timeout_ms = kNoEventWaitMs;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {m_changed.Fd(), POLLIN, 0}};
    const int r = poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms);
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) break;
    if (r <= 0) return 0;
    m_changed.Consume();
    // A change of the line before this wait began (an Open on this very
    // thread, say) is none the reader has to hear of.
    if (m_wake_requested.exchange(false) || m_generation.load() != generation) return 0;
    if (timeout_ms >= 0) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (waited >= timeout_ms) return 0;
      timeout_ms -= static_cast<int>(waited);
    }
  }

  ssize_t n;
  int err = 0;
  {
    std::shared_lock<std::shared_mutex> lock(m_fd_lock);
    if (m_generation.load() != generation || m_fd_read.load() != fd) return 0;
    n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n < 0) err = errno;
  }
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && would_block(err)) return 0;
  // End-of-file or a hard error: the line has hung up and no later read
  // will deliver.
  MarkFailed(m_style.read_failed, err);
  return -1;
}

int CSerial::Write(const void* data, int count) {
  ssize_t n;
  int err = 0;
  {
    std::shared_lock<std::shared_mutex> lock(m_fd_lock);
    const int fd = m_fd_write.load();
    if (fd == -1) {
      Say(m_style.write_closed);
      return 0;
    }
    if (data == nullptr || count <= 0) return 0;
    n = ::write(fd, data, static_cast<size_t>(count));
    if (n < 0) err = errno;
  }
  if (n == count) return count;
  const bool device_error = n < 0 && !would_block(err);
  if (m_style.write_error) {
    const int kind = n >= 0 ? kWriteShort : (device_error ? kWriteDeviceError : kWriteNotTaken);
    m_write_fail_log->Drop(kind, m_style.write_error, m_prefix);
  }
  if (device_error) MarkFailed(m_style.write_failed, err);
  return -1;
}
