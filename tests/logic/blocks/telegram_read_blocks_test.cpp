// Telegram read and cyclic write blocks: the read requests, their triggers,
// delays and staggering, and the cyclic write at its period.
#include "logic/blocks/telegram_read_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

// Block type numbers handed to Rec to create the read and cyclic write blocks.
constexpr int kTypRead1 = 47;
constexpr int kTypRead16 = 78;
constexpr int kTypWriteZykl = 102;
// Targets sit in main group 2, so their sub group alone tells them apart; kLock is used only as
// the lock input of the cyclic read test.
const Ga kReadTrigger{1, 0, 1}, kInhibit{1, 0, 2}, kTarget{2, 0, 0}, kLock{1, 0, 9};

// Target i gets sub group i, so the numbers that Reads reports equal the output index.
Ga TargetOf(int i) { return {2, 0, static_cast<uint8_t>(i)}; }

// The read requests routed so far, as target numbers (the sub group).
std::vector<int> Reads(BlockHarness& h) {
  std::vector<int> out;
  for (const TelegramRecord& t : h.Host().Telegrams()) {
    if (t.cmd == CMD_READ) out.push_back(t.dst_addr[2]);
  }
  return out;
}

// Counts every routed telegram that is not a read request, so a result of 0 proves no write or
// response went out.
int Writes(BlockHarness& h) {
  int n = 0;
  for (const TelegramRecord& t : h.Host().Telegrams()) n += t.cmd != CMD_READ;
  return n;
}

// Logic 2 reads on a change: of 0, 1, 1, 2 only the 1 and the 2 change the value, so two reads go
// to kTarget (sub group 0) and out0 counts 2.
TEST(TelegramRead1Block, ReadOnChangeCountsRequests) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypRead1).Logic(2).In(0, "trigger", kReadTrigger, EIS_9).In(1, "target", kTarget, EIS_5));
  h.Start();
  for (double v : {0, 1, 1, 2}) h.Write(kReadTrigger, v, EIS_9);
  EXPECT_EQ(Reads(h), (std::vector<int>{0, 0}));
  EXPECT_EQ(b.Record().ValueOut[0], 2);
  const TelegramRecord t = h.Host().Telegrams()[0];
  EXPECT_EQ(t.eis_typ, EIS_5);
  EXPECT_EQ(t.len, 1);
  EXPECT_EQ(t.from, FROM_LOGIC);
  EXPECT_EQ(std::memcmp(t.src_addr, h.Host().sender, 3), 0);
  // A read request carries an all-zero payload of length 1 from the host's sender address, typed
  // by the target input.
  const uint8_t zero[14] = {};
  EXPECT_EQ(std::memcmp(t.data, zero, sizeof zero), 0);
}

TEST(TelegramRead1Block, EdgesAndTargetsWithoutType) {
  struct Case {
    int logic;
    std::vector<double> values;
    int reads;
  };
  // The same write sequences give two reads for logic 0 (1, 0, 1) and for logic 1 (1, 0, 1, 0),
  // but none for logic 3, which reads periodically instead of on the trigger.
  for (const Case& c : {Case{0, {1, 0, 1}, 2}, Case{1, {1, 0, 1, 0}, 2}, Case{3, {1, 0}, 0}}) {
    SCOPED_TRACE(c.logic);
    BlockHarness h;
    h.Add(Rec(kTypRead1).Logic(c.logic).In(0, "trigger", kReadTrigger, EIS_9).In(1, "target", kTarget, EIS_1));
    h.Start();
    for (double v : c.values) h.Write(kReadTrigger, v, EIS_9);
    EXPECT_EQ(static_cast<int>(Reads(h).size()), c.reads);
  }
  BlockHarness h;
  // A target with EIS type 0 gets no read at all.
  h.Add(Rec(kTypRead1).Logic(0).In(0, "trigger", kReadTrigger, EIS_9).In(1, "untyped", kTarget, 0));
  h.Start();
  h.Write(kReadTrigger, 1, EIS_9);
  EXPECT_TRUE(Reads(h).empty());
}

