// The CAN daemon's frames and client messages; see can_frames.h.
#include "bus/can/can_frames.h"

#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/eis_codec.h"

namespace {

// Gives the node as the id's offset from `base` when the id lies in [base, base + kCanNodes), e.g.
// base + 3 gives node 3; otherwise `node` is left untouched.
bool node_range(uint32_t id, uint32_t base, int& node) {
  if (id < base || id >= base + kCanNodes) return false;
  node = static_cast<int>(id - base);
  return true;
}

// Every frame we send has a standard id, since the id is masked to kCanStandardIdMask, and always
// a DLC of 8, so unused data bytes go out as the frame's defaults.
CanFrame server_frame(uint32_t id) {
  CanFrame f;
  f.id = id & kCanStandardIdMask;
  f.dlc = 8;
  return f;
}

uint32_t node_id(uint32_t base, int node) { return base + static_cast<uint32_t>(node); }

// SDO layout: byte 0 is the command, bytes 1 and 2 the index (little-endian), byte 3 the subindex.
// Bytes 4 to 7 are left for the caller to fill.
CanFrame sdo_frame(int node, uint8_t command, uint16_t index, uint8_t sub) {
  CanFrame f = server_frame(node_id(kCanIdSdo, node));
  f.data[0] = command;
  qv::put_u16le(f.data + 1, index);
  f.data[3] = sub;
  return f;
}

}  // namespace

// The table is searched in order, and the first base whose node range holds the id wins. An
// inter-server id that also falls inside one of these ranges is therefore classified by that
// range, not as kInterServer.
CanFrameClass can_classify_frame(uint32_t id, int32_t inter_server_node_id) {
  static constexpr struct {
    uint32_t base;
    CanFrameKind kind;
  } kNodeFrames[] = {
      {kCanIdAnalog1, CanFrameKind::kAnalog1to4},   {kCanIdAnalog5, CanFrameKind::kAnalog5to8},
      {kCanIdDigitalInputs, CanFrameKind::kDigitalInputs}, {kCanIdOutputs, CanFrameKind::kOutputs1to8},
      {kCanIdOutput9, CanFrameKind::kOutput9},      {kCanIdSdoAck, CanFrameKind::kSdoAck},
      {kCanIdSdo, CanFrameKind::kSdoData},
  };
  // node_range writes c.node only on a match, so a miss reaches the reset to -1 below.
  CanFrameClass c;
  for (const auto& f : kNodeFrames) {
    if (node_range(id, f.base, c.node)) {
      c.kind = f.kind;
      return c;
    }
  }
  c.node = -1;
  if (id == can_inter_svr_id(inter_server_node_id)) c.kind = CanFrameKind::kInterServer;
  return c;
}

// Maps an expedited SDO command byte to its data size. For example, 0x2B and 0x4B both give 2
// bytes. Any other command gives 0.
uint8_t can_sdo_expedited_size(uint8_t command) {
  switch (command) {
    case 0x23:
    case 0x43:
      return 4;
    case 0x27:
    case 0x47:
      return 3;
    case 0x2B:
    case 0x4B:
      return 2;
    case 0x2F:
    case 0x4F:
      return 1;
    default:
      return 0;
  }
}

SdoReply can_sdo_parse_reply(const CanFrame& frame) {
  SdoReply r;
  r.index = qv::get_u16le(frame.data + 1);
  r.sub = frame.data[3];
  r.size = can_sdo_expedited_size(frame.data[0]);
  // Only `size` bytes are copied into a zeroed word, so the unused high bytes read as zero. For
  // example, command 0x4B with bytes 4 and 5 equal to 0x34 0x12 gives data 0x1234. An unknown
  // command gives data 0.
  uint8_t word[4] = {};
  std::memcpy(word, frame.data + 4, r.size);
  r.data = qv::get_u32le(word);
  return r;
}

CanFrame can_sdo_read_frame(int node, uint16_t index, uint8_t sub) {
  return sdo_frame(node, kSdoReadRequest, index, sub);
}

bool can_sdo_write_frame(int node, uint16_t index, uint8_t sub, uint8_t size, const uint8_t (&data)[4],
                         CanFrame& out) {
  // Indexed by size: size 1 gives 0x2F and size 4 gives 0x23. Slot 0 is never used because of the
  // range check below.
  static constexpr uint8_t kWriteCommand[5] = {0, 0x2F, 0x2B, 0x27, 0x23};
  if (size < 1 || size > 4) return false;
  out = sdo_frame(node, kWriteCommand[size], index, sub);
  std::memcpy(out.data + 4, data, size);
  return true;
}

CanFrame can_sdo_initiate_frame(int node, uint16_t index, uint8_t sub, uint32_t total_size) {
  CanFrame f = sdo_frame(node, kSdoInitiateSegmented, index, sub);
  // The total byte count of the segmented transfer goes in bytes 4 to 7.
  qv::put_u32le(f.data + 4, total_size);
  return f;
}

// Builds the command byte as toggle | (unused bytes × 2) | last. A segment with one byte fewer
// than kSdoSegmentBytes has 2 in that middle field. k is clamped first, so at most
// kSdoSegmentBytes are copied.
CanFrame can_sdo_segment_frame(int node, uint8_t toggle, const uint8_t* data, std::size_t k, bool last) {
  CanFrame f = server_frame(node_id(kCanIdSdo, node));
  if (k > kSdoSegmentBytes) k = kSdoSegmentBytes;
  f.data[0] = static_cast<uint8_t>(toggle | ((kSdoSegmentBytes - k) * 2) | (last ? 1 : 0));
  if (k > 0) std::memcpy(f.data + 1, data, k);
  return f;
}

