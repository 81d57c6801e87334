// The loop of a serial device daemon, with a device of one-byte readings on
// a pseudo-terminal: each reading is published, a failed reading closes the
// line and the next pass opens it again at once, the minute's refresh
// reaches the next reading only, and a configuration with nothing to read
// waits for the stop instead of passing again and again.
#include "devices/common/serial_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "devices/common/serial_bytes.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_for.h"

namespace {

class OneByteDevice : public CSerialDeviceDaemon {
 public:
  OneByteDevice(CDaemonHost& host, std::string port) : CSerialDeviceDaemon(host, FROM_ELSNER, Reopen::kAtOnce),
                                                        m_port(std::move(port)) {}
  ~OneByteDevice() override { close(); }
  int start() override {
    close();
    return open(1, 0, "ONEBYTE");
  }

  std::atomic<bool> idle{false};
  std::atomic<int> opens{0};
  std::atomic<int> idle_passes{0};
  std::atomic<int> readings{0};
  std::atomic<int> refreshed{0};
  std::atomic<int> last{0};

 private:
  bool Open_Line() override {
    ++opens;
    return m_serial.Open("ONEBYTE::", m_port.c_str(), 8, 1, 0, 0) != 0;
  }
  Reading Read_Reading() override {
    if (idle) {
      ++idle_passes;
      return Reading::kIdle;
    }
    uint8_t b = 0;
    switch (read_device_byte(m_serial, b, 0, m_stop_request)) {
      case DeviceByte::kByte: break;
      case DeviceByte::kFailed: return Reading::kFailed;
      case DeviceByte::kMiss:
      case DeviceByte::kStopped: return Reading::kSilent;
    }
    if (b == 'X') return Reading::kFailed;  // nonsense from the device
    last = b;
    return Reading::kData;
  }
  void Publish(bool refresh) override {
    ++readings;
    if (refresh) ++refreshed;
  }

  std::string m_port;
};

TEST(SerialDevice, ReadingsArePublishedAndAFailedOneReopensTheLine) {
  PtyPair line([](int, const uint8_t*, std::size_t) {});
  RecordingHost host;
  OneByteDevice device(host, line.Name());
  ASSERT_EQ(device.start(), 1);
  ASSERT_TRUE(Send_Until(line, "a", [&] { return device.last.load() == 'a'; }));
  EXPECT_EQ(device.opens.load(), 1);
  EXPECT_EQ(device.refreshed.load(), 0);

  // Nonsense closes the line; it is open again for the next reading.
  line.Send("X", 1);
  ASSERT_TRUE(WaitFor([&] { return device.opens.load() == 2; }));
  ASSERT_TRUE(Send_Until(line, "b", [&] { return device.last.load() == 'b'; }));

  // The refresh goes with the next reading, once.
  device.Thread_OnTimer_60s();
  ASSERT_TRUE(Send_Until(line, "c", [&] { return device.last.load() == 'c'; }));
  ASSERT_TRUE(Send_Until(line, "d", [&] { return device.last.load() == 'd'; }));
  EXPECT_EQ(device.refreshed.load(), 1);
  device.close();
}

TEST(SerialDevice, NothingToReadWaitsForTheStop) {
  PtyPair line([](int, const uint8_t*, std::size_t) {});
  RecordingHost host;
  OneByteDevice device(host, line.Name());
  device.idle = true;
  ASSERT_EQ(device.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return device.idle_passes.load() >= 1; }));
  EXPECT_EQ(device.close(), 1);
  EXPECT_EQ(device.idle_passes.load(), 1) << "the worker passed again without work";
  EXPECT_EQ(device.m_thread_running.load(), 0);
}

}  // namespace
