// The CAN daemon's frames: which identifier is what, the SDO frames and
// replies, the inter-server telegram, the client requests (malformed ones
// refused) and the trace line that hides the download code.
#include "bus/can/can_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/bytes.h"
#include "tests/bus/can/node_sim.h"

namespace {

using cantest::Frame;
using cantest::Words;

// Each case gives a frame identifier and the server's own node id, and expects a kind plus a node
// number, or -1 where no node applies. For example, 0x19F is 0x180 + 31, so it is digital inputs
// of node 31, while 0x1A0 (0x180 + 32) is already kOther. 0x67F is the inter-server identifier for
// node id 127, and its neighbour 0x67E is not.
TEST(CanFrames, IdentifiersAreClassifiedByNodeRange) {
  struct Case {
    uint32_t id;
    int32_t node_id;
    CanFrameKind kind;
    int node;
  } cases[] = {
      {0x180, 127, CanFrameKind::kDigitalInputs, 0},  {0x19F, 127, CanFrameKind::kDigitalInputs, 31},
      {0x1A0, 127, CanFrameKind::kOther, -1},         {0x203, 127, CanFrameKind::kOutputs1to8, 3},
      {0x283, 127, CanFrameKind::kAnalog1to4, 3},     {0x303, 127, CanFrameKind::kOutput9, 3},
      {0x39F, 127, CanFrameKind::kAnalog5to8, 31},    {0x585, 127, CanFrameKind::kSdoAck, 5},
      {0x5A0, 127, CanFrameKind::kOther, -1},         {0x605, 127, CanFrameKind::kSdoData, 5},
      {0x67F, 127, CanFrameKind::kInterServer, -1},   {0x67E, 127, CanFrameKind::kOther, -1},
      // A node id of a node makes the other server's frames SDO data.
      {0x605, 5, CanFrameKind::kSdoData, 5},          {0x000, 127, CanFrameKind::kOther, -1},
      {0x1FFFFFFF, 127, CanFrameKind::kOther, -1},
  };
  for (const Case& c : cases) {
    const CanFrameClass got = can_classify_frame(c.id, c.node_id);
    EXPECT_EQ(got.kind, c.kind) << std::hex << c.id;
    EXPECT_EQ(got.node, c.node) << std::hex << c.id;
  }
}

// The same eight data bytes go with every command byte, so only the size that the command byte
// selects decides how much of 0x44332211 survives. 0x47 keeps three bytes (0x332211), and 0x60,
// 0x80 and 0x40 keep none. Bytes 1 and 2 (0x11, 0x25) give index 0x2511, and byte 3 gives sub 7.
TEST(CanFrames, SdoRepliesCarryTheirDataBytesOnly) {
  struct Case {
    uint8_t command;
    uint8_t size;
    uint32_t data;
  } cases[] = {
      {0x43, 4, 0x44332211}, {0x23, 4, 0x44332211}, {0x47, 3, 0x332211}, {0x4B, 2, 0x2211},
      {0x2F, 1, 0x11},       {0x60, 0, 0},          {0x80, 0, 0},        {0x40, 0, 0},
  };
  for (const Case& c : cases) {
    const SdoReply r = can_sdo_parse_reply(Frame(0x605, {c.command, 0x11, 0x25, 0x07, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(r.index, 0x2511) << std::hex << int(c.command);
    EXPECT_EQ(r.sub, 7);
    EXPECT_EQ(r.size, c.size) << std::hex << int(c.command);
    EXPECT_EQ(r.data, c.data) << std::hex << int(c.command);
  }
}

TEST(CanFrames, RequestsTheServerSends) {
  // The read request goes to identifier 0x600 + node, here 0x603, with command 0x40, the index low
  // byte first, then the sub.
  CanFrame f = can_sdo_read_frame(3, 0x2511, 1);
  EXPECT_EQ(f.id, 0x603u);
  EXPECT_EQ(f.dlc, 8);
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), (std::vector<uint8_t>{0x40, 0x11, 0x25, 1, 0, 0, 0, 0}));

  const uint8_t data[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  const uint8_t commands[5] = {0, 0x2F, 0x2B, 0x27, 0x23};
  // For size 2, for example, the command byte must be 0x2B, the last data byte sits at f.data[5],
  // and f.data[6] stays 0. commands[0] is never read, because size 0 is refused below.
  for (uint8_t size = 1; size <= 4; ++size) {
    ASSERT_TRUE(can_sdo_write_frame(2, 0x0055, 0, size, data, f));
    EXPECT_EQ(f.data[0], commands[size]);
    EXPECT_EQ(f.data[4 + size - 1], data[size - 1]);
    if (size < 4) {
      EXPECT_EQ(f.data[4 + size], 0) << "unused bytes are 0";
    }
  }
  EXPECT_FALSE(can_sdo_write_frame(2, 0x0055, 0, 0, data, f));
  EXPECT_FALSE(can_sdo_write_frame(2, 0x0055, 0, 5, data, f));

  f = can_sdo_initiate_frame(4, 0x1F50, 2, 17);
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), (std::vector<uint8_t>{0x21, 0x50, 0x1F, 2, 17, 0, 0, 0}));

  const uint8_t block[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(can_sdo_segment_frame(4, 0x00, block, 7, false).data[0], 0x00);
  EXPECT_EQ(can_sdo_segment_frame(4, 0x10, block, 7, true).data[0], 0x11);
  // Three used bytes leave four unused, and that count shifted left by one is 8. With toggle 0x10
  // and the last flag 1, this gives 0x19.
  f = can_sdo_segment_frame(4, 0x10, block, 3, true);
  EXPECT_EQ(f.data[0], 0x10 | 8 | 1);
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), (std::vector<uint8_t>{0x19, 1, 2, 3, 0, 0, 0, 0}));

