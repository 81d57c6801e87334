// Feeds arbitrary bytes to the PLC-BUS parsers: as a frame of the
// interface, as the panels' raw command message, and the first bytes as a
// unit's "cmd", "typ_actor" and "value" with a written value. A reply that
// parses has exactly the size its length byte gives; every command that is
// sent fits its frame.
#include <cstddef>
#include <cstdint>

#include "bus/plc_bus/plc_bus_frame.h"
#include "foundation/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlcBusReply reply;
  if (parse_plc_bus_frame(data, size, reply) == PlcBusParse::kOk) {
    if (size != plc_bus_frame_size(data[1])) __builtin_trap();
    if (reply.command > 0x0F) __builtin_trap();
  }
  PlcBusCommand command;
  if (parse_plc_bus_cmd_message(data, size, command)) {
    uint8_t frame[kPlcBusFrameSize];
    plc_bus_frame_to_bytes(command, (size & 1) != 0, frame);
    if (frame[0] != kPlcBusStart || frame[7] != kPlcBusEnd) __builtin_trap();
  }
  if (size >= 13) {
    const int cmd = qv::get_i32le(data);
    const int typ_actor = qv::get_i32le(data + 4);
    const int value = qv::get_i32le(data + 8);
    PlcBusWrite w;
    if (plc_bus_map_write(cmd, typ_actor, value, data[12], w)) {
      if (w.command > kPlcBusPresetDim) __builtin_trap();
      if (w.fade_countdown >= 0 && typ_actor != kPlcBusTimedFadeActor) __builtin_trap();
    }
  }
  return 0;
}
