// Feeds arbitrary bytes to the CAN daemon's parsers: the first 12 bytes as a
// received frame (identifier, flags, length, data), the rest as the payload
// of the panels' SDO requests. A segmented request that parses must point
// its data inside the payload; every frame the server builds must be valid
// on the wire.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/can/can_frames.h"
#include "foundation/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 12) {
    CanFrame f;
    f.id = qv::get_u32le(data) & kCanExtendedIdMask;
    f.extended = (data[0] & 1) != 0;
    f.remote = (data[0] & 2) != 0;
    f.dlc = data[1] % 16;
    std::memcpy(f.data, data + 4, 8);
    const CanFrameClass c = can_classify_frame(f.id, static_cast<int32_t>(qv::get_u16le(data + 2)) - 100);
    if (c.kind != CanFrameKind::kOther && c.kind != CanFrameKind::kInterServer && (c.node < 0 || c.node >= kCanNodes))
      __builtin_trap();
    const SdoReply reply = can_sdo_parse_reply(f);
    if (reply.size > 4) __builtin_trap();
    double analog[4];
    can_analog_values(f, analog);
    (void)can_inter_svr_parse(f);
    (void)can_trace_line("<-CAN-", f, (data[0] & 4) != 0);
    uint8_t msg[kCanSdoMessageSize];
    can_sdo_read_ok_message(c.node, reply, msg);
  }
  CanSdoRequest req;
  if (parse_can_sdo_request(data, size, req)) {
    CanFrame out;
    if (can_sdo_write_frame(req.node, req.index, req.sub, req.size, req.data, out) != (req.size >= 1 && req.size <= 4))
      __builtin_trap();
    if ((req.size >= 1 && req.size <= 4) && !can_frame_valid(out)) __builtin_trap();
    if (!can_frame_valid(can_sdo_read_frame(req.node, req.index, req.sub))) __builtin_trap();
  }
  CanSegmentedRequest seg;
  if (parse_can_segmented_request(data, size, seg) == CanSegmentedParse::kOk) {
    if (seg.data < data || seg.data + seg.size > data + size) __builtin_trap();
    uint32_t offset = 0;
    for (uint32_t left = seg.size; left > 0;) {
      const uint32_t k = left < kSdoSegmentBytes ? left : static_cast<uint32_t>(kSdoSegmentBytes);
      const CanFrame s = can_sdo_segment_frame(seg.node, 0, seg.data + offset, k, k == left);
      if (!can_frame_valid(s)) __builtin_trap();
      left -= k;
      offset += k;
    }
  }
  return 0;
}
