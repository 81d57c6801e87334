// PLC-BUS frames: the mapping of written values to commands, the frame
// bytes, the interface's replies (malformed ones refused) and the panels'
// raw command message.
#include "bus/plc_bus/plc_bus_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each row gives a unit's cmd, typ_actor and value, the written byte v, whether a frame is sent,
// and the command, data bytes and fade countdown expected. Rows with no timed fade stop expect a
// countdown of -1.
TEST(PlcBusFrame, WrittenValuesBecomeCommands) {
  struct Case {
    const char* name;
    int cmd, typ_actor, value;
    uint8_t v;
    bool sent;
    uint8_t command, data1, data2;
    int fade;
  } cases[] = {
      {"255 on", 255, 0, 0, 1, true, kPlcBusOn, 100, 0, -1},
      {"255 off", 255, 0, 0, 0, true, kPlcBusOff, 0, 0, -1},
      {"250 on keeps data 0", 250, 0, 0, 1, true, kPlcBusOn, 0, 0, -1},
      {"252 timed dim", 252, 2, 5, 1, true, kPlcBusDim, 5, 0, 5},
      {"246 timed dim of rate 0", 246, 2, 0, 1, true, kPlcBusDim, 0, 0, 1},
      {"253 bright untimed", 253, 1, 9, 1, true, kPlcBusBright, 9, 0, -1},
      {"249 bright, rate saturates", 249, 0, 300, 1, true, kPlcBusBright, 255, 0, -1},
      {"2 timed on", 2, 2, 7, 1, true, kPlcBusOn, 0, 0, 7},
      {"247 off, negative value", 247, 2, -4, 0, true, kPlcBusOff, 0, 0, 0},
      {"248 fade stop", 248, 2, 5, 1, true, kPlcBusFadeStop, 0, 0, -1},
      {"251 fade stop", 251, 0, 0, 1, true, kPlcBusFadeStop, 0, 0, -1},
      {"254 preset dim", 254, 0, 33, 0x80, true, kPlcBusPresetDim, 0x80, 33, -1},
      {"12 preset dim, value saturates", 12, 0, -3, 5, true, kPlcBusPresetDim, 5, 0, -1},
      {"7 plain command", 7, 0, 40, 1, true, 7, 0, 0, -1},
      {"13 sends nothing", 13, 0, 0, 1, false, 0, 0, 0, 0},
      {"20 sends nothing", 20, 0, 0, 1, false, 0, 0, 0, 0},
      {"245 sends nothing", 245, 0, 0, 1, false, 0, 0, 0, 0},
      {"300 sends nothing", 300, 0, 0, 1, false, 0, 0, 0, 0},
  };
  // ASSERT_EQ ends the whole test at the first row whose sent flag differs, and the row name tags
  // every failure message.
  for (const Case& c : cases) {
    PlcBusWrite w;
    ASSERT_EQ(plc_bus_map_write(c.cmd, c.typ_actor, c.value, c.v, w), c.sent) << c.name;
    // Rows that send nothing leave their expected fields unchecked.
    if (!c.sent) continue;
    EXPECT_EQ(w.command, c.command) << c.name;
    EXPECT_EQ(w.data1, c.data1) << c.name;
    EXPECT_EQ(w.data2, c.data2) << c.name;
    EXPECT_EQ(w.fade_countdown, c.fade) << c.name;
  }
}

TEST(PlcBusFrame, CommandFrames) {
  PlcBusCommand c;
  c.user = 0x11;
  // Room code 2 goes to the high nibble and unit code 3 to the low one, giving 0x23.
  c.home_unit = plc_bus_home_unit(2, 3);
  c.command = kPlcBusOn;
  c.data1 = 100;
  c.ack = true;
  uint8_t out[kPlcBusFrameSize];
  plc_bus_frame_to_bytes(c, false, out);
  // Layout: start 0x02, length 0x05, user 0x11, home/unit 0x23, command 0x22 (on with the
  // acknowledgement bit 0x20), data 1 0x64 = 100, data 2 0, end 0x03.
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x02, 0x05, 0x11, 0x23, 0x22, 0x64, 0x00, 0x03}));
  // Passing true sets bit 0x40 in the command byte, so 0x22 becomes 0x62.
  plc_bus_frame_to_bytes(c, true, out);
  EXPECT_EQ(out[4], 0x62);
  c.command = kPlcBusStateRequest;
  c.ack = false;
  c.data1 = 0;
  plc_bus_frame_to_bytes(c, false, out);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x02, 0x05, 0x11, 0x23, 0x0F, 0x00, 0x00, 0x03}));
  EXPECT_EQ(plc_bus_home_unit(2, 0x13), 0x23) << "only the low four bits of the unit code";
}

