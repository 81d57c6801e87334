// The serial port over a pseudo-terminal pair: line settings, timed reads,
// write errors and a device that goes away.
#include "foundation/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "tests/support/wait_for.h"

namespace {

std::mutex g_serial_lines_mutex;
std::vector<std::string> g_serial_lines;

void capture(const char* line) {
  std::lock_guard<std::mutex> lock(g_serial_lines_mutex);
  g_serial_lines.emplace_back(line);
}

bool logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_serial_lines_mutex);
  for (const std::string& l : g_serial_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A pseudo-terminal: the port under test opens the slave side, the test
// plays the device on the master side.
class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_serial_lines_mutex);
      g_serial_lines.clear();
    }
    log_set_trace_sink(&capture);
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m_master, 0);
    ASSERT_EQ(grantpt(m_master), 0);
    ASSERT_EQ(unlockpt(m_master), 0);
    m_slave_path = ptsname(m_master);
  }
  void TearDown() override {
    if (m_master >= 0) close(m_master);
    log_set_trace_sink(nullptr);
  }

  // The slave's line settings as the port left them.
  struct termios SlaveSettings() {
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    const int fd = open(m_slave_path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(tcgetattr(fd, &tio), 0);
      close(fd);
    }
    return tio;
  }

  // Some kernels' pseudo-terminals drop the parity bit (and the 7-bit size).
  bool PtyTakesParity() {
    const int fd = open(m_slave_path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    struct termios tio;
    bool ok = tcgetattr(fd, &tio) == 0;
    tio.c_cflag |= PARENB;
    ok = ok && tcsetattr(fd, TCSANOW, &tio) == 0;
    if (ok) {
      tio.c_cflag &= ~(tcflag_t)PARENB;
      tcsetattr(fd, TCSANOW, &tio);
    }
    close(fd);
    return ok;
  }

  void MasterWrite(const std::string& s) { ASSERT_EQ(write(m_master, s.data(), s.size()), (ssize_t)s.size()); }

  int m_master = -1;
  std::string m_slave_path;
};

TEST_F(SerialPty, LineSettingsFollowTheCodes) {
  struct Case {
    unsigned index;
    int data_bits, stop_bits, parity;
    speed_t speed;
    tcflag_t size;
    bool two_stop, parenb, parodd;
  } cases[] = {
      {0, 1, 0, 0, B110, CS8, false, false, false},
      {6, 1, 0, 0, B9600, CS8, false, false, false},
      {99, 1, 0, 0, B9600, CS8, false, false, false},
      {8, 1, 0, 1, B19200, CS8, false, true, false},
      {9, 0, 1, 2, B38400, CS7, true, true, true},
      {11, 1, 2, 3, B57600, CS8, false, false, false},
      {14, 1, 1, 1, B115200, CS8, true, true, false},
  };
  const bool parity_ok = PtyTakesParity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    CSerial port;
    ASSERT_EQ(port.Open("TEST::", m_slave_path.c_str(), c.index, c.data_bits, c.stop_bits, c.parity), 1);
    EXPECT_TRUE(port.IsOpen());
    const struct termios tio = SlaveSettings();
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop);
    // Where this kernel's pseudo-terminals force 8 bits without parity, the
    // line still opens (a real UART keeps the format); only the rest can be
    // checked.
    if (parity_ok || !c.parenb) {
      EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
      EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parenb);
      EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd);
    }
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 5);
  }
}

TEST_F(SerialPty, OpenFailuresAreLoggedWithPrefixAndLeaveThePortClosed) {
  CSerial port;
  EXPECT_EQ(port.Open("MBUS::", "/nonexistent/tty", 6, 1, 0, 0), 0);
  EXPECT_FALSE(port.IsOpen());
  // The system's reason, so the installer knows what to fix.
  EXPECT_TRUE(logged("MBUS::SERIAL::ERROR WHILE OPENING SERIAL DEVICE: /nonexistent/tty: No such file or directory\n"));

  // 14400 bit/s has no terminal rate.
  EXPECT_EQ(port.Open("DMX::", m_slave_path.c_str(), 7, 1, 0, 0), 0);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(logged("DMX::SERIAL::CFSETOSPEED\n"));
  EXPECT_TRUE(logged("DMX::SERIAL::PROBLEM WITH OUTPUT DEVICE: COULD NOT SET BAUDRATE.\n"));

  // Not a terminal at all.
  EXPECT_EQ(port.Open("DMX::", "/dev/null", 6, 1, 0, 0), 0);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(logged("DMX::SERIAL::TCGETATTR\n"));
}

