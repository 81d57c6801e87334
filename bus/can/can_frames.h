// The frames of the CAN bus the CAN daemon serves, as pure functions: which
// kind of frame an identifier is, the process data of the I/O nodes, the SDO
// requests and replies (expedited read and write, the segmented download),
// the inter-server telegram, and the client messages of the SDO requests.
// Nothing here holds a link, a thread or a setting.
//
// Node n (0..31) talks on these identifiers:
//   0x180 + n  node -> server  byte 0 bits 0 and 1: the two digital inputs
//   0x280 + n  node -> server  four 2-byte KNX floats: analog inputs 1-4
//   0x380 + n  node -> server  the same for analog inputs 5-8
//   0x200 + n  server -> node  bytes 0-7: outputs 1-8
//   0x300 + n  server -> node  byte 0: output 9
//   0x600 + n  both            SDO requests to the node, SDO data from it
//   0x580 + n  node -> server  acknowledgement of a segmented download step
// and 0x600 + the server's node id carries telegrams between two servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/can_link.h"

inline constexpr int kCanNodes = 32;

inline constexpr uint32_t kCanIdDigitalInputs = 0x180;
inline constexpr uint32_t kCanIdOutputs = 0x200;
inline constexpr uint32_t kCanIdAnalog1 = 0x280;
inline constexpr uint32_t kCanIdOutput9 = 0x300;
inline constexpr uint32_t kCanIdAnalog5 = 0x380;
inline constexpr uint32_t kCanIdSdoAck = 0x580;
inline constexpr uint32_t kCanIdSdo = 0x600;

// Channels (sub-groups) of a node's group addresses.
inline constexpr int kCanChannelAnalog1 = 1;   // 1..8
inline constexpr int kCanChannelInput0 = 9;    // 9, 10
inline constexpr int kCanChannelOutput1 = 11;  // 11..19
inline constexpr int kCanOutputs = 9;

// SDO command bytes.
inline constexpr uint8_t kSdoReadRequest = 0x40;
inline constexpr uint8_t kSdoInitiateSegmented = 0x21;
inline constexpr uint8_t kSdoAbort = 0x80;
inline constexpr uint8_t kSdoToggle = 0x10;
inline constexpr std::size_t kSdoSegmentBytes = 7;

// Objects of the nodes: the download unlock and lock, the analog words the
// nodes report, and the range of objects whose replies reach the clients.
inline constexpr uint16_t kSdoIndexDownloadUnlock = 0x0055;
inline constexpr uint16_t kSdoIndexDownloadLock = 0x00AA;
inline constexpr uint16_t kSdoIndexAnalogWords = 0x2510;
inline constexpr uint16_t kSdoIndexClientFirst = 0x2511;
inline constexpr uint16_t kSdoIndexClientLast = 0x25FF;

enum class CanFrameKind : uint8_t {
  kOther,          // nobody's: ignored
  kDigitalInputs,  // 0x180 + n
  kAnalog1to4,     // 0x280 + n
  kAnalog5to8,     // 0x380 + n
  kOutputs1to8,    // 0x200 + n, read back
  kOutput9,        // 0x300 + n, read back
  kSdoAck,         // 0x580 + n
  kSdoData,        // 0x600 + n
  kInterServer,    // 0x600 + the server's node id (unless that is a node's)
};

struct CanFrameClass {
  CanFrameKind kind = CanFrameKind::kOther;
  int node = -1;  // 0..31 for the node kinds
};

// What a received identifier is. A node id of 0..31 makes the other
// server's frames SDO data of that node.
CanFrameClass can_classify_frame(uint32_t id, int32_t inter_server_node_id);