// With in0 a constant 60, out0 counts down once a second from 59 to 1. On the 60th second the
// request goes out and the count reloads to 60, so 61 seconds give exactly one read.
TEST(TelegramRead1Block, PeriodicReadsCountDown) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypRead1).Logic(3).InConst(0, 60).In(1, "target", kTarget, EIS_1));
  h.Start();
  std::vector<double> shown;
  for (int i = 0; i < 61; ++i) {
    h.Run(1000);
    shown.push_back(b.Record().ValueOut[0]);
  }
  EXPECT_EQ(shown[0], 59);
  EXPECT_EQ(shown[58], 1);
  EXPECT_EQ(shown[59], 60);  // the tick of the request
  EXPECT_EQ(shown[60], 59);
  EXPECT_EQ(Reads(h).size(), 1u);
}

struct Read16 {
  explicit Read16(int logic) {
    rec = Rec(kTypRead16).Logic(logic).In(0, "trigger", kReadTrigger, EIS_9).In(1, "inhibit", kInhibit, EIS_1);
  }
  Read16& Target(int i, uint8_t eis = EIS_1) {
    rec.Out(i, ("target" + std::to_string(i)).c_str(), TargetOf(i), eis);
    return *this;
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  void Trigger(double v = 1) { h.Write(kReadTrigger, v, EIS_9); }
  Rec rec{kTypRead16};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

// Param_1 = 5 staggers the reads in 500 ms steps: output i is read at (i + 1) * 500 ms, so outputs
// 0, 3 and 7 come at 500, 2000 and 4000 ms. Unused outputs are skipped.
TEST(TelegramRead16Block, StaggeredReadsCoverEveryOutput) {
  Read16 r(0);
  r.rec.Param(1, 5);
  r.Target(0).Target(3).Target(7);
  r.Build();
  r.Trigger();
  std::vector<int> at_ms;
  std::size_t seen = 0;
  // Steps in 100 ms and records the time at which each new read first appears.
  for (int ms = 100; ms <= 9000; ms += 100) {
    r.h.Run(100);
    for (; seen < Reads(r.h).size(); ++seen) at_ms.push_back(ms);
  }
  EXPECT_EQ(Reads(r.h), (std::vector<int>{0, 3, 7}));
  EXPECT_EQ(at_ms, (std::vector<int>{500, 2000, 4000}));
  // After index 15 (8 s) the sequence has ended; a new trigger starts anew.
  r.Trigger(0);
  r.Trigger(1);
  r.h.Run(500);
  EXPECT_EQ(Reads(r.h).size(), 4u);
}

TEST(TelegramRead16Block, AtOnceReadsOut0ToOut15) {
  Read16 r(0);
  // Without Param_1 every typed output is read at once, in order from out0 to out15.
  for (int i = 0; i < 16; ++i) r.Target(i, i == 5 ? 0 : EIS_9);  // out5 has no type
  r.Build();
  r.Trigger();
  std::vector<int> expected;
  for (int i = 0; i < 16; ++i) {
    if (i != 5) expected.push_back(i);
  }
  EXPECT_EQ(Reads(r.h), expected);
}

TEST(TelegramRead16Block, DelayInhibitAndTelegramTriggers) {
  {
    Read16 r(0);
    // Param_0 = 10 delays the read by 10 s: nothing after 9 s, and one read after the tenth
    // second.
    r.rec.Param(0, 10);
    r.Target(1);
    r.Build();
    r.Trigger();
    r.h.Run(9 * 1000);
    EXPECT_TRUE(Reads(r.h).empty());
    r.h.Run(1000);
    EXPECT_EQ(Reads(r.h).size(), 1u);
  }
  {
    Read16 r(1);  // falling edge
    r.Target(1);
    r.Build();
    // While the inhibit is 1, the falling edge starts no read; once it is 0 again, the same edge
    // reads once.
    r.h.Write(kInhibit, 1, EIS_1);
    r.Trigger(1);
    r.Trigger(0);
    EXPECT_TRUE(Reads(r.h).empty());
    r.h.Write(kInhibit, 0, EIS_1);
    r.Trigger(1);
    r.Trigger(0);
    EXPECT_EQ(Reads(r.h).size(), 1u);
  }
  struct Case {
    int logic;
    double value;
    bool reads;
  };
  // A response telegram on the trigger also counts: logic 2 reads only on 1, while logic 3 reads
  // on any value, 0 and 5 included.
  for (const Case& c : {Case{2, 1, true}, Case{2, 0, false}, Case{3, 0, true}, Case{3, 5, true}}) {
    SCOPED_TRACE(testing::Message() << c.logic << " " << c.value);
    Read16 r(c.logic);
    r.Target(1);
    r.Build();
    r.h.Write(kReadTrigger, c.value, EIS_9, CMD_RESPONSE);
    EXPECT_EQ(Reads(r.h).size(), c.reads ? 1u : 0u);
  }
}

// Logic 4 with a constant 30 reads at 30 s and again at 60 s.
TEST(TelegramRead16Block, PeriodicReads) {
  Read16 r(4);
  r.rec.InConst(0, 30);
  r.Target(2);
  r.Build();
  r.h.Run(29 * 1000);
  EXPECT_TRUE(Reads(r.h).empty());
  r.h.Run(1000);
  EXPECT_EQ(Reads(r.h).size(), 1u);
  r.h.Run(30 * 1000);
  EXPECT_EQ(Reads(r.h).size(), 2u);
}

TEST(TelegramRead16Block, ReadTargetsNeverReceiveWrites) {
  Read16 r(0);
  // Lock, cyclic resend and reread are all set, yet neither the cyclic ticks, an answer, nor a
  // lock and its end send any write to a target. Only the trigger's two reads go out, and target
  // 1's read keeps its EIS_9 type.
  r.rec.Lock("lock", kLock, EIS_1).Zykl(1).Reread(1);
  r.Target(0).Target(1, EIS_9);
  r.Build();
  r.h.Run(3000);                              // cyclic resends
  r.h.Write(TargetOf(1), 21.5, EIS_9, CMD_RESPONSE);  // an answer to a read
  r.h.Run(1000);
  r.h.Write(kLock, 1, EIS_1);  // a lock ...
  r.h.Write(kLock, 0, EIS_1);  // ... and its end force the outputs
  r.Trigger();
  EXPECT_EQ(Writes(r.h), 0);
  EXPECT_EQ(Reads(r.h), (std::vector<int>{0, 1}));
  EXPECT_EQ(r.h.SentTo(TargetOf(1))[0].eis_typ, EIS_9);
}

TEST(TelegramWriteZyklBlock, WritesEveryPeriodWhileEnabled) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypWriteZykl).Param(0, 3).In(0, "enable", kReadTrigger, EIS_1).InConst(1, 0)
                      .In(2, "value", kInhibit, EIS_9).Out(0, "target", kTarget, EIS_9));
  // The enable is written before Start, so the block is enabled from the start.
  h.Write(kReadTrigger, 1, EIS_1);
  h.Start();
  h.Write(kInhibit, 7, EIS_9);
  EXPECT_EQ(b.Record().ValueOut[0], 7);
  EXPECT_TRUE(h.Sent(kTarget).empty());  // the evaluation sends nothing
  h.Run(2000);  // the start delay of 3 s ends with the third tick
  EXPECT_TRUE(h.Sent(kTarget).empty());
  h.Run(3000);  // period 0 counts as 1: one write a second, unchanged too
  EXPECT_EQ(h.Sent(kTarget), (std::vector<double>{7, 7, 7}));
  h.Write(kReadTrigger, 0, EIS_1);
  h.Run(5000);
  EXPECT_EQ(h.Sent(kTarget).size(), 3u);
  h.Write(kReadTrigger, 1, EIS_1);
  h.Run(1000);
  EXPECT_EQ(h.Sent(kTarget).size(), 4u);
}

// Period 10 with value 3: enabling at 5 s gives no write 9 s later, and the first write comes 10 s
// after the enable, not at a period counted from the start.
TEST(TelegramWriteZyklBlock, FirstWriteOnePeriodAfterTheEnable) {
  BlockHarness h;
  h.Add(Rec(kTypWriteZykl).In(0, "enable", kReadTrigger, EIS_1).InConst(1, 10).InConst(2, 3)
            .Out(0, "target", kTarget, EIS_9));
  h.Start();
  h.Run(5000);
  h.Write(kReadTrigger, 1, EIS_1);
  h.Run(9000);
  EXPECT_TRUE(h.Sent(kTarget).empty());
  h.Run(1000);
  EXPECT_EQ(h.Sent(kTarget), std::vector<double>{3});
}

}  // namespace
