// Frames of the alarm panel's serial link. Both sides frame a message the
// same way:
//
//   STX, L, L, STX, A, F, N, data (L - 3 bytes), checksum, ETX
//
// with L the number of data bytes + 3 and the checksum the 8-bit sum of A,
// F, N and the data. Outside frames the line carries the control bytes ENQ
// (request to send), ACK (ready / frame taken) and NAK (frame refused).
//
// The message record, the frames we build from it, the readers of received
// headers and frames (pure functions over the received bytes) and the trace
// line of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

inline constexpr uint8_t kAbiStx = 0x02;
inline constexpr uint8_t kAbiEtx = 0x03;
inline constexpr uint8_t kAbiEnq = 0x05;
inline constexpr uint8_t kAbiAck = 0x06;
inline constexpr uint8_t kAbiNak = 0x15;

// STX, L, L, STX, A, F, N.
inline constexpr std::size_t kAbiHeaderSize = 7;
// The most data bytes a received message may carry (L = 67).
inline constexpr std::size_t kAbiMaxData = 64;
// The most data bytes a header can announce (L = 255): what the link reads
// before it refuses the length, so the line stays in step.
inline constexpr std::size_t kAbiMaxAnnounced = 252;
// Header, announced data, checksum and ETX.
inline constexpr std::size_t kAbiMaxWire = kAbiHeaderSize + kAbiMaxAnnounced + 2;

// One message: what we queue for the panel, or what the panel sent.
struct AbiMsg {
  uint8_t count = 0;  // data bytes (L - 3)
  uint8_t A = 0;      // bus address
  uint8_t F = 0;      // function code
  uint8_t N = 0;      // number: sub-function, group or object
  uint8_t data[kAbiMaxData] = {};
  uint8_t checksum = 0;     // (A + F + N + data) mod 256
  uint8_t wire_length = 0;  // count + 9
  uint8_t wire[kAbiHeaderSize + kAbiMaxData + 2] = {};
};

// (A + F + N + the data bytes) mod 256.
uint8_t abi_checksum(uint8_t a, uint8_t f, uint8_t n, const uint8_t* data, std::size_t count);

// A message with its checksum and its frame on the line; at most
// kAbiMaxData data bytes (our own messages carry at most three).
AbiMsg AbiMsg_Make(uint8_t a, uint8_t f, uint8_t n, std::initializer_list<uint8_t> data = {});
AbiMsg AbiMsg_Make(uint8_t a, uint8_t f, uint8_t n, const uint8_t* data, std::size_t count);

// Why a received header or frame is refused.
enum class AbiFrame {
  kOk,
  kTooShort,        // fewer bytes than the header or the length announce
  kLengthMismatch,  // the two length bytes differ
  kBadLength,       // L below 3 or above 67 (more than 64 data bytes)
  kBadChecksum,
  kBadEnd,          // the closing byte is not ETX
  kTooLong,         // bytes after the ETX
};

// The seven header bytes as they came. The STX bytes are not compared: the
// panel's own framing is judged by the lengths and the checksum.
struct AbiHeader {
  uint8_t l1 = 0;
  uint8_t l2 = 0;
  uint8_t a = 0;
  uint8_t f = 0;
  uint8_t n = 0;
  // Data bytes that follow on the line whatever the verdict: L1 - 3 when
  // L1 is above 3, else 0.
  std::size_t announced = 0;
};

// Reads a header from the first kAbiHeaderSize bytes (fields filled even
// when the lengths are refused, so the caller can read on past them):
// kTooShort, kLengthMismatch, kBadLength or kOk.
AbiFrame parse_abi_header(const uint8_t* data, std::size_t size, AbiHeader& out);

// Reads one whole frame (header, data, checksum, ETX, nothing after it) into
// out. Only a frame that passes every check is stored.
AbiFrame parse_abi_frame(const uint8_t* data, std::size_t size, AbiMsg& out);

// The function code's name as the trace shows it at the older release.
const char* abi_function_name(uint8_t f);

// The trace line of a message, "\n" included: the direction prefix, the
// function's name at the older release, then A, F, N, the length and the
// data bytes for a message that carries data.
std::string abi_trace_line(const char* prefix, const AbiMsg& m);
