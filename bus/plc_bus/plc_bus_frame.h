// The frames of a PLC-BUS interface on its serial line, as pure functions:
// the 8-byte command frame, the mapping of a written unit value to a
// command, the interface's replies and the panels' raw command message.
//
//   sent:      02 05 user home/unit command data1 data2 03
//   received:  02 len, then (len & 0x0F) + 1 bytes: user home/unit command
//              data1 data2 end (for the usual len 5)
//
// The home/unit byte is (room_code << 4) | (unit_code & 0x0F). The command
// byte carries the command number, 0x20 when an acknowledgement is asked
// for and 0x40 for interfaces of type 1; only its low four bits count in a
// reply.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kPlcBusStart = 0x02;
inline constexpr uint8_t kPlcBusLength = 0x05;
inline constexpr uint8_t kPlcBusEnd = 0x03;
inline constexpr std::size_t kPlcBusFrameSize = 8;
inline constexpr uint8_t kPlcBusAckBit = 0x20;
inline constexpr uint8_t kPlcBusType1Bit = 0x40;

inline constexpr uint8_t kPlcBusOn = 2;
inline constexpr uint8_t kPlcBusOff = 3;
inline constexpr uint8_t kPlcBusDim = 4;
inline constexpr uint8_t kPlcBusBright = 5;
inline constexpr uint8_t kPlcBusFadeStop = 11;
inline constexpr uint8_t kPlcBusPresetDim = 12;
inline constexpr uint8_t kPlcBusStateOn = 13;
inline constexpr uint8_t kPlcBusStateOff = 14;
inline constexpr uint8_t kPlcBusStateRequest = 15;

// The actor type whose dim and bright get a timed fade stop.
inline constexpr int kPlcBusTimedFadeActor = 2;

struct PlcBusCommand {
  uint8_t user = 0;
  uint8_t home_unit = 0;
  uint8_t command = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  bool ack = false;
};

uint8_t plc_bus_home_unit(int room_code, int unit_code);
void plc_bus_frame_to_bytes(const PlcBusCommand& command, bool type1, uint8_t (&out)[kPlcBusFrameSize]);

// What a write telegram with first data byte v makes of a unit with the
// configured "cmd", "typ_actor" and "value": the command with its data, and
// the fade countdown in seconds that follows it (-1: left as it is). False
// when the unit sends nothing (commands 13 and above, "cmd" above 255).
// Values beyond a byte saturate at 255.
struct PlcBusWrite {
  uint8_t command = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  int fade_countdown = -1;
};
bool plc_bus_map_write(int cmd, int typ_actor, int value, uint8_t v, PlcBusWrite& out);

// A frame of the interface.
enum class PlcBusParse : uint8_t {
  kOk,
  kEmpty,
  kBadStart,   // not 0x02
  kTruncated,  // fewer bytes than the length byte says
  kTooLong,    // bytes after the frame
  kNoCommand,  // a frame too short to carry a command and its data 1
};
struct PlcBusReply {
  uint8_t user = 0;
  uint8_t home_unit = 0;
  uint8_t command = 0;  // low four bits of the command byte
  uint8_t data1 = 0;
  uint8_t data2 = 0;    // 0 when the frame is too short to carry it
};
// The size a frame with this length byte has: (len & 0x0F) + 3.
std::size_t plc_bus_frame_size(uint8_t length);
PlcBusParse parse_plc_bus_frame(const uint8_t* data, std::size_t size, PlcBusReply& out);

// Client message 220: seven little-endian int32 {user, home/unit, command,
// unused, data 1, data 2, acknowledgement}; the first three and the data
// are sent as their low bytes. False for fewer than 28 bytes.
inline constexpr std::size_t kPlcBusCmdMessageSize = 28;
bool parse_plc_bus_cmd_message(const uint8_t* data, std::size_t size, PlcBusCommand& out);
