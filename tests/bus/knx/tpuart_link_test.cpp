// The TP-UART port and link against a simulated chip on a pseudo-terminal:
// line settings, the send procedure with its answers (which end the wait
// for them as they come), retries and reset, received frames, and a line
// that hangs up under the reader.
#include "bus/knx/tpuart_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/bus/knx/tpuart_sim_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

// The write of 0x7F from 1.1.250 to 1/2/3, as sent and as the chip
// reports it back.
const uint8_t kLinkOwn[3] = {1, 1, 250};

CEibMessage_Uart WriteFrame() {
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  const uint8_t dst[3] = {1, 2, 3};
  Netvar_Set_Address(t, dst);
  t.len = 2;
  t.data[0] = 0x7F;
  CEibMessage_Uart frame;
  EXPECT_TRUE(tp1_frame_from_telegram(t, kLinkOwn, false, frame));
  return frame;
}

// ------------------------------------------------------------ the port

class SerialEibPty : public ::testing::Test {
 protected:
  void SetUp() override {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m_master, 0);
    ASSERT_EQ(grantpt(m_master), 0);
    ASSERT_EQ(unlockpt(m_master), 0);
    m_slave = ptsname(m_master);
  }
  // A pseudo-terminal drops the parity bit, and some kernels refuse to set
  // it again unless the speed changes as well: back to the default speed.
  void LineToDefault() {
    struct termios tio;
    ASSERT_EQ(tcgetattr(m_master, &tio), 0);
    cfsetospeed(&tio, B38400);
    cfsetispeed(&tio, B38400);
    ASSERT_EQ(tcsetattr(m_master, TCSANOW, &tio), 0);
  }
  void TearDown() override {
    if (m_master >= 0) close(m_master);
  }
  int m_master = -1;
  std::string m_slave;
};

TEST_F(SerialEibPty, OpensInTheLineFormatOfTheChip) {
  struct Case {
    int speed;
    speed_t expected;
  } cases[] = {{9600, B9600}, {19200, B19200}, {38400, B19200}};
  for (const Case& c : cases) {
    LineToDefault();
    CSerial port(kTpUartSerialStyle);
    ASSERT_TRUE(tpuart_open_serial(port, m_slave.c_str(), c.speed));
    const int fd = open(m_slave.c_str(), O_RDWR | O_NOCTTY);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&tio), c.expected) << c.speed;
    // PARENB is not checked: a pseudo-terminal drops it.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARODD | CSTOPB), tcflag_t(CS8)) << c.speed;
    EXPECT_EQ(tio.c_lflag, 0u);
  }
}

TEST_F(SerialEibPty, OpenCloseAndWriteReportAsTheLogSays) {
  LogCapture log;
  CSerial port(kTpUartSerialStyle);
  EXPECT_FALSE(tpuart_open_serial(port, "/nonexistent/ttyKNX", 19200));
  EXPECT_TRUE(log.Contains("SERIAL_EIBD::open /nonexistent/ttyKNX\n"));
  // The device, the key that names it and the system's reason, so the
  // installer knows what to fix and where.
  EXPECT_TRUE(
      log.Contains("SERIAL_EIBD::Error while opening serial device: /nonexistent/ttyKNX (CommPort in "
                   "quorvan_eibd.ini): No such file or directory\n"));
  EXPECT_FALSE(port.IsOpen());
  const uint8_t b = 0x01;
  EXPECT_EQ(port.Write(&b, 1), 0);
  EXPECT_TRUE(log.Contains("SERIAL_EIBD::write - INVALID_HANDLE_VALUE\n"));

  ASSERT_TRUE(tpuart_open_serial(port, m_slave.c_str(), 19200));
  EXPECT_TRUE(log.Contains("SERIAL_EIBD::open - OK\n"));
  log.Clear();
  EXPECT_TRUE(tpuart_open_serial(port, m_slave.c_str(), 19200));  // already open: silent
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(port.Close(), 1);
  EXPECT_TRUE(log.Contains("SERIAL_EIBD::close m_fd_read\n"));
  EXPECT_TRUE(log.Contains("SERIAL_EIBD::close m_fd_write\n"));
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialEibPty, AHungUpLineIsReportedFailedNotSilent) {
  LogCapture log;
  CSerial port(kTpUartSerialStyle);
  ASSERT_TRUE(tpuart_open_serial(port, m_slave.c_str(), 19200));
  const uint8_t in[3] = {0x8B, 0x0B, 0x17};
  ASSERT_EQ(write(m_master, in, sizeof in), 3);
  uint8_t buf[8];
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 1000), 3);
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 20), 0);  // nothing more: a bounded wait
  close(m_master);
  m_master = -1;
  EXPECT_EQ(port.WaitRead(buf, sizeof buf, 1000), -1);
  EXPECT_TRUE(port.Failed());
  EXPECT_TRUE(log.Contains("SERIAL_EIBD::read - device failed: "));
}

// ------------------------------------------------------------ the link

