// Telegrams and forwarded outputs reach blocks through the list's listener
// index: the same blocks, in the same order, with the same effects as the
// plain walk over every block, for a graph where several blocks and several
// inputs of one block share an address and a link name, one block takes
// every telegram only while a parameter asks for it, and a block update
// (message 15) switches that parameter at run time.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

// Records, into one log shared by the graph, every telegram that concerns it
// and every evaluation with the input values it saw, so the log shows which
// block got what, in which order, and the input order inside a block.
// out<i> := in<i> + 1. With Param_0 set it wants every telegram (as a script
// block that queues them all) and logs each one it gets.
class Recorder : public CLogic_GUI_Control {
 public:
  explicit Recorder(std::vector<std::string>& log) : m_log(log) {}

  bool OnNetvar(TelegramRecord t) override {
    double outs[kLogicSlots];
    std::memcpy(outs, m_rec.ValueOut, sizeof outs);
    const bool matched = CLogic_GUI_Control::OnNetvar(t);
    const bool changed = std::memcmp(outs, m_rec.ValueOut, sizeof outs) != 0;
    if (matched || changed || TakesEveryTelegram()) {
      char line[64];
      std::snprintf(line, sizeof line, "%d got %d/%d/%d cmd %d%s%s", Id(), t.dst_addr[0], t.dst_addr[1],
                    t.dst_addr[2], t.cmd, matched ? " matched" : "", changed ? " changed" : "");
      m_log.push_back(line);
    }
    return matched;
  }
  void DoVKE() override {
    std::string line = std::to_string(Id()) + " eval";
    for (int i = 0; i < kLogicSlots; ++i) {
      if (!InputUsed(i)) continue;
      char part[32];
      std::snprintf(part, sizeof part, " in%d=%g", i, m_rec.ValueIn[i]);
      line += part;
      m_rec.ValueOut[i] = m_rec.ValueIn[i] + 1;
    }
    m_log.push_back(line);
    SendOutputs(false);
  }
  bool TakesEveryTelegram() const override { return m_rec.Param[0] != 0.0; }
  void OnCreate() override { CLogic_GUI_Control::OnCreate(); }
  void OnPostCreate() override { CLogic_GUI_Control::OnPostCreate(); }

 private:
  std::vector<std::string>& m_log;
};

constexpr int kTyp = 6;
const Ga kShared{1, 0, 1};
const Ga kOther{1, 0, 2};
const Ga kWatched{1, 0, 3};
const Ga kNobody{1, 0, 7};
const Ga kLock{1, 1, 1};

struct Outcome {
  std::vector<std::string> log;
  std::vector<std::vector<uint8_t>> telegrams;
  std::vector<std::vector<uint8_t>> messages;  // block states, debug mode on
};

void SetEveryTelegram(BlockHarness& h, int id, bool every) {
  LogicBlockRecord rec = h.List().FindById(id)->Record();
  rec.Param[0] = every ? 1.0 : 0.0;
  uint8_t bytes[kLogicBlockRecordSize];
  LogicBlockRecord_ToBytes(rec, bytes);
  h.List().ApplyBlockUpdate(bytes, sizeof bytes);
}

Outcome RunGraph(bool indexed, int realtime) {
  Outcome o;
  BlockHarness h;
  h.List().SetIndexed(indexed);
  h.List().Logic_Realtime = realtime;
  h.Host().SetDebug(true);
  auto add = [&](const Rec& rec) { h.Add(std::make_unique<Recorder>(o.log), rec); };

  // 0: the shared address on in0; its out0 feeds the link name.
  add(Rec(kTyp).In(0, "shared", kShared, EIS_9).Out(0, "link"));
  // 1: another address only.
  add(Rec(kTyp).In(0, "other", kOther, EIS_9).Out(0, "o1", {1, 1, 3}, EIS_9));
  // 2: the shared address on three inputs (one by a listen address), the
  // link on two more, its out0 on the bus, and two outputs that reach blocks
  // 5 and 6 in the other order than their slots.
  add(Rec(kTyp)
          .In(1, "shared", kShared, EIS_9)
          .In(2, "link")
          .In(4, "shared_listen", {1, 0, 11}, EIS_9)
          .InListen(4, 2, kShared)
          .In(5, "link")
          .In(7, "shared", kShared, EIS_9)
          .Out(0, "q2", {1, 1, 2}, EIS_9)
          .Out(1, "fan_b")
          .Out(2, "fan_a"));
  // 3: its own address; takes every telegram while Param_0 is set.
  add(Rec(kTyp).In(0, "watched", kWatched, EIS_9).Out(1, "link"));
  // 4: the shared address on a reread output, the link on an input, and a
  // lock of its own.
  add(Rec(kTyp).Reread(1).Out(3, "shared", kShared, EIS_9).In(3, "link").Lock("lock", kLock, EIS_9)
          .Out(0, "q4", {1, 1, 4}, EIS_9));
  // 5: takes every telegram from the start.
  add(Rec(kTyp).In(0, "linked_back").In(1, "fan_a").Param(0, 1));
  // 6: the link name, and block 2's outputs on inputs in the other order.
  add(Rec(kTyp).In(9, "link").In(5, "fan_b").In(1, "fan_a").Out(9, "linked_back"));
  h.Start();

  auto writes = [&](double v) {
    h.Write(kShared, v, EIS_9);
    h.Write(kLock, v, EIS_9);
    h.Write(kOther, v, EIS_9);
    h.Write(kWatched, v, EIS_9);
    h.Write(kNobody, v, EIS_9);
    h.Write(kShared, 0, EIS_9, CMD_READ);
    h.Write(kShared, v, EIS_9, CMD_RESPONSE);
    h.Tick10ms();
    h.Tick100ms();
  };
  writes(5);
  SetEveryTelegram(h, 3, true);
  writes(6);
  SetEveryTelegram(h, 3, false);
  writes(0);

  for (const TelegramRecord& t : h.Host().Telegrams()) {
    uint8_t wire[kTelegramSize];
    telegram_to_wire(t, wire);
    o.telegrams.emplace_back(wire, wire + sizeof wire);
  }
  for (const RecordingHost::Message& m : h.Host().Messages()) o.messages.push_back(m.payload);
  return o;
}