// An SDO data frame of a node: index in bytes 1-2 (little-endian), sub-index
// in byte 3, and byte 0 telling how many data bytes follow from byte 4
// (0x23/0x43: 4, 0x27/0x47: 3, 0x2B/0x4B: 2, 0x2F/0x4F: 1, else none). The
// data are a little-endian word whose bytes not carried are 0.
struct SdoReply {
  uint16_t index = 0;
  uint8_t sub = 0;
  uint8_t size = 0;
  uint32_t data = 0;
};
SdoReply can_sdo_parse_reply(const CanFrame& frame);
// The data bytes that an expedited command byte carries (0 for any other).
uint8_t can_sdo_expedited_size(uint8_t command);

// Frames the server sends: 11-bit identifier, length 8, unused bytes 0.
CanFrame can_sdo_read_frame(int node, uint16_t index, uint8_t sub);
// An expedited write of 1..4 bytes; false (nothing built) for another size.
bool can_sdo_write_frame(int node, uint16_t index, uint8_t sub, uint8_t size, const uint8_t (&data)[4],
                         CanFrame& out);
CanFrame can_sdo_initiate_frame(int node, uint16_t index, uint8_t sub, uint32_t total_size);
// One segment of k = 1..7 bytes: byte 0 is toggle | (7 - k) * 2 | 1 on the
// last segment, bytes 1..k the data.
CanFrame can_sdo_segment_frame(int node, uint8_t toggle, const uint8_t* data, std::size_t k, bool last);
CanFrame can_outputs_frame(int node, const uint8_t (&outputs)[kCanOutputs]);
CanFrame can_output9_frame(int node, const uint8_t (&outputs)[kCanOutputs]);

// The four analog inputs of a 0x280/0x380 frame (2-byte KNX floats).
void can_analog_values(const CanFrame& frame, double (&out)[4]);

// The inter-server telegram: {0, command, middle, sub, value as an IEEE
// single, little-endian}; the main group is the receiver's own.
struct CanInterSvrTelegram {
  uint8_t cmd = 0;
  uint8_t middle = 0;
  uint8_t sub = 0;
  float value = 0;
};
// 0x600 + node id, within 11 bits.
uint32_t can_inter_svr_id(int32_t node_id);
CanFrame can_inter_svr_frame(int32_t node_id, const CanInterSvrTelegram& t);
CanInterSvrTelegram can_inter_svr_parse(const CanFrame& frame);

// Client messages 810 (write) and 813 (read): 32 bytes, little-endian
// words node, index, sub-index, size, then 4 data bytes in sending order.
// Only the low byte of node, sub-index and size and the low 16 bits of the
// index count.
inline constexpr std::size_t kCanSdoMessageSize = 32;
struct CanSdoRequest {
  uint8_t node = 0;
  uint16_t index = 0;
  uint8_t sub = 0;
  uint8_t size = 0;
  uint8_t data[4] = {};
};
// False for any length but 32.
bool parse_can_sdo_request(const uint8_t* data, std::size_t size, CanSdoRequest& out);

// Client message 800 with a payload: node, index, sub-index, size (four
// words), then `size` data bytes.
enum class CanSegmentedParse : uint8_t {
  kOk,
  kTooShort,   // fewer than the four words
  kShortData,  // fewer data bytes than the size word says
};
struct CanSegmentedRequest {
  uint8_t node = 0;
  uint16_t index = 0;
  uint8_t sub = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;  // into the message; `size` bytes
};
inline constexpr std::size_t kCanSegmentedHeaderSize = 16;
CanSegmentedParse parse_can_segmented_request(const uint8_t* data, std::size_t size, CanSegmentedRequest& out);

// Client message 814: node, index, sub-index, data size, data word (five
// little-endian words), then 12 zero bytes.
void can_sdo_read_ok_message(int node, const SdoReply& reply, uint8_t (&out)[kCanSdoMessageSize]);

// The trace line of a frame: "<prefix><id>: [<length>] <bytes>" with the
// identifier in hexadecimal, or ":remote request" for a remote frame. With
// `hide_data_word` the bytes 4-7 are shown as "**" (the download code).
std::string can_trace_line(const char* prefix, const CanFrame& frame, bool hide_data_word);