  const uint8_t outputs[kCanOutputs] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Outputs 1 to 8 go to 0x200 + 31 = 0x21F. Output 9 travels alone in 0x31F, with the other bytes
  // at 0.
  EXPECT_EQ(can_outputs_frame(31, outputs).id, 0x21Fu);
  EXPECT_EQ(can_outputs_frame(31, outputs).data[7], 8);
  f = can_output9_frame(31, outputs);
  EXPECT_EQ(f.id, 0x31Fu);
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CanFrames, InterServerTelegramRoundTrip) {
  CanInterSvrTelegram t;
  t.cmd = 2;
  t.middle = 4;
  t.sub = 5;
  t.value = -12.25f;
  // The value is carried as a little-endian float in bytes 4 to 7, and byte 0 is 0.
  const CanFrame f = can_inter_svr_frame(127, t);
  EXPECT_EQ(f.id, 0x67Fu);
  EXPECT_EQ(f.data[0], 0);
  EXPECT_EQ(qv::get_f32le(f.data + 4), -12.25f);
  const CanInterSvrTelegram back = can_inter_svr_parse(f);
  EXPECT_EQ(back.cmd, 2);
  EXPECT_EQ(back.middle, 4);
  EXPECT_EQ(back.sub, 5);
  EXPECT_EQ(back.value, -12.25f);
  // Out-of-range node ids stay within 11 bits on both sides.
  EXPECT_EQ(can_inter_svr_frame(0x300, t).id, can_inter_svr_id(0x300));
  // A node id beyond 11 bits must still classify its own inter-server identifier correctly.
  EXPECT_EQ(can_classify_frame(can_inter_svr_id(0x300), 0x300).kind, CanFrameKind::kInterServer);
}

TEST(CanFrames, SdoClientRequestsMustBe32Bytes) {
  CanSdoRequest r;
  // The words 0x105 and 0x12511 come back as node 5 and index 0x2511, so the higher bits of those
  // words are not taken in.
  auto msg = Words({0x105, 0x12511, 0x307, 0x202}, {0xAA, 0xBB, 0xCC, 0xDD});
  msg.resize(32, 0);
  ASSERT_TRUE(parse_can_sdo_request(msg.data(), msg.size(), r));
  EXPECT_EQ(r.node, 5);
  EXPECT_EQ(r.index, 0x2511);
  EXPECT_EQ(r.sub, 7);
  EXPECT_EQ(r.size, 2);
  EXPECT_EQ(r.data[0], 0xAA);
  EXPECT_EQ(r.data[3], 0xDD);
  // Only an exact 32-byte request is parsed. Shorter, longer or null input is refused.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    std::vector<uint8_t> other(size, 1);
    EXPECT_FALSE(parse_can_sdo_request(other.data(), other.size(), r)) << size;
  }
  EXPECT_FALSE(parse_can_sdo_request(nullptr, 32, r));
}