std::atomic<int64_t> g_serial_clock_ms{1000};
int64_t serial_test_clock() { return g_serial_clock_ms.load(); }

std::size_t serial_lines_with(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_serial_lines_mutex);
  std::size_t n = 0;
  for (const std::string& l : g_serial_lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(SerialPty, ADeviceThatFailsToOpenAgainIsSaidOnceAMinuteWithItsTries) {
  // A directory: the node is there, but no terminal can be opened on it.
  char dir[] = "/tmp/qv_serial_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  CSerial port;
  port.Set_Log_Clock(&serial_test_clock);
  const std::string refused =
      std::string("MBUS::SERIAL::ERROR WHILE OPENING SERIAL DEVICE: ") + dir + ": Is a directory";
  // A try every 5 s for a minute: said at the first.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(port.Open("MBUS::", dir, 6, 1, 0, 0), 0);
    g_serial_clock_ms += 5000;
  }
  EXPECT_EQ(serial_lines_with(refused), 1u);
  EXPECT_TRUE(logged(refused + "\n"));
  // The minute is up: the next try is said, with the tries in between.
  EXPECT_EQ(port.Open("MBUS::", dir, 6, 1, 0, 0), 0);
  EXPECT_EQ(serial_lines_with(refused), 2u);
  EXPECT_TRUE(logged(refused + " (11 more failed tries since the last line)\n"));

  // Another device, or another reason, is said at once.
  EXPECT_EQ(port.Open("MBUS::", "/nonexistent/tty", 6, 1, 0, 0), 0);
  EXPECT_TRUE(logged("MBUS::SERIAL::ERROR WHILE OPENING SERIAL DEVICE: /nonexistent/tty: No such file or directory\n"));
  EXPECT_EQ(port.Open("MBUS::", dir, 6, 1, 0, 0), 0);
  EXPECT_EQ(serial_lines_with(refused), 3u);
  // A device that opened ends the failures: the next one is said at once.
  EXPECT_EQ(port.Open("MBUS::", dir, 6, 1, 0, 0), 0);
  EXPECT_EQ(serial_lines_with(refused), 3u);
  EXPECT_EQ(port.Open("MBUS::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  EXPECT_EQ(port.Open("MBUS::", dir, 6, 1, 0, 0), 0);
  EXPECT_EQ(serial_lines_with(refused), 4u);
  rmdir(dir);
}

TEST_F(SerialPty, ReadsWhatCameAndStopsAtTheTimeout) {
  CSerial port;
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  char buf[16] = {};

  MasterWrite("hello");
  EXPECT_EQ(port.Read(buf, 5, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // Fewer bytes than asked: what came, once the timeout has run out.
  MasterWrite("abc");
  EXPECT_EQ(port.Read(buf, 10, 50), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  EXPECT_EQ(port.Read(buf, 4, 30), 0);

  // Raw line: no translation of carriage return or line feed.
  MasterWrite("\r\n");
  EXPECT_EQ(port.Read(buf, 2, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "\r\n");
}

// The reader thread's way: one bounded wait, then whatever has come. A
// reopened line gets a new generation, so a reader knows its bytes are gone.
TEST_F(SerialPty, WaitReadTakesWhatIsThereWithinOneWait) {
  CSerial port;
  char buf[16];
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 10), -1);
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 8, 1, 0, 0), 1);
  const unsigned generation = port.Generation();
  MasterWrite("abc");
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 2000), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 20), 0);
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 8, 1, 0, 0), 1);  // reopened: closed first
  EXPECT_NE(port.Generation(), generation);
  port.Close();
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 10), -1);
}