class TpUartLinkSim : public ::testing::Test {
 protected:
  void SetUp() override {
    m_device = m_dir.file("ttyKNX");
    ASSERT_TRUE(m_sim.Start(m_device));
    // Pauses are recorded; the short one after a reset still passes, so
    // the simulated chip can prepare the line for the reopening.
    m_link.SetSleep([this](int ms) {
      // The link's own pause, not a wait of the test: passed on when short.
      if (ms < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pauses.push_back(ms);
    });
    m_link.SetFrameHandler([this](const CEibMessage_Uart& frame, int count, bool not_repeated) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_received.push_back({std::vector<uint8_t>(frame.Bytes(), frame.Bytes() + count), not_repeated});
    });
    ASSERT_TRUE(m_link.OpenPort(m_device.c_str()));
    m_link.StartReader();
  }
  void TearDown() override {
    m_link.StopReader();
    m_link.ClosePort();
    m_sim.Stop();
  }

  // Opens the line again, as a reset does: the simulated chip puts its
  // terminal back to the default speed at the reset, so the parity bit can
  // be set again.
  void ReopenLine() {
    const std::size_t resets = m_sim.Count("reset");
    ASSERT_TRUE(m_link.WriteReset());
    ASSERT_TRUE(m_sim.WaitFor("reset", 20000, resets + 1));
    ASSERT_TRUE(m_link.OpenPort(m_device.c_str()));
  }

  std::vector<int> Pauses() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pauses;
  }
  struct Received {
    std::vector<uint8_t> bytes;
    bool not_repeated;
  };
  std::vector<Received> ReceivedFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

  TempDir m_dir{"qv_tpuart_"};
  std::string m_device;
  TpUartSimProcess m_sim;
  DaemonLogConfig m_log;
  CTpUartLink m_link{m_log};
  std::mutex m_mutex;
  std::vector<int> m_pauses;
  std::vector<Received> m_received;
};

TEST_F(TpUartLinkSim, EveryAnswerOfTheChipEndsTheTryAndAWarningPausesTheNext) {
  struct Case {
    const char* answer;
    bool hex_trace;
    bool pause;  // the next send waits 1 s
  } cases[] = {
      {"ok", false, false},
      {"fail", false, false},  // the chip has done its own repetitions
      {"17", false, true},     // temperature warning, with the hex trace off
      {"17", true, true},      // ... and on
      {"57", false, false},    // temperature warning with receive error
      {"07", false, false},    // state indication without flags
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.hex_trace ? " traced" : ""));
    m_log.LogKNXHex = c.hex_trace ? 1 : 0;
    LogCapture log;
    ASSERT_TRUE(m_sim.Command(std::string("mode ") + c.answer));
    CEibMessage_Uart frame = WriteFrame();
    EXPECT_TRUE(m_link.SendFrame(frame));
    EXPECT_TRUE(m_sim.WaitFor("frame", 20000, ++sent));
    if (c.hex_trace) {
      // Traced by the reader after it has handed the answer to the sender.
      EXPECT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::TW TEMPERATURE WARN. = 1\n"); }));
    }

    ASSERT_TRUE(m_sim.Command("mode ok"));
    m_pauses.clear();
    EXPECT_TRUE(m_link.SendFrame(frame));
    EXPECT_TRUE(m_sim.WaitFor("frame", 20000, ++sent));
    const std::vector<int> pauses = Pauses();
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 1000), c.pause ? 1 : 0);
    EXPECT_EQ(log.Contains("EIBD_UART::WAIT 1 SECOND BECAUSE TEMP. WARNING\n"), c.pause);
  }
  // The stream the chip got, byte for byte.
  EXPECT_EQ(m_sim.Events("frame ").front(), "bc11fa0a03e200807fbc");
}

TEST_F(TpUartLinkSim, TheChipsAnswerEndsTheWaitAsItComesAndAnEarlierOneDoesNot) {
  LogCapture log;
  m_log.LogKNXHex = 1;
  ASSERT_TRUE(m_sim.Command("mode silent"));
  // An answer while no try waits: the next try must not take it for its own.
  ASSERT_TRUE(m_sim.Command("inject 8b"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::GOT RESPONSE OK: 0x8b\n"); }));
  // Far longer than any test: only the answer ends this wait.
  m_link.SetConfirmWaitMs(60000);
  std::atomic<int> result{-1};
  std::thread sender([&] {
    CEibMessage_Uart frame = WriteFrame();
    result = m_link.send(frame) ? 1 : 0;
  });
  EXPECT_TRUE(m_sim.WaitFor("frame", 20000, 1));
  EXPECT_EQ(result.load(), -1);
  ASSERT_TRUE(m_sim.Command("inject 8b"));
  EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }));
  sender.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(TpUartLinkSim, ASilentChipFailsFourTriesAndIsResetBeforeTheNextSend) {
  LogCapture log;
  ASSERT_TRUE(m_sim.Command("mode silent"));
  CEibMessage_Uart frame = WriteFrame();
  EXPECT_FALSE(m_link.SendFrame(frame));
  EXPECT_TRUE(m_sim.WaitFor("frame", 20000, 4));
  EXPECT_EQ(m_sim.Count("frame"), 4u);
  EXPECT_TRUE(m_sim.WaitFor("reset", 20000, 1));  // between the third and the fourth try
  EXPECT_TRUE(log.Contains("EIBD_UART::send() -> ERROR TIMEOUT\n"));
  EXPECT_EQ(m_link.m_reset_request.load(), 1);

  ASSERT_TRUE(m_sim.Command("mode ok"));
  EXPECT_TRUE(m_link.SendFrame(frame));
  EXPECT_TRUE(log.Contains("EIBD_UART::RESETTING TP-UART\n"));
  EXPECT_TRUE(m_sim.WaitFor("reset", 20000, 2));
  EXPECT_EQ(m_link.m_reset_request.load(), 0);
  EXPECT_TRUE(m_sim.WaitFor("frame", 20000, 5));
}