// A length byte of 0xF5 still parses, and length 4 may leave out data 2. A length of 1 followed by
// a second frame is kTooLong, and a frame cut before its announced length is kTruncated. Lengths 2
// and 3, which lack the command or data 1, are kNoCommand.
TEST(PlcBusFrame, RepliesOfTheInterface) {
  struct Case {
    const char* name;
    Bytes frame;
    PlcBusParse result;
  } cases[] = {
      {"state on", {0x02, 0x05, 0x11, 0x23, 0x3D, 0x28, 0x00, 0x03}, PlcBusParse::kOk},
      {"length byte high bits", {0x02, 0xF5, 0x11, 0x23, 0x3D, 0x28, 0x00, 0x03}, PlcBusParse::kOk},
      {"short frame without data 2", {0x02, 0x04, 0x11, 0x23, 0x3D, 0x28, 0x03}, PlcBusParse::kOk},
      {"empty", {}, PlcBusParse::kEmpty},
      {"bad start", {0x03, 0x05, 0x11, 0x23, 0x3D, 0x28, 0x00, 0x03}, PlcBusParse::kBadStart},
      {"no length", {0x02}, PlcBusParse::kTruncated},
      {"cut short", {0x02, 0x05, 0x11, 0x23}, PlcBusParse::kTruncated},
      {"two frames", {0x02, 0x01, 0x11, 0x03, 0x02, 0x01, 0x11, 0x03}, PlcBusParse::kTooLong},
      {"no command", {0x02, 0x02, 0x11, 0x23, 0x03}, PlcBusParse::kNoCommand},
      {"no data 1", {0x02, 0x03, 0x11, 0x23, 0x3D, 0x03}, PlcBusParse::kNoCommand},
  };
  for (const Case& c : cases) {
    PlcBusReply r;
    EXPECT_EQ(parse_plc_bus_frame(c.frame.data(), c.frame.size(), r), c.result) << c.name;
  }
  PlcBusReply r;
  // Unlike the rows above, this frame's fields are checked after parsing: data 1 is 0x28 = 40 and
  // data 2 is the seventh byte, 7.
  const Bytes on{0x02, 0x05, 0x11, 0x23, 0x3D, 0x28, 0x07, 0x03};
  ASSERT_EQ(parse_plc_bus_frame(on.data(), on.size(), r), PlcBusParse::kOk);
  EXPECT_EQ(r.user, 0x11);
  EXPECT_EQ(r.home_unit, 0x23);
  EXPECT_EQ(r.command, kPlcBusStateOn) << "0x3D: only the low four bits count";
  EXPECT_EQ(r.data1, 40);
  EXPECT_EQ(r.data2, 7);
}

// The message is seven little-endian 32-bit words: user, home/unit, command, a fourth word not
// checked here, data 1, data 2 and ack. Each field keeps only its low byte, so 0x111 gives 0x11
// and 0x1FF gives 0xFF.
TEST(PlcBusFrame, RawCommandMessage) {
  Bytes msg(28, 0);
  const uint32_t words[7] = {0x111, 0x23, 0x22, 99, 0x64, 0x1FF, 1};
  for (int i = 0; i < 7; ++i) qv::put_u32le(msg.data() + 4 * i, words[i]);
  PlcBusCommand c;
  ASSERT_TRUE(parse_plc_bus_cmd_message(msg.data(), msg.size(), c));
  EXPECT_EQ(c.user, 0x11);
  EXPECT_EQ(c.home_unit, 0x23);
  EXPECT_EQ(c.command, 0x22);
  EXPECT_EQ(c.data1, 0x64);
  EXPECT_EQ(c.data2, 0xFF);
  EXPECT_TRUE(c.ack);
  // A buffer one byte short of 28, a single word or a null buffer is refused.
  EXPECT_FALSE(parse_plc_bus_cmd_message(msg.data(), 27, c));
  EXPECT_FALSE(parse_plc_bus_cmd_message(msg.data(), 4, c));
  EXPECT_FALSE(parse_plc_bus_cmd_message(nullptr, 28, c));
}

}  // namespace