CanFrame can_outputs_frame(int node, const uint8_t (&outputs)[kCanOutputs]) {
  CanFrame f = server_frame(node_id(kCanIdOutputs, node));
  // Outputs 1 to 8 fill all eight data bytes.
  std::memcpy(f.data, outputs, 8);
  return f;
}

CanFrame can_output9_frame(int node, const uint8_t (&outputs)[kCanOutputs]) {
  CanFrame f = server_frame(node_id(kCanIdOutput9, node));
  // Output 9 travels alone in byte 0 of its own frame.
  f.data[0] = outputs[8];
  return f;
}

void can_analog_values(const CanFrame& frame, double (&out)[4]) {
  // Decodes four 2-byte KNX floats from data bytes 0 to 7.
  for (int i = 0; i < 4; ++i) out[i] = knx_float_decode(frame.data + 2 * i);
}

uint32_t can_inter_svr_id(int32_t node_id_value) {
  return (kCanIdSdo + static_cast<uint32_t>(node_id_value)) & kCanStandardIdMask;
}

// Byte 0 is left as server_frame left it. The float value is written little-endian into bytes 4 to
// 7.
CanFrame can_inter_svr_frame(int32_t node_id_value, const CanInterSvrTelegram& t) {
  CanFrame f = server_frame(can_inter_svr_id(node_id_value));
  f.data[1] = t.cmd;
  f.data[2] = t.middle;
  f.data[3] = t.sub;
  qv::put_f32le(f.data + 4, t.value);
  return f;
}

CanInterSvrTelegram can_inter_svr_parse(const CanFrame& frame) {
  CanInterSvrTelegram t;
  t.cmd = frame.data[1];
  t.middle = frame.data[2];
  t.sub = frame.data[3];
  t.value = qv::get_f32le(frame.data + 4);
  return t;
}

bool parse_can_sdo_request(const uint8_t* data, std::size_t size, CanSdoRequest& out) {
  // The message must be exactly kCanSdoMessageSize bytes. Each field is read as a 32-bit word and
  // narrowed, and `out` is written only on success.
  if (size != kCanSdoMessageSize) return false;
  qv::ByteReader r(data, size);
  CanSdoRequest req;
  req.node = static_cast<uint8_t>(r.u32le());
  req.index = static_cast<uint16_t>(r.u32le());
  req.sub = static_cast<uint8_t>(r.u32le());
  req.size = static_cast<uint8_t>(r.u32le());
  r.copy(req.data, sizeof req.data);
  if (!r.ok()) return false;
  out = req;
  return true;
}

CanSegmentedParse parse_can_segmented_request(const uint8_t* data, std::size_t size, CanSegmentedRequest& out) {
  qv::ByteReader r(data, size);
  CanSegmentedRequest req;
  req.node = static_cast<uint8_t>(r.u32le());
  req.index = static_cast<uint16_t>(r.u32le());
  req.sub = static_cast<uint8_t>(r.u32le());
  req.size = r.u32le();
  // The fixed words and the data are checked separately, so a short header and a short data part
  // are reported differently. `out` is left untouched on either refusal.
  if (!r.ok()) return CanSegmentedParse::kTooShort;
  req.data = r.bytes(req.size);
  if (!r.ok()) return CanSegmentedParse::kShortData;
  out = req;
  return CanSegmentedParse::kOk;
}

void can_sdo_read_ok_message(int node, const SdoReply& reply, uint8_t (&out)[kCanSdoMessageSize]) {
  // Zeroed first, so every byte after the five words is zero.
  std::memset(out, 0, sizeof out);
  qv::ByteWriter w(out, sizeof out);
  w.u32le(static_cast<uint32_t>(node));
  w.u32le(reply.index);
  w.u32le(reply.sub);
  w.u32le(reply.size);
  w.u32le(reply.data);
}

std::string can_trace_line(const char* prefix, const CanFrame& frame, bool hide_data_word) {
  char buf[16];
  std::string line = prefix != nullptr ? prefix : "";
  int n = std::snprintf(buf, sizeof buf, "%04x: ", static_cast<unsigned>(frame.id));
  line.append(buf, static_cast<std::size_t>(n));
  if (frame.remote) {
    line += ":remote request";
  } else {
    // The DLC is clamped so that no more than kCanMaxDlc data bytes are printed, whatever the
    // frame claims.
    const unsigned dlc = frame.dlc > kCanMaxDlc ? kCanMaxDlc : frame.dlc;
    n = std::snprintf(buf, sizeof buf, "[%u]", dlc);
    line.append(buf, static_cast<std::size_t>(n));
    for (unsigned i = 0; i < dlc; ++i) {
      // With hide_data_word set, bytes from index 4 onward, the SDO data word, print as "**".
      if (hide_data_word && i >= 4) {
        line += " **";
        continue;
      }
      n = std::snprintf(buf, sizeof buf, " %02x", static_cast<unsigned>(frame.data[i]));
      line.append(buf, static_cast<std::size_t>(n));
    }
  }
  line += "\n";
  return line;
}
