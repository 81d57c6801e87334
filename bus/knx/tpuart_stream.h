// The byte stream that a TP-UART chip sends on its serial line, taken apart
// one byte at a time: confirmations of our own sends, state indications and
// received bus frames. A pure state machine: the TP-UART reader feeds it the
// bytes it reads and tells it when the line has gone quiet; it holds no port,
// thread or setting. Malformed input is dropped here, with one log line per
// kind per minute: a noisy line must not fill the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/knx/tp1_frame.h"
#include "foundation/drop_log.h"

// Bytes to and from the chip.
inline constexpr uint8_t kTpUartResetRequest = 0x01;
inline constexpr uint8_t kTpUartResetIndication = 0x03;
inline constexpr uint8_t kTpUartConfirmOk = 0x8B;
inline constexpr uint8_t kTpUartConfirmFail = 0x0B;
// State indication flags (low four bits 0111).
inline constexpr uint8_t kTpUartSlaveCollision = 0x80;
inline constexpr uint8_t kTpUartReceiveError = 0x40;
inline constexpr uint8_t kTpUartTransmitError = 0x20;
inline constexpr uint8_t kTpUartTemperatureWarning = 0x10;

inline bool tpuart_is_state_indication(uint8_t b) { return (b & 0x0F) == 0x07; }

// A state indication that asks the next send to wait: temperature warning
// without receive error.
inline bool tpuart_temperature_warning(uint8_t b) {
  return tpuart_is_state_indication(b) && (b & kTpUartTemperatureWarning) && !(b & kTpUartReceiveError);
}

enum class TpUartItemKind : uint8_t {
  kNone,             // byte taken, nothing complete yet
  kConfirmOk,        // 0x8B
  kConfirmFail,      // 0x0B
  kStateIndication,  // low four bits 0111
  kWrongControl,     // a single byte that is nothing of the above (logged)
  kFrame,            // a complete frame with a good checksum: see Frame()
  kDropped,          // an unfinished or corrupt frame (logged)
};

// What one byte (or a quiet line) completed. `count` is what the reader
// passes on as the number of bytes read: 1 for a single service byte,
// L + 8 for a frame, 0 for a dropped frame or nothing.
struct TpUartItem {
  TpUartItemKind kind = TpUartItemKind::kNone;
  uint8_t byte = 0;           // the single byte, for the single-byte kinds
  int count = 0;
  bool not_repeated = false;  // frames only: control bit 5
};

class CTpUartStream {
 public:
  // Kinds of dropped input, each logged once a minute at most.
  // The chip's answer to a reset (the byte 0x03) comes at every open and
  // after a failed send: it is said in the words of any wrong control byte,
  // but as a notice and counted apart, so that noise on the line stays a
  // warning of its own.
  enum DropKind { kDropWrongControl, kDropChecksum, kDropShortHeader, kDropShortBody, kDropResetAnswer, kDropKinds };

  CTpUartStream() : m_drops(kDropKinds) {}
  // Takes the next received byte. After kFrame the frame is in Frame()
  // until the next call.
  TpUartItem Push(uint8_t byte);
  // The line went quiet: a frame still waiting for bytes is logged with the
  // bytes it has and dropped (kDropped); otherwise kNone.
  TpUartItem Timeout();
  // Forgets a partial frame silently (after the port was reopened).
  void Reset() { m_have = 0; }
  bool InFrame() const { return m_have != 0; }
  const CEibMessage_Uart& Frame() const { return m_frame; }
  // Drops of a kind since the start, logged or not.
  uint64_t DropCount(int kind) const { return m_drops.Count(kind); }

 private:
  uint8_t m_buf[kTp1MaxFrameSize] = {};
  std::size_t m_have = 0;
  CEibMessage_Uart m_frame;
  qv::DropLog m_drops;
};

// The state trace of one reader result (the caller calls it only while the
// hex trace of the KNX side is on): the frame's trace line, or for a single
// byte the response line and the flag lines. Whether a state indication asks
// the next send to wait is tpuart_temperature_warning's answer, not this
// trace's.
void tpuart_trace_state(const TpUartItem& item, const CEibMessage_Uart& frame);
