// Gateways: what passes from which address to which, the lock times, the
// gate input, responses (both release levels) and the partition walls.
#include "logic/blocks/gateway_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

// Block type numbers of the fan-out gateway and of the partition gateway.
constexpr int kTorMf = 101, kTorTrennw = 108;
// An address no input or output here uses, to show that any telegram restarts the fan-out's lock
// time.
const Ga kGatewayElsewhere{5, 5, 5};

// in0 (a switch) to out0 (switch), out1 (2-byte float), out2 (IEEE float);
// in1 the gate lock.
Rec Fanout() {
  // Param_0 3 is the number of outputs served; a value past 16 serves only the outputs that exist,
  // as FanOutCases shows.
  return Rec(kTorMf).Param(0, 3).In(0, "src", InAddr(0), EIS_1).In(1, "gate", InAddr(1), EIS_1)
      .Out(0, "a", OutAddr(0), EIS_1).Out(1, "b", OutAddr(1), EIS_5).Out(2, "c", OutAddr(2), EIS_9);
}

TEST(GatewayBlock, FanOutPassesEveryTelegramInEachOutputsType) {
  BlockHarness h;
  h.Add(Fanout().Lock("lock", kLockAddr).Active(0));  // neither lock nor Active stop a gateway
  h.Start();
  h.Write(kLockAddr, 1, EIS_1);
  // Repeating the same value shows the gateway passes unchanged values too.
  for (int round = 0; round < 2; ++round) {  // unchanged values pass as well
    h.Write(InAddr(0), 1, EIS_1);
    const std::vector<TelegramRecord> sent = h.Host().Telegrams();
    ASSERT_EQ(sent.size(), 3u);
    const uint8_t types[] = {EIS_1, EIS_5, EIS_9};
    for (int j = 0; j < 3; ++j) {
      // OutAddr(j) ends in j, so the third address byte tells which output a telegram went to.
      EXPECT_EQ(sent[j].dst_addr[2], j);
      EXPECT_EQ(sent[j].cmd, CMD_WRITE);
      EXPECT_EQ(sent[j].eis_typ, types[j]);
      // Each output re-encodes the switch value in its own type, with that type's length.
      EXPECT_EQ(sent[j].len, eis_get_len(types[j]));
      EXPECT_EQ(sent[j].src_addr[2], h.Host().sender[2]);  // the server's own address
      EXPECT_EQ(eis_decode(sent[j].eis_typ, sent[j].data, 0), 1.0);
    }
    h.ClearSent();
  }
}