// A reader that waits without a limit sleeps until bytes come; a close or
// a wake from another thread ends the wait, an open made before it does not.
TEST_F(SerialPty, UnlimitedWaitEndsForBytesACloseOrAWake) {
  CSerial port;
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 8, 1, 0, 0), 1);
  char buf[16];
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MasterWrite("x");
  });
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, -1), 1);  // not ended by its own open
  writer.join();

  std::thread waker([&port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port.Wake();
  });
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, -1), 0);
  waker.join();

  std::thread closer([&port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port.Close();
  });
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, -1), 0);
  closer.join();
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPty, WritesReachTheLineAndShortWritesAreErrors) {
  CSerial port;
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  EXPECT_EQ(port.Write("\x01\x02\x03\x04", 4), 4);
  char buf[4];
  ASSERT_EQ(read(m_master, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "\x01\x02\x03\x04");

  // Nobody reads the master: the line takes only part of a large block.
  std::vector<char> big(1 << 20, 'x');
  EXPECT_EQ(port.Write(big.data(), static_cast<int>(big.size())), -1);
  EXPECT_TRUE(logged("T::SERIAL::WRITE - ERROR\n"));
  EXPECT_FALSE(port.Failed());
}

// A reader or writer that waits for the line takes it configured: what it
// writes the moment the port is open is not flushed away by the opening.
TEST_F(SerialPty, WhatIsWrittenTheMomentThePortOpensReachesTheLine) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CSerial port;
    std::thread writer([&port] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!port.IsOpen() && std::chrono::steady_clock::now() < give_up) {
      }
      port.Write("x", 1);
    });
    ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
    writer.join();
    pollfd p{m_master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c = 0;
    ASSERT_EQ(read(m_master, &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
}

TEST_F(SerialPty, ClosedPortReadsMinusOneAndWritesNothing) {
  CSerial port;
  char buf[4];
  EXPECT_EQ(port.Read(buf, 4, 10), -1);
  EXPECT_EQ(port.Write("ab", 2), 0);
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  EXPECT_EQ(port.Close(), 1);
  EXPECT_EQ(port.Close(), 1);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Read(buf, 4, 10), -1);
}

// An unplugged adapter never answers again: the port says so, so its owner
// closes and reopens it instead of polling a dead line for ever.
TEST_F(SerialPty, DeviceThatGoesAwayIsReportedUntilReopened) {
  CSerial port;
  ASSERT_EQ(port.Open("PLC_BUS::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  close(m_master);
  m_master = -1;
  char buf[4];
  EXPECT_EQ(port.Read(buf, 4, 1000), -1);
  EXPECT_TRUE(port.Failed());
  EXPECT_TRUE(logged("PLC_BUS::SERIAL::READ - DEVICE FAILED: "));
  EXPECT_EQ(port.Read(buf, 4, 1000), -1);

  SetUp();
  ASSERT_EQ(port.Open("PLC_BUS::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  EXPECT_FALSE(port.Failed());
  MasterWrite("ok");
  EXPECT_EQ(port.Read(buf, 2, 0), 2);
}

// A line whose writes fail again and again (a full line its owner keeps
// writing to, a device gone) costs one line per kind of failure a minute,
// with the count of the failures between, not one per write; the device's
// going is said once.
TEST_F(SerialPty, WriteFailuresAreSaidOnceAMinutePerKindWithTheirCount) {
  CSerial port;
  port.Set_Log_Clock(&serial_test_clock);
  ASSERT_EQ(port.Open("DMX::", m_slave_path.c_str(), 9, 1, 0, 0), 1);
  const std::string failed = "DMX::SERIAL::WRITE - ERROR";
  // Nobody reads the master: the line takes a part of a large block (a
  // short write) or, full, nothing at all, each time.
  std::vector<char> big(1 << 20, 'x');
  for (int i = 0; i < 200; ++i) EXPECT_EQ(port.Write(big.data(), static_cast<int>(big.size())), -1);
  const std::size_t full_lines = serial_lines_with(failed);
  EXPECT_GE(full_lines, 1u);
  EXPECT_LE(full_lines, 2u);
  EXPECT_FALSE(port.Failed());
  g_serial_clock_ms += 60000;
  EXPECT_EQ(port.Write(big.data(), static_cast<int>(big.size())), -1);
  EXPECT_EQ(serial_lines_with(failed), full_lines + 1);
  EXPECT_EQ(serial_lines_with(" more failed writes since the last line)\n"), 1u);

  // The device goes: said once, and its failed writes once a minute too.
  close(m_master);
  m_master = -1;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(port.Write("C001L100", 8), -1);
  EXPECT_TRUE(port.Failed());
  EXPECT_EQ(serial_lines_with("DMX::SERIAL::WRITE - DEVICE FAILED: " + m_slave_path), 1u);
  EXPECT_EQ(serial_lines_with(failed), full_lines + 2);
}

// A Close from another thread ends a pending read at its next poll; a read
// that missed it would wait for its whole (here endless) timeout.
TEST_F(SerialPty, CloseFromAnotherThreadEndsAPendingRead) {
  CSerial port;
  ASSERT_EQ(port.Open("T::", m_slave_path.c_str(), 6, 1, 0, 0), 1);
  int result = 1;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = gettid();
    char buf[4];
    result = port.Read(buf, 4, INT_MAX);
  });
  EXPECT_TRUE(WaitFor([&] { return reader_tid != 0 && ThreadIsBlocked(reader_tid); }));
  port.Close();
  reader.join();
  EXPECT_LE(result, 0);
}

}  // namespace
