// The telegram bridge: which side a write goes to, in which type, from which
// sender; what is not bridged.
#include "logic/blocks/bridge_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

constexpr int kBridge = 98;

// Pair 0: switch to 2-byte float; pair 2: input without type; pairs 4 and 5
// share the input address; pair 6 has no output unit.
Rec Bridge() {
  return Rec(kBridge)
      .In(0, "a", InAddr(0), EIS_1).Out(0, "a'", OutAddr(0), EIS_5)
      .In(2, "c", InAddr(2), EIS_NONE).Out(2, "c'", OutAddr(2), EIS_9)
      .In(3, "d", InAddr(3), EIS_9).Out(3, "d'", OutAddr(3), EIS_9)
      .In(4, "e", InAddr(4), EIS_9).Out(4, "e'", OutAddr(4), EIS_9)
      .In(5, "f", InAddr(4), EIS_9).Out(5, "f'", OutAddr(5), EIS_9)
      .In(6, "g", InAddr(6), EIS_9);
}

TEST(BridgeBlock, WriteGoesToTheOtherSideInItsTypeFromTheSameSender) {
  BlockHarness h;
  CLogic_GUI_Control& bridge = h.Add(Bridge().Lock("lock", kLockAddr).Active(0));  // bridges all the same
  h.Start();
  h.Write(kLockAddr, 1, EIS_1);
  h.Write(InAddr(0), 1, EIS_1);
  const std::vector<TelegramRecord> sent = h.SentTo(OutAddr(0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, CMD_WRITE);
  EXPECT_EQ(sent[0].eis_typ, EIS_5);
  EXPECT_EQ(sent[0].len, eis_get_len(EIS_5));
  EXPECT_EQ(eis_decode(EIS_5, sent[0].data, 0), 1.0);
  EXPECT_EQ(sent[0].src_addr[0], 1);  // the first telegram's sender, 1.1.1
  EXPECT_EQ(sent[0].src_addr[2], 1);
  EXPECT_EQ(sent[0].from, FROM_LOGIC);
  EXPECT_EQ(h.Host().RoutedTelegrams()[0].origin, FROM_LOGIC);
  EXPECT_EQ(bridge.Record().ValueIn[0], 1);
  EXPECT_EQ(bridge.Record().ValueOut[0], 1);
}

TEST(BridgeBlock, Cases) {
  struct Case {
    const char* what;
    Ga to;
    uint8_t cmd;
    std::vector<std::pair<Ga, double>> sent;
  };
  const Case cases[] = {
      {"output side to input side", OutAddr(3), CMD_WRITE, {{InAddr(3), 7}}},
      {"a read is not bridged", InAddr(3), CMD_READ, {}},
      {"a response is not bridged", OutAddr(3), CMD_RESPONSE, {}},
      {"an input without type bridges only from the output side", InAddr(2), CMD_WRITE, {}},
      {"... from the output side it does", OutAddr(2), CMD_WRITE, {{InAddr(2), 7}}},
      {"two pairs on one address: the lower one only", InAddr(4), CMD_WRITE, {{OutAddr(4), 7}}},
      {"a pair without output unit sends nothing", InAddr(6), CMD_WRITE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    CLogic_GUI_Control& bridge = h.Add(Bridge());
    h.Start();
    h.Write(c.to, 7, EIS_9, c.cmd);
    std::vector<std::pair<Ga, double>> want = c.sent;
    const std::vector<TelegramRecord> sent = h.Host().Telegrams();
    ASSERT_EQ(sent.size(), want.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].dst_addr[1], want[i].first.middle);
      EXPECT_EQ(sent[i].dst_addr[2], want[i].first.sub);
      // A unit without type carries what the codec makes of it (one byte).
      if (sent[i].eis_typ != EIS_NONE) {
        EXPECT_EQ(eis_decode(sent[i].eis_typ, sent[i].data, 0), want[i].second);
      }
    }
    if (c.to.sub == 6) {
      EXPECT_EQ(bridge.Record().ValueOut[6], 7);  // taken all the same
    }
  }
}

}  // namespace