// A request is a 16-byte header of four words followed by the data. Less than 16 bytes is
// kTooShort. Data shorter than the announced size is kShortData, even when the size is 0xFFFFFFFF,
// while extra data beyond the announced size is accepted.
TEST(CanFrames, SegmentedRequestsAreLengthChecked) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    CanSegmentedParse result;
  } cases[] = {
      {"empty", {}, CanSegmentedParse::kTooShort},
      {"three words", Words({1, 2, 3}), CanSegmentedParse::kTooShort},
      {"header only, size 0", Words({1, 0x1F50, 2, 0}), CanSegmentedParse::kOk},
      {"exact", Words({1, 0x1F50, 2, 3}, {7, 8, 9}), CanSegmentedParse::kOk},
      {"more than announced", Words({1, 0x1F50, 2, 2}, {7, 8, 9}), CanSegmentedParse::kOk},
      {"one byte short", Words({1, 0x1F50, 2, 4}, {7, 8, 9}), CanSegmentedParse::kShortData},
      {"huge size", Words({1, 0x1F50, 2, 0xFFFFFFFF}, {7, 8, 9}), CanSegmentedParse::kShortData},
  };
  for (const Case& c : cases) {
    CanSegmentedRequest r;
    EXPECT_EQ(parse_can_segmented_request(c.msg.data(), c.msg.size(), r), c.result) << c.name;
  }
  CanSegmentedRequest r;
  const auto msg = Words({0x101, 0x21F50, 0x302, 3}, {7, 8, 9});
  ASSERT_EQ(parse_can_segmented_request(msg.data(), msg.size(), r), CanSegmentedParse::kOk);
  EXPECT_EQ(r.node, 1);
  EXPECT_EQ(r.index, 0x1F50);
  EXPECT_EQ(r.sub, 2);
  EXPECT_EQ(r.size, 3u);
  // data points into the message itself, 16 bytes in, rather than into a copy.
  EXPECT_EQ(r.data, msg.data() + 16);
}

TEST(CanFrames, ReadOkMessageLayout) {
  SdoReply reply;
  reply.index = 0x2511;
  reply.sub = 1;
  reply.size = 2;
  reply.data = 0x1234;
  uint8_t msg[kCanSdoMessageSize];
  // The reply is laid out as the words node, index, sub, size and data, followed by zeros up to 32
  // bytes.
  can_sdo_read_ok_message(7, reply, msg);
  auto expected = Words({7, 0x2511, 1, 2, 0x1234});
  expected.resize(32, 0);
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + 32), expected);
}

TEST(CanFrames, TraceLines) {
  // Bytes 4 to 7 carry the download code of the unlock write, so with masking on they print as **.
  CanFrame f = Frame(0x603, {0x23, 0x55, 0x00, 0x00, 0xBE, 0xBA, 0xFE, 0xCA});
  EXPECT_EQ(can_trace_line("CAN->", f, false), "CAN->0603: [8] 23 55 00 00 be ba fe ca\n");
  EXPECT_EQ(can_trace_line("CAN->", f, true), "CAN->0603: [8] 23 55 00 00 ** ** ** **\n");
  f.dlc = 2;
  // The dlc limits the bytes printed. A remote frame prints its marker in place of data.
  EXPECT_EQ(can_trace_line("<-CAN-", f, false), "<-CAN-0603: [2] 23 55\n");
  f.remote = true;
  EXPECT_EQ(can_trace_line("<-CAN-", f, false), "<-CAN-0603: :remote request\n");
}

}  // namespace