bool Contains(const std::vector<std::string>& log, const std::string& line) {
  for (const std::string& l : log) {
    if (l == line) return true;
  }
  return false;
}

// The entries of the log that begin with `prefix`, in order.
std::vector<std::string> Starting(const std::vector<std::string>& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : log) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

TEST(LogicDispatch, IndexReachesTheSameBlocksInTheSameOrderAsTheWalkOverEveryBlock) {
  for (int realtime : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "Logic_Realtime " << realtime);
    const Outcome walk = RunGraph(false, realtime);
    const Outcome indexed = RunGraph(true, realtime);
    EXPECT_EQ(indexed.log, walk.log);
    EXPECT_EQ(indexed.telegrams, walk.telegrams);
    EXPECT_EQ(indexed.messages, walk.messages);

    // What the comparison covers. The first write to the shared address
    // reaches blocks 0, 2 and 4, in list order, and block 5 that takes all.
    const std::vector<std::string> first = {
        "0 eval in0=5",
        "0 got 1/0/1 cmd 2 matched changed",
        "2 eval in1=5 in2=0 in4=0 in5=0 in7=0",
        "2 eval in1=5 in2=0 in4=5 in5=0 in7=0",
        "2 eval in1=5 in2=0 in4=5 in5=0 in7=5",
        "2 got 1/0/1 cmd 2 matched changed",
        "4 got 1/0/1 cmd 2 changed",  // the reread output
        "5 got 1/0/1 cmd 2",
    };
    ASSERT_GE(indexed.log.size(), first.size());
    if (realtime != 2) {  // else the links forward inside block 0's evaluation
      EXPECT_EQ(std::vector<std::string>(indexed.log.begin(), indexed.log.begin() + first.size()), first);
    }
    // Block 3 saw the telegram to nobody's address only while its update
    // asked for every telegram.
    EXPECT_EQ(Starting(indexed.log, "3 got 1/0/7"), std::vector<std::string>{"3 got 1/0/7 cmd 2"});
    EXPECT_EQ(Starting(indexed.log, "5 got 1/0/7").size(), 3u);
    EXPECT_TRUE(Contains(indexed.log, "3 got 1/0/1 cmd 0"));  // the read, while it took all
    EXPECT_EQ(Starting(indexed.log, "3 got 1/0/1").size(), 3u);
    if (realtime == 2) continue;
    // The link reaches block 2 on in2, then in5, before blocks 4 and 6.
    const auto linked = Starting(indexed.log, "2 eval in1=5 in2=6");
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[0], "2 eval in1=5 in2=6 in4=5 in5=0 in7=5");
    EXPECT_EQ(linked[1], "2 eval in1=5 in2=6 in4=5 in5=6 in7=5");
    EXPECT_TRUE(Contains(indexed.log, "4 eval in3=6"));
    EXPECT_TRUE(Contains(indexed.log, "6 eval in1=0 in5=0 in9=6"));
    // Block 2's out1 and out2 reach block 5 (by out2) before block 6, and in
    // block 6 out1's input 5 before out2's input 1.
    const std::vector<std::string> fan = {
        "5 eval in0=0 in1=7",
        "6 eval in1=0 in5=6 in9=6",
        "6 eval in1=7 in5=6 in9=6",
    };
    EXPECT_NE(std::search(indexed.log.begin(), indexed.log.end(), fan.begin(), fan.end()), indexed.log.end());
    // The lock of block 4 went on and off again.
    EXPECT_EQ(Starting(indexed.log, "4 got 1/1/1").size(), 3u);
  }
}

TEST(LogicDispatch, AppendingBlocksAfterTelegramsRebuildsTheIndex) {
  std::vector<std::string> log;
  BlockHarness h;
  h.Add(std::make_unique<Recorder>(log), Rec(kTyp).In(0, "a", kShared, EIS_9));
  h.Write(kShared, 1, EIS_9);
  h.Add(std::make_unique<Recorder>(log), Rec(kTyp).In(3, "a", kShared, EIS_9));
  h.Write(kShared, 2, EIS_9);
  EXPECT_EQ(Starting(log, "1 got"), std::vector<std::string>{"1 got 1/0/1 cmd 2 matched changed"});
  EXPECT_EQ(Starting(log, "0 got").size(), 2u);
}

}  // namespace