TEST(GatewayBlock, FanOutCases) {
  // At release 5.308 responses never pass, so the expected sends of that case depend on the
  // build's level.
  const bool r5308 = qvtest::kRelease5308;
  struct Case {
    const char* what;
    Rec rec;
    Ga to;
    double value;
    uint8_t cmd;
    Sends sent;
  };
  const Case cases[] = {
      {"the gate lock in1 passes nothing", Fanout().InConst(1, 1), InAddr(0), 1, CMD_WRITE, {}},
      {"a read passes nothing", Fanout(), InAddr(0), 1, CMD_READ, {}},
      {"a response passes with Param_2 0 (never at 5.308)", Fanout(), InAddr(0), 1, CMD_RESPONSE,
       r5308 ? Sends{} : Sends{{0, 1}, {1, 1}, {2, 1}}},
      {"a response does not pass with Param_2 1", Fanout().Param(2, 1), InAddr(0), 1, CMD_RESPONSE, {}},
      {"out0 without an address: nothing at all", Fanout().Out(0, "a"), InAddr(0), 1, CMD_WRITE, {}},
      {"one way: a write to out0 stays there", Fanout(), OutAddr(0), 1, CMD_WRITE, {}},
      {"a negative lock time is none", Fanout().Param(1, -100), InAddr(0), 1, CMD_WRITE, {{0, 1}, {1, 1}, {2, 1}}},
      {"N beyond 16 serves the outputs there are; none to 0/0/0", Fanout().Param(0, 40).Out(5, "f"), InAddr(0), 1,
       CMD_WRITE, {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    h.Add(c.rec);
    h.Start();
    h.Write(c.to, c.value, EIS_1, c.cmd);
    EXPECT_EQ(TakeSent(h), c.sent);
    // Outputs without an address must never fall back to 0/0/0.
    EXPECT_TRUE(h.SentTo({0, 0, 0}).empty());
  }
}

TEST(GatewayBlock, FanOutBackFromOut0) {
  struct Case {
    int reread;
    double back;  // sent to in0 after a write of 0 to out0
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.reread);
    BlockHarness h;
    // Logic 1 turns on the way back from out0 to in0: with Reread 0 in0 gets 1, the value passed
    // before, with Reread 1 the 0 just written; out1 gets nothing either way.
    CLogic_GUI_Control& gate = h.Add(Fanout().Logic(1).Reread(c.reread));
    h.Start();
    h.Write(InAddr(0), 1, EIS_1);
    h.ClearSent();
    h.Write(OutAddr(0), 0, EIS_1);
    EXPECT_EQ(h.Sent(InAddr(0)), std::vector<double>{c.back});
    EXPECT_EQ(gate.Record().ValueIn[0], c.back);
    EXPECT_TRUE(h.SentTo(OutAddr(1)).empty());
  }
}

TEST(GatewayBlock, FanOutLockTimeFollowsAnyTelegram) {
  BlockHarness h;
  // With 500 ms the write at 0 ms is held back, an unrelated telegram at 500 ms starts the time
  // again, a write at 990 ms is held and one at 1,000 ms passes; that passing write restarts it
  // too, blocking the write right after.
  auto& gate = h.AddAs<CLogic_GUI_Control_TOR_MF>(Fanout().Param(1, 500));
  // TakesEveryTelegram is true only with a lock time, which any telegram on the bus restarts.
  EXPECT_TRUE(gate.TakesEveryTelegram());
  h.Start();
  h.Write(InAddr(0), 1, EIS_1);  // the lock time also runs right after load
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Run(500);
  h.Write(kGatewayElsewhere, 1, EIS_1);  // an unrelated telegram starts it again
  h.Run(490);
  h.Write(InAddr(0), 1, EIS_1);
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Run(10);
  h.Write(InAddr(0), 0, EIS_1);
  EXPECT_EQ(TakeSent(h), (Sends{{0, 0}, {1, 0}, {2, 0}}));
  h.Write(InAddr(0), 1, EIS_1);
  EXPECT_EQ(TakeSent(h), Sends{});

  BlockHarness no_lock;
  // Without Param_1 the gateway does not ask for unrelated telegrams.
  EXPECT_FALSE(no_lock.AddAs<CLogic_GUI_Control_TOR_MF>(Fanout()).TakesEveryTelegram());
}

// Rooms 0 .. 4: in<k> on 1/0/k, out<k> on 1/1/k; walls in5 .. in8.
Rec Rooms() {
  // Wall in<w> sits between rooms w-5 and w-4, so in6 and in7 are walls 1|2 and 2|3.
  Rec rec = Wired(kTorTrennw, 5, 5, EIS_9);
  for (int w = 5; w < 9; ++w) rec.In(w, ("wall" + std::to_string(w)).c_str(), InAddr(w), EIS_1);
  return rec;
}

TEST(GatewayBlock, PartitionWalls) {
  struct Case {
    const char* what;
    Rec rec;
    std::vector<int> open_walls;  // the others are closed
    int room;
    uint8_t cmd;
    Sends sent;
  };
  const Case cases[] = {
      {"all walls closed: only the room's own target", Rooms(), {}, 2, CMD_WRITE, {{2, 4}}},
      {"own target on the source address: nothing", Rooms().Out(2, "same", InAddr(2), EIS_9), {}, 2, CMD_WRITE, {}},
      {"walls 1|2 and 2|3 open, from room 1", Rooms(), {6, 7}, 1, CMD_WRITE, {{1, 4}, {2, 4}, {3, 4}}},
      {"walls 1|2 and 2|3 open, from room 3", Rooms(), {6, 7}, 3, CMD_WRITE, {{3, 4}, {2, 4}, {1, 4}}},
      {"all open, from room 2: nearest first", Rooms(), {5, 6, 7, 8}, 2, CMD_WRITE,
       {{2, 4}, {1, 4}, {0, 4}, {3, 4}, {4, 4}}},
      {"a closed wall ends the way", Rooms(), {5, 7, 8}, 0, CMD_WRITE, {{0, 4}, {1, 4}}},
      {"a target without address is skipped", Rooms().Out(1, "nowhere"), {5}, 0, CMD_WRITE, {{0, 4}}},
      {"responses are ignored", Rooms(), {5, 6, 7, 8}, 2, CMD_RESPONSE, {}},
  };
  // Sends run from the source room outwards, the room itself first, then the lower side before the
  // higher, each side stopping at the first closed wall.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    h.Add(c.rec);
    h.Start();
    for (int w = 5; w < 9; ++w) {
      bool open = false;
      for (int o : c.open_walls) open = open || o == w;
      // Wall inputs take 0 for open and 1 for closed.
      h.Write(InAddr(w), open ? 0 : 1, EIS_1);
    }
    h.Write(InAddr(c.room), 4, EIS_9, c.cmd);
    EXPECT_EQ(TakeSent(h), c.sent);
    EXPECT_TRUE(h.SentTo({0, 0, 0}).empty());
  }
}

TEST(GatewayBlock, PartitionLockTime) {
  BlockHarness h;
  // Param_0 300 is the lock time here: room 3's write at 290 ms is held back and the one at 300 ms
  // passes, so the held-back write did not start the time again.
  h.Add(Rooms().Param(0, 300));
  h.Start();
  h.Write(InAddr(5), 1, EIS_1);  // wall 0|1 closed: nothing reaches room 1 from room 0
  h.Write(InAddr(0), 1, EIS_9);
  EXPECT_EQ(TakeSent(h), (Sends{{0, 1}}));
  h.Run(290);
  h.Write(InAddr(3), 2, EIS_9);
  EXPECT_EQ(TakeSent(h), Sends{});
  h.Run(10);
  h.Write(InAddr(3), 2, EIS_9);
  // From room 3 the value reaches 2, 1 and then 4, and stops at the closed wall 0|1 before room 0.
  EXPECT_EQ(TakeSent(h), (Sends{{3, 2}, {2, 2}, {1, 2}, {4, 2}}));
}

}  // namespace
