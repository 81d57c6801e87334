// Reads of the serial device drivers; see serial_bytes.h.
#include "devices/common/serial_bytes.h"

namespace {

constexpr int kDefaultByteMs = 80;
constexpr int kStopCheckMs = 100;
// Added to a byte's wait: a miss lasts the byte's time and this.
constexpr int kMissPauseMs = 10;

template <class Flag>
int read_bytes(CSerial& serial, uint8_t* buffer, int count, int timeout_ms, const std::atomic<Flag>& stop) {
  // Without a time-out the budget scales with the count, for example 3 bytes give 240 ms.
  int left = timeout_ms > 0 ? timeout_ms : count * kDefaultByteMs;
  int got = 0;
  while (got < count && left > 0 && !stop.load()) {
    // Waits are cut into steps of at most 100 ms so the stop flag is checked between them; 250 ms
    // runs as 100, 100 and 50.
    const int step = left < kStopCheckMs ? left : kStopCheckMs;
    const int n = serial.Read(buffer + got, count - got, step);
    // A failure after some bytes still returns those bytes; -1 comes only when nothing was read.
    if (n < 0) return got > 0 ? got : -1;
    got += n;
    // The budget shrinks by the whole step even when Read returned early with bytes.
    left -= step;
  }
  return got;
}

}  // namespace

int read_device_bytes(CSerial& serial, uint8_t* buffer, int count, int timeout_ms, const std::atomic<uint8_t>& stop) {
  return read_bytes(serial, buffer, count, timeout_ms, stop);
}

int read_device_bytes(CSerial& serial, uint8_t* buffer, int count, int timeout_ms, const std::atomic<bool>& stop) {
  return read_bytes(serial, buffer, count, timeout_ms, stop);
}

DeviceByte read_device_byte(CSerial& serial, uint8_t& byte, int timeout_ms, const std::atomic<uint8_t>& stop) {
  // With timeout_ms 0 the single byte waits 80 + 10 = 90 ms in all.
  const int n =
      read_device_bytes(serial, &byte, 1, (timeout_ms > 0 ? timeout_ms : kDefaultByteMs) + kMissPauseMs, stop);
  if (n < 0) return DeviceByte::kFailed;
  if (n == 1) return DeviceByte::kByte;
  // A read without a byte is classed as stopped when the flag is set, otherwise as an ordinary
  // miss.
  if (stop.load() != 0) return DeviceByte::kStopped;
  return DeviceByte::kMiss;
}
