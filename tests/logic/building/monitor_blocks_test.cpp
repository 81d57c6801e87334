// Fingerprint decoding, test and monitor blocks.
#include "logic/building/monitor_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

// Checks how the fingerprint block packs four inputs into one 32-bit value, and how it turns
// trigger edges into relay pulses. It also checks that the test and monitor blocks store incoming
// values but send nothing except their cyclic resend.
constexpr int kTypEkey = 92;
constexpr int kTypTest = 29;
constexpr int kTypMonitor = 54;
const Ga kTrigger{1, 6, 0}, kCode{1, 6, 2}, kPacked{7, 0, 0}, kRelay1{7, 0, 1}, kRelay2{7, 0, 2};

TEST(FingerprintBlock, PackingVariants) {
  // With inputs 1, 2, 4, 3, variant 0 puts 4 in the top byte, then 2, then 3, with 1 lowest.
  // Variant 1 drops the lowest byte. Variant 2 keeps only 4 and 3, one byte lower. Variant 3 gives
  // 0.
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(0, 1, 2, 4, 3), 4u * (1u << 24) + 2u * (1u << 16) + 3u * 256u + 1u);
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(1, 1, 2, 4, 3), 4u * (1u << 24) + 2u * (1u << 16) + 3u * 256u);
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(2, 1, 2, 4, 3), 4u * (1u << 16) + 3u * 256u);
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(3, 1, 2, 4, 3), 0u);
  // Bytes are the low 8 bits of the value, negatives 0; in3 counts whole,
  // and the sum stops at 32 bits instead of wrapping.
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(1, 0, 0x1ff, -5, 0), 0xff0000u);
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(0, 1000, 0, 0, 0), 1000u);
  // 4e9 plus 255 in the top byte passes 2^32 - 1, so the result holds at 0xffffffff.
  EXPECT_EQ(CLogic_GUI_Control_EKEY_STRG::Pack(0, 4e9, 0, 255, 0), 0xffffffffu);
}

TEST(FingerprintBlock, EventsOnTriggerAndRelayPulses) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypEkey)
                      .In(0, "trigger", kTrigger, EIS_14)
                      .In(2, "code", kCode, EIS_14)
                      .InConst(3, 1)
                      .InConst(4, 2)
                      .InConst(5, 4)
                      .InConst(6, 3)
                      .Out(0, "packed", kPacked, EIS_11)
                      .Out(1, "relay1", kRelay1, EIS_1)
                      .Out(2, "relay2", kRelay2, EIS_1));
  h.Start();
  h.Write(kCode, 136, EIS_14);
  h.Write(kTrigger, 2, EIS_14);  // not exactly 1: no event
  EXPECT_EQ(b.Record().ValueOut[0], 0);
  // Going back to 0 and then to 1 makes the edge that counts as an event.
  h.Write(kTrigger, 0, EIS_14);
  h.Write(kTrigger, 1, EIS_14);
  // No variant parameter is set, so variant 0 packs the four constant inputs.
  EXPECT_EQ(h.Sent(kPacked), std::vector<double>{4 * 16777216.0 + 2 * 65536 + 3 * 256 + 1});
  EXPECT_EQ(h.Sent(kRelay1), std::vector<double>{1});
  h.Run(2000);
  // A second event within the pulse restarts it; both pulses end together.
  h.Write(kCode, 137, EIS_14);
  h.Write(kTrigger, 0, EIS_14);
  h.Write(kTrigger, 1, EIS_14);
  h.Write(kTrigger, 1, EIS_14);  // staying 1 takes no second event
  EXPECT_EQ(h.Sent(kRelay2), std::vector<double>{1});
  h.Run(2000);
  EXPECT_EQ(b.Record().ValueOut[1], 1);
  // Both pulses were restarted at 2 s; they are still on at 4 s and off by 5 s.
  h.Run(1000);
  EXPECT_EQ(h.Sent(kRelay1), (std::vector<double>{1, 0}));
  EXPECT_EQ(h.Sent(kRelay2), (std::vector<double>{1, 0}));
}

TEST(TestAndMonitorBlocks, TakeTelegramsAndSendOnlyTheCyclicResend) {
  for (int typ : {kTypTest, kTypMonitor}) {
    BlockHarness h;
    auto& b = h.Add(Rec(typ).In(0, "watched", {1, 6, 9}, EIS_9).Out(0, "o", {7, 0, 9}, EIS_9).Zykl(2));
    // The output is preset to 3 before start, so only the 2 s cyclic resend can put it on the bus.
    b.Record().ValueOut[0] = 3;
    h.Start();
    h.Write({1, 6, 9}, 42, EIS_9);
    EXPECT_EQ(b.Record().ValueIn[0], 42);
    EXPECT_TRUE(h.Sent({7, 0, 9}).empty());
    h.Run(2000);
    EXPECT_EQ(h.Sent({7, 0, 9}), std::vector<double>{3});
  }
}

}  // namespace
