// The frames of a PLC-BUS interface; see plc_bus_frame.h.
#include "bus/plc_bus/plc_bus_frame.h"

#include <initializer_list>

#include "foundation/bytes.h"

namespace {

// Clamps to a byte, so 300 becomes 255 and -4 becomes 0.
uint8_t byte_of(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The command a unit's "cmd" stands for; false for none.
bool command_of(int cmd, uint8_t v, PlcBusWrite& out) {
  if (cmd < 0 || cmd > 255) return false;
  // Numbers up to 245 are sent as they stand; 246 to 254 index the table below, so 246 is dim and
  // 254 is preset dim.
  if (cmd <= 245) {
    out.command = static_cast<uint8_t>(cmd);
    return true;
  }
  static constexpr uint8_t kTable[9] = {kPlcBusDim,    kPlcBusOff,  kPlcBusFadeStop, kPlcBusBright,   kPlcBusOn,
                                        kPlcBusFadeStop, kPlcBusDim, kPlcBusBright,   kPlcBusPresetDim};
  if (cmd < 255) {
    out.command = kTable[cmd - 246];
    return true;
  }
  // 255 switches by the value: on at full level or off.
  out.command = v != 0 ? kPlcBusOn : kPlcBusOff;
  out.data1 = v != 0 ? 100 : 0;
  return true;
}

}  // namespace

// The room code is not masked: only its low four bits survive the cast, so room 2, unit 3 gives
// 0x23.
uint8_t plc_bus_home_unit(int room_code, int unit_code) {
  return static_cast<uint8_t>((room_code << 4) | (unit_code & 0x0F));
}

void plc_bus_frame_to_bytes(const PlcBusCommand& c, bool type1, uint8_t (&out)[kPlcBusFrameSize]) {
  uint8_t command = c.command;
  // The flags are ORed onto the command number: on (2) with ack on a type 1 interface is 0x62.
  if (c.ack) command |= kPlcBusAckBit;
  if (type1) command |= kPlcBusType1Bit;
  qv::ByteWriter w(out, sizeof out);
  for (uint8_t b : {kPlcBusStart, kPlcBusLength, c.user, c.home_unit, command, c.data1, c.data2, kPlcBusEnd}) w.u8(b);
}

bool plc_bus_map_write(int cmd, int typ_actor, int value, uint8_t v, PlcBusWrite& out) {
  PlcBusWrite w;
  if (!command_of(cmd, v, w)) return false;
  const bool timed = typ_actor == kPlcBusTimedFadeActor;
  // The branches rely on the numbers' order. 0 to 3 carry no data, 4 and 5 carry the level, and 6
  // to 11 carry nothing. 12 takes v and value; 13 and above send nothing.
  if (w.command <= kPlcBusOff) {
    if (timed) w.fade_countdown = value > 0 ? value : 0;
  } else if (w.command <= kPlcBusBright) {
    w.data1 = byte_of(value);
    // A timed dim or bright with value 0 still counts down at least 1 second.
    if (timed) w.fade_countdown = value > 0 ? value : 1;
  } else if (w.command <= kPlcBusFadeStop) {
    w.data1 = 0;
  } else if (w.command == kPlcBusPresetDim) {
    w.data1 = v;
    w.data2 = byte_of(value);
  } else {
    return false;
  }
  // On false, out is left untouched.
  out = w;
  return true;
}

// Length 0x05 gives 8 bytes, the size of a sent frame.
std::size_t plc_bus_frame_size(uint8_t length) { return (length & 0x0Fu) + 3u; }

PlcBusParse parse_plc_bus_frame(const uint8_t* data, std::size_t size, PlcBusReply& out) {
  if (data == nullptr || size == 0) return PlcBusParse::kEmpty;
  qv::ByteReader r(data, size);
  if (r.u8() != kPlcBusStart) return PlcBusParse::kBadStart;
  const uint8_t length = r.u8();
  if (!r.ok()) return PlcBusParse::kTruncated;
  const std::size_t frame = plc_bus_frame_size(length);
  // A buffer must hold exactly one frame; longer input is refused, not split.
  if (size < frame) return PlcBusParse::kTruncated;
  if (size > frame) return PlcBusParse::kTooLong;
  // user, home/unit, command and data 1 at least, then the end byte.
  if ((length & 0x0F) < 4) return PlcBusParse::kNoCommand;
  PlcBusReply reply;
  reply.user = r.u8();
  reply.home_unit = r.u8();
  // This drops the ack and type 1 bits.
  reply.command = r.u8() & 0x0F;
  reply.data1 = r.u8();
  // With length 4, data2 stays 0.
  if ((length & 0x0F) >= 5) reply.data2 = r.u8();
  if (!r.ok()) return PlcBusParse::kTruncated;
  out = reply;
  return PlcBusParse::kOk;
}

bool parse_plc_bus_cmd_message(const uint8_t* data, std::size_t size, PlcBusCommand& out) {
  if (data == nullptr || size < kPlcBusCmdMessageSize) return false;
  qv::ByteReader r(data, size);
  PlcBusCommand c;
  c.user = static_cast<uint8_t>(r.u32le());
  c.home_unit = static_cast<uint8_t>(r.u32le());
  c.command = static_cast<uint8_t>(r.u32le());
  // The unused fourth field is read only to reach data 1.
  r.u32le();
  c.data1 = static_cast<uint8_t>(r.u32le());
  c.data2 = static_cast<uint8_t>(r.u32le());
  c.ack = r.u32le() != 0;
  if (!r.ok()) return false;
  out = c;
  return true;
}
