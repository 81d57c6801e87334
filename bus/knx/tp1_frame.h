// KNX TP1 standard frames as the TP-UART chip sends and receives them, and
// their conversion to and from telegram records. Pure codec: no port, no
// thread, no settings; the KNX daemon and the TP-UART link call it.
//
// Frame layout (L = length field, 0..15; L + 8 bytes with the checksum):
//   0 control, 1-2 source, 3-4 destination, 5 address type/hop count/L,
//   6 transport control, 7 command bits + 6-bit value, 8.. data,
//   7 + L checksum (0xFF XOR bytes 0 .. 6 + L).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/telegram.h"

inline constexpr std::size_t kTp1BufferSize = 255;
inline constexpr std::size_t kTp1HeaderSize = 6;      // control byte up to the length byte
inline constexpr uint8_t kTp1MaxLength = 15;          // the 4-bit L field
inline constexpr std::size_t kTp1MaxFrameSize = 23;   // L = 15 plus 8
inline constexpr uint8_t kTp1ControlStandard = 0xBC;  // standard frame, not repeated, low priority
inline constexpr uint8_t kTp1DefaultHopCount = 6;

// A control byte that starts a standard frame: bit 7 set, bit 6 clear,
// bit 4 set, bits 1-0 clear (any priority, repeated or not).
inline bool tp1_is_frame_start(uint8_t control) { return (control & 0xD3) == 0x90; }

// Result of reading a frame from outside bytes.
enum class Tp1Result : uint8_t {
  kOk,
  kTooShort,        // fewer bytes than the header, or than L + 8
  kTooLong,         // more bytes than L + 8
  kBadControl,      // not a standard-frame control byte
  kBadChecksum,
};

const char* tp1_result_text(Tp1Result result);

// One TP1 frame and its TP-UART byte stream.
class CEibMessage_Uart {
 public:
  CEibMessage_Uart();
  virtual ~CEibMessage_Uart() = default;
  CEibMessage_Uart(const CEibMessage_Uart&) = default;
  CEibMessage_Uart& operator=(const CEibMessage_Uart&) = default;

  // Both buffers zero.
  void Clear();
  // Clear, then control 0xBC, group destination, hop count 6, L = 1 and cmd.
  void Init(uint8_t cmd);
  void SetHopCount(uint8_t hops);
  // Area and line are taken to their low four bits.
  void SetSource(const uint8_t (&src)[3]);
  // Main in bits 7-3 and middle in bits 2-0 of byte 3. Only middle groups
  // 0..7 fit: callers check with tp1_destination_fits first.
  void SetDestination(const uint8_t (&dst)[3]);
  void SetCommand(uint8_t cmd);
  // len <= 1: data[0]'s low six bits go into byte 7 and L := len.
  // len >= 2: data[0 .. len-2] go to bytes 8.. and L := len. Writes the
  // checksum. A len above 15 does not fit L: returns false, frame unchanged.
  // `data` must hold max(len - 1, 1) bytes.
  bool SetData(const uint8_t* data, uint8_t len);

  void GetSource(uint8_t (&src)[3]) const;
  // Main from bits 6-3 of byte 3.
  void GetDestination(uint8_t (&dst)[3]) const;
  uint8_t GetCommand() const;
  // L <= 1: the 6-bit value into buffer[0]; else up to min(L - 1, size)
  // bytes from byte 8. Returns L.
  int GetData(uint8_t* buffer, std::size_t size) const;

  uint8_t Length() const { return m_frame[5] & 0x0F; }
  int FrameSize() const { return Length() + 8; }
  // Bit 5 of the control byte: 1 = first transmission, 0 = a repetition.
  bool NotRepeated() const { return (m_frame[0] & 0x20) != 0; }
  // Bit 7 of byte 5: the destination is a group address.
  bool GroupDestination() const { return (m_frame[5] & 0x80) != 0; }
  uint8_t Checksum() const { return m_frame[7 + Length()]; }
  uint8_t ComputeChecksum() const;
  // True when the checksum byte matches, for every L.
  bool check_eib_message() const;

  // Fills the byte stream for the chip: (0x80 + i, byte i) for i = 0 .. L+6,
  // then (0x40 + L + 7, checksum). Returns its length, 2 x (L + 8).
  int EncodeUart();

  // One trace line of the frame, and the multi-line decode used when a
  // received frame is dropped.
  void Trace(const char* prefix) const;
  void Dump(const char* title) const;

  const uint8_t* Bytes() const { return m_frame; }
  const uint8_t* Stream() const { return m_stream; }

  // Takes exactly one frame of L + 8 bytes from outside, checked before use.
  friend Tp1Result parse_tp1_frame(const uint8_t* data, std::size_t size, CEibMessage_Uart& out);

 private:
  uint8_t m_frame[kTp1BufferSize];
  uint8_t m_stream[kTp1BufferSize];
};

// Reads one complete frame (control byte to checksum). The frame object is
// written for kOk and, so that it can be dumped, for kBadChecksum; for the
// other results it is left alone.
Tp1Result parse_tp1_frame(const uint8_t* data, std::size_t size, CEibMessage_Uart& out);

// A group address that a TP1 frame (and a cEMI frame) can carry without
// changing it: main 0..15 (above is internal to this system) and middle
// 0..7 (the three bits the frame has for it).
bool tp1_destination_fits(const uint8_t (&dst)[3]);

// The frame for a telegram to send: command, destination, len and data of
// the telegram, source `own_addr`, hop count 7 when routing_hops7 is set,
// else 6. A destination that does not fit, or a len of 0 or above 15, is
// refused with a log line and false: such a frame would reach another group
// or carry a cut value.
bool tp1_frame_from_telegram(const TelegramRecord& t, const uint8_t (&own_addr)[3], bool routing_hops7,
                             CEibMessage_Uart& frame);

// Why a received frame does or does not become a telegram.
enum class Tp1Telegram : uint8_t {
  kOk,
  kIndividual,      // addressed to a device, not a group: not a group telegram
  kNoValue,         // L = 0: no application byte, so no command or value
  kInternalMain,    // main group above 15 cannot be told from this system's internal addresses
};

// Decodes a received frame into a telegram: origin FROM_EIBD, source,
// destination, command from the top two bits of byte 7, len and up to 14
// data bytes. Anything but kOk leaves `t` cleared and must not be routed.
Tp1Telegram tp1_frame_to_telegram(const CEibMessage_Uart& frame, TelegramRecord& t);