TEST_F(TpUartLinkSim, ASendOnAClosedPortFailsEveryTry) {
  LogCapture log;
  m_link.ClosePort();
  CEibMessage_Uart frame = WriteFrame();
  EXPECT_FALSE(m_link.SendFrame(frame));
  EXPECT_TRUE(log.Contains("EIBD_UART::send - serial port not open\n"));
  EXPECT_EQ(m_sim.Count("frame"), 0u);
}

TEST_F(TpUartLinkSim, OnlyWholeFramesWithAGoodChecksumReachTheHandler) {
  LogCapture log;
  const std::string good = "bc11fa0a03e200807fbc";
  const std::string repeated = "9c11fa0a03e200807f9c";
  const std::string bad_sum = "bc11fa0a03e200807fbd";
  // A header cut short, then silence: given up after the line gap.
  ASSERT_TRUE(m_sim.Command("inject bc11fa"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART BYTES_READ_COMPLETE: 3 != EIB_HEADER_SIZE: 6\n"); }));
  ASSERT_TRUE(m_sim.Command("inject " + repeated + bad_sum + good + "8b"));
  ASSERT_TRUE(WaitFor([&] { return ReceivedFrames().size() >= 2; }));
  // One more good frame: once it is in, the reader has taken every byte
  // before it, and nothing else came of them.
  ASSERT_TRUE(m_sim.Command("inject " + good));
  ASSERT_TRUE(WaitFor([&] { return ReceivedFrames().size() >= 3; }));
  const std::vector<Received> got = ReceivedFrames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].not_repeated);
  EXPECT_TRUE(got[1].not_repeated);
  EXPECT_EQ(got[1].bytes, (std::vector<uint8_t>{0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x7F, 0xBC}));
  EXPECT_EQ(got[2].bytes, got[1].bytes);
  EXPECT_TRUE(log.Contains("EIBD_UART check_eib_message - wrong checksum\n"));
}

TEST_F(TpUartLinkSim, ALineThatHangsUpIsReopenedAndReadAgain) {
  LogCapture log;
  ASSERT_TRUE(m_sim.Command("reopen"));  // hangs the old terminal up, the link now names a new one
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::static_reader - serial line failed, reopening"); }));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("SERIAL_EIBD::open - OK\n"); }));
  ASSERT_TRUE(m_sim.Command("inject bc11fa0a03e200807fbc"));
  EXPECT_TRUE(WaitFor([&] { return ReceivedFrames().size() == 1; }));
  ASSERT_TRUE(m_sim.Command("mode ok"));
  CEibMessage_Uart frame = WriteFrame();
  EXPECT_TRUE(m_link.SendFrame(frame));
}

TEST_F(TpUartLinkSim, ALineIsUpOnceItsChipAnswersAndASilentOneIsSaidAgainAndAgain) {
  LogCapture log;
  const std::string up = "EIBD_UART::serial line " + m_device + " up\n";
  const std::string silent = "EIBD_UART::serial line " + m_device + ": no answer from the TP-UART chip for ";
  // No chip listens: the line opens, but is not up; its silence is said,
  // naming the device, and said again after every further period, each
  // time with another reset.
  ASSERT_TRUE(m_sim.Command("mute on"));
  m_link.SetSilentMs(200, 300);
  ReopenLine();
  ASSERT_TRUE(m_link.WriteReset());
  ASSERT_TRUE(WaitFor([&] { return log.Count(silent) >= 2; }));
  EXPECT_TRUE(m_sim.WaitFor("reset", 20000, 4));
  EXPECT_FALSE(log.Contains(up));
  EXPECT_FALSE(m_link.ChipAnswered());

  // The chip comes: it answers the next reset, and the line is up.
  ASSERT_TRUE(m_sim.Command("mute off"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains(up); }));
  EXPECT_TRUE(m_link.ChipAnswered());
  EXPECT_EQ(log.Count(up), 1);

  // A line opened again waits for its chip's answer anew.
  log.Clear();
  ReopenLine();
  EXPECT_FALSE(m_link.ChipAnswered());
  ASSERT_TRUE(m_link.WriteReset());
  ASSERT_TRUE(WaitFor([&] { return log.Contains(up); }));
  EXPECT_FALSE(log.Contains(silent));
}

}  // namespace
