// The block base class: load-time flags and constants, telegrams to lock,
// inputs and outputs, sending, cyclic resend, forwarding between blocks,
// the debug state and the panel's block update.
#include "foundation/client_messages.h"
#include "logic/engine/logic_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

// A block of the test's own: out<i> := in<i> (+ Step), counting evaluations.
class Probe : public CLogic_GUI_Control {
 public:
  // The flag tells the base class that the block's name is used as a file name; the step is added
  // to every output, so a nonzero step makes a ring of probes that never settles.
  explicit Probe(bool name_is_path = false, double step = 0.0) : m_step(step) { m_name_is_path = name_is_path; }
  // Copies each input plus the step to its output, counts the call, and sends without forcing, so
  // only outputs whose value changed produce a telegram.
  void DoVKE() override {
    ++evaluations;
    for (int i = 0; i < kLogicSlots; ++i) m_rec.ValueOut[i] = m_rec.ValueIn[i] + m_step;
    SendOutputs(false);
  }
  // Counts creation after the base class has done its part; a block locked by a constant at load
  // is never created, so this stays 0 there.
  void OnCreate() override {
    CLogic_GUI_Control::OnCreate();
    ++creates;
  }
  void OnPostCreate() override { CLogic_GUI_Control::OnPostCreate(); }
  int evaluations = 0;
  int creates = 0;

 private:
  double m_step;
};

constexpr int kTypProbe = 6;  // any type number outside the assignment blocks

// The cast back to Probe relies on the harness returning a reference to the very block it was
// handed.
Probe& AddProbe(BlockHarness& h, const Rec& rec, bool name_is_path = false, double step = 0.0) {
  return static_cast<Probe&>(h.Add(std::make_unique<Probe>(name_is_path, step), rec));
}

// At load, an input with a bus address waits for its first telegram, while internal addresses,
// constants, link-only names and output constants count as valid or set at once; "#21.5" is parsed
// as the number 21.5.
TEST(LogicControl, LoadSetsValidFlagsAndConstants) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe)
                            .In(0, "bus", {1, 0, 1}, EIS_1)
                            .In(1, "internal_main", {20, 0, 1}, EIS_1)
                            .In(2, "internal_middle", {0, 16, 0}, EIS_1)
                            .In(3, "#21.5")
                            .In(4, "linked_only")
                            .Out(0, "#3"));
  const LogicBlockRecord& r = b.Record();
  EXPECT_EQ(r.ValueInValid[0], 0);  // waits for its first telegram
  EXPECT_EQ(r.ValueInValid[1], 1);
  EXPECT_EQ(r.ValueInValid[2], 1);
  EXPECT_EQ(r.ValueInValid[3], 1);
  EXPECT_DOUBLE_EQ(r.ValueIn[3], 21.5);
  EXPECT_EQ(r.ValueInValid[4], 1);  // no unit behind the name: nothing to wait for
  EXPECT_EQ(r.ValueInValid[5], 0);  // empty slot
  EXPECT_DOUBLE_EQ(r.ValueOut[0], 3.0);
  EXPECT_FALSE(b.IsLocked());
}

// "#0" leaves the block unlocked for good, while "#1" keeps it locked. A locked block is never
// created or evaluated, and even with a 1 s cycle it sends nothing after an input telegram and two
// ticks.
TEST(LogicControl, LockConstantDecidesForGood) {
  struct Case {
    const char* lock;
    bool locked;
  };
  for (const Case& c : {Case{"#0", false}, Case{"#1", true}}) {
    SCOPED_TRACE(c.lock);
    BlockHarness h;
    auto& b = AddProbe(h, Rec(kTypProbe).Lock(c.lock).In(0, "a", {1, 0, 1}, EIS_1).Out(0, "q", {1, 0, 2}, EIS_1)
                              .Zykl(1));
    h.Start();
    h.Write({1, 0, 1}, 1, EIS_1);
    h.Tick1s(2);
    EXPECT_EQ(b.IsLocked(), c.locked);
    EXPECT_EQ(b.creates, c.locked ? 0 : 1);
    EXPECT_EQ(b.evaluations, c.locked ? 0 : 1);
    EXPECT_EQ(h.Sent({1, 0, 2}).empty(), c.locked);
  }
}

// Inputs take values from write and response telegrams, from listen addresses, and from one
// address shared by several inputs; a read telegram is ignored.
TEST(LogicControl, InputTelegrams) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe)
                            .In(0, "a", {1, 0, 1}, EIS_5)
                            .In(1, "b", {1, 0, 2}, EIS_5)
                            .InListen(1, 2, {1, 0, 7})
                            .In(2, "a_too", {1, 0, 1}, EIS_5));
  // A read changes nothing.
  h.Write({1, 0, 1}, 4, EIS_5, CMD_READ);
  EXPECT_EQ(b.evaluations, 0);
  EXPECT_EQ(b.Record().ValueInValid[0], 0);

  // One telegram feeding two inputs evaluates after each of them.
  h.Write({1, 0, 1}, 4, EIS_5);
  // Inputs 0 and 2 share one address, so a single telegram evaluates twice, once per input it fed.
  EXPECT_EQ(b.evaluations, 2);
  EXPECT_DOUBLE_EQ(b.Record().ValueIn[0], 4.0);
  EXPECT_DOUBLE_EQ(b.Record().ValueIn[2], 4.0);
  EXPECT_EQ(b.Record().ValueInValid[0], 1);

  // A listen address feeds the input; a response counts like a write.
  h.Write({1, 0, 7}, 2.5, EIS_5, CMD_RESPONSE);
  EXPECT_DOUBLE_EQ(b.Record().ValueIn[1], 2.5);
  EXPECT_EQ(b.evaluations, 3);

  // Inactive: the value follows, nothing is evaluated.
  b.Record().Active = 0;
  // An inactive block still stores the input value but is not evaluated, so the count stays at 3.
  h.Write({1, 0, 2}, 7, EIS_5);
  EXPECT_DOUBLE_EQ(b.Record().ValueIn[1], 7.0);
  EXPECT_EQ(b.evaluations, 3);
}

// OnNetvar returns true only for a telegram to the lock address. A telegram to a reread output
// updates that output but returns false, and an unknown address returns false.
TEST(LogicControl, OnNetvarReportsLockAndInputsOnly) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe).Lock("l", {2, 0, 1}).In(0, "a", {2, 0, 2}, EIS_1).Out(0, "q", {2, 0, 3}, EIS_9)
                            .Reread(1));
  TelegramRecord t;
  const uint8_t src[3] = {1, 1, 1};
  const uint8_t out_addr[3] = {2, 0, 3};
  Netvar_From_Value(t, CMD_WRITE, out_addr, src, 12.5, EIS_9);
  EXPECT_FALSE(b.OnNetvar(t));
  // Reread: the output takes the bus value; change detection still compares
  // with the last value the block handled.
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], 12.5);
  EXPECT_DOUBLE_EQ(b.Record().ValueOutLast[0], 0.0);
  const uint8_t lock_addr[3] = {2, 0, 1};
  Netvar_From_Value(t, CMD_WRITE, lock_addr, src, 0, EIS_1);
  EXPECT_TRUE(b.OnNetvar(t));
  const uint8_t none[3] = {9, 9, 9};
  Netvar_From_Value(t, CMD_WRITE, none, src, 1, EIS_1);
  EXPECT_FALSE(b.OnNetvar(t));
}

// Each type is run through lock, repeated lock, input while locked, and unlock. Locking zeroes the
// outputs; only non-assignment types send that zero, and only they add a forced resend on unlock.
TEST(LogicControl, LockTransitions) {
  struct Case {
    int typ;
    bool sends;
  };
  // Assignment blocks (4, 21, 27, 57, 58) keep their outputs silent.
  for (const Case& c : {Case{kTypProbe, true}, Case{4, false}, Case{21, false}, Case{58, false}}) {
    SCOPED_TRACE(c.typ);
    BlockHarness h;
    auto& b = AddProbe(h, Rec(c.typ).Lock("l", {2, 0, 1}).In(0, "a", {2, 0, 2}, EIS_5).Out(0, "q", {2, 0, 3}, EIS_5));
    h.Write({2, 0, 2}, 5, EIS_5);
    // Before any lock every type, assignment blocks included, sends a changed output.
    ASSERT_EQ(h.Sent({2, 0, 3}), std::vector<double>{5});
    h.ClearSent();

    h.Write({2, 0, 1}, 1, EIS_1);  // lock
    EXPECT_TRUE(b.IsLocked());
    EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], 0.0);
    EXPECT_EQ(h.Sent({2, 0, 3}), c.sends ? std::vector<double>{0} : std::vector<double>{});
    h.Write({2, 0, 1}, 1, EIS_1);  // the same lock again changes nothing
    h.Write({2, 0, 2}, 6, EIS_5);  // no evaluation while locked
    // Neither the repeated lock nor the input telegram while locked evaluated, so only the first
    // write counts.
    EXPECT_EQ(b.evaluations, 1);
    EXPECT_EQ(h.Sent({2, 0, 3}), c.sends ? std::vector<double>{0} : std::vector<double>{});
    h.ClearSent();

    h.Write({2, 0, 1}, 0, EIS_1);  // unlock: evaluate once, force the outputs out
    // Unlock evaluates once. The output goes from the locked 0 to 6, so the evaluation itself
    // sends 6 for every type.
    EXPECT_EQ(b.evaluations, 2);
    // The evaluation sends the change, the forced send repeats it.
    EXPECT_EQ(h.Sent({2, 0, 3}), c.sends ? (std::vector<double>{6, 6}) : std::vector<double>{6});
  }
}

// A sent telegram carries the logic source address 15/15/250, a write command and the output's EIS
// length. Outputs without an EIS type or without an address send nothing, and a repeated unchanged
// value is not sent again unless forced.
TEST(LogicControl, SendOutputTelegramAndChangeDetection) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe)
                            .In(0, "a", {1, 0, 1}, EIS_9)
                            .Out(0, "bus", {3, 4, 5}, EIS_9)
                            .Out(1, "typeless", {3, 4, 6}, 0)
                            .Out(2, "no_address", {}, EIS_9));
  h.Write({1, 0, 1}, 2.5, EIS_9);
  auto sent = h.SentTo({3, 4, 5});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, CMD_WRITE);
  EXPECT_EQ(sent[0].from, FROM_LOGIC);
  EXPECT_EQ(sent[0].eis_typ, EIS_9);
  EXPECT_EQ(sent[0].len, eis_get_len(EIS_9));
  EXPECT_EQ(std::vector<uint8_t>(sent[0].src_addr, sent[0].src_addr + 3), (std::vector<uint8_t>{15, 15, 250}));
  EXPECT_EQ(h.Host().Telegrams().size(), 1u);  // nothing for the typeless or unaddressed outputs

  h.Write({1, 0, 1}, 2.5, EIS_9);  // unchanged: not again
  EXPECT_EQ(h.Host().Telegrams().size(), 1u);
  b.SendOutput(0, true);  // forced: again
  EXPECT_EQ(h.Host().Telegrams().size(), 2u);
  // Indexes outside the slot range, above or below, are ignored without a telegram.
  b.SendOutput(16, true);  // outside the slots: nothing
  b.SendOutput(-1, true);
  EXPECT_EQ(h.Host().Telegrams().size(), 2u);
}

// While the start delay runs, outputs are booked into ValueOutLast without a telegram. After the
// delay, the same value 3 therefore counts as unchanged and stays silent, while 4 goes out.
TEST(LogicControl, StartDelayBooksWithoutSending) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe).In(0, "a", {1, 0, 1}, EIS_5).Out(0, "q", {1, 0, 2}, EIS_5));
  h.List().VerzAktiv_Running = 1;
  h.Write({1, 0, 1}, 3, EIS_5);
  EXPECT_TRUE(h.Host().Telegrams().empty());
  EXPECT_DOUBLE_EQ(b.Record().ValueOutLast[0], 3.0);
  h.List().VerzAktiv_Running = 0;
  h.Write({1, 0, 1}, 3, EIS_5);  // the same value is not sent after the delay
  EXPECT_TRUE(h.Host().Telegrams().empty());
  h.Write({1, 0, 1}, 4, EIS_5);
  EXPECT_EQ(h.Sent({1, 0, 2}), std::vector<double>{4});
}

// A type-10 block sends its seconds on an EIS 15 output as text of 15 bytes. For example, 3725 s
// is 1 h, 2 min and 5 s. Longer hour counts drop the seconds, then the minutes, and the 14-byte
// payload read as a C string must match at most the first 13 characters.
TEST(LogicControl, CounterOutputOfTextTypeSendsDuration) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{3725, "1h 02m 05s"}, {59, "0h 00m 59s"}, {360000000, "100000h 00m"}, {3.6e15, "1000000000000h"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BlockHarness h;
    auto& b = AddProbe(h, Rec(10).Out(0, "runtime", {1, 0, 2}, EIS_15));
    b.Record().ValueOut[0] = c.seconds;
    b.SendOutput(0, false);
    auto sent = h.SentTo({1, 0, 2});
    ASSERT_EQ(sent.size(), 1u);
    char text[15] = {};
    std::memcpy(text, sent[0].data, 14);
    EXPECT_STREQ(text, std::string(c.text).substr(0, 13).c_str());
    EXPECT_EQ(sent[0].len, 15);
  }
}

// With a 5 s cycle the sends fall on ticks 1, 6 and 11. A cycle under a second sends on every
// tick, and zero or a negative cycle never sends.
TEST(LogicControl, CyclicResend) {
  struct Case {
    double zykl;
    std::vector<int> send_ticks;  // 1 s ticks (1-based) that send
  };
  const Case cases[] = {{5, {1, 6, 11}}, {0.5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, {0, {}}, {-1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zykl);
    BlockHarness h;
    AddProbe(h, Rec(kTypProbe).Out(0, "q", {1, 0, 2}, EIS_1).Zykl(c.zykl));
    std::vector<int> ticks;
    for (int tick = 1; tick <= 12; ++tick) {
      h.ClearSent();
      h.Tick1s();
      if (!h.Host().Telegrams().empty()) ticks.push_back(tick);
    }
    EXPECT_EQ(ticks, c.send_ticks);
  }
}

// Neither a forced send nor cyclic ticks produce a telegram from an inactive block.
TEST(LogicControl, InactiveBlockGetsNoTicksAndSendsNothing) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe).In(0, "a", {1, 0, 1}, EIS_1).Out(0, "q", {1, 0, 2}, EIS_1).Zykl(1).Active(0));
  b.Record().ValueOut[0] = 1;
  b.SendOutput(0, true);
  h.Tick1s(3);
  EXPECT_TRUE(h.Host().Telegrams().empty());
}

// A chain a -> b -> c of blocks linked by unit names without addresses; c
// puts the value on the bus.
struct Chain {
  // Logic_Realtime sets the propagation mode. Against list order, c comes before b and b before a,
  // so one pass over the list moves the value only one link, and a second pass is needed.
  explicit Chain(int realtime, bool against_list_order) {
    h.List().Logic_Realtime = realtime;
    const Rec a = Rec(kTypProbe).In(0, "in", {1, 0, 1}, EIS_9).Out(0, "link1");
    const Rec b = Rec(kTypProbe).In(0, "link1").Out(0, "link2");
    const Rec c = Rec(kTypProbe).In(0, "link2").Out(0, "out", {1, 0, 9}, EIS_9);
    if (against_list_order) {
      last = &AddProbe(h, c);
      AddProbe(h, b);
      AddProbe(h, a);
    } else {
      AddProbe(h, a);
      AddProbe(h, b);
      last = &AddProbe(h, c);
    }
  }
  BlockHarness h;
  Probe* last = nullptr;
};

// Mode 0 propagates on the 100 ms tick and mode 1 on the 10 ms tick, each needing one tick in list
// order and two against it. Mode 2 settles during the write itself, and mode 3 never settles
// within five ticks.
TEST(LogicControl, PropagationByRealtimeMode) {
  struct Case {
    int realtime;
    bool against;
    bool ten_ms;   // which tick propagates
    int ticks;     // ticks until the chain has settled; -1 = never
  };
  const Case cases[] = {
      {0, false, false, 1}, {0, true, false, 2}, {1, false, true, 1}, {1, true, true, 2},
      {2, false, false, 0}, {2, true, false, 0}, {3, false, false, -1}, {3, false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "realtime " << c.realtime << " against " << c.against);
    Chain chain(c.realtime, c.against);
    BlockHarness& h = chain.h;
    h.Write({1, 0, 1}, 7, EIS_9);
    // A value already on the bus straight after the write counts as settled after zero ticks.
    int settled = h.Sent({1, 0, 9}).empty() ? -1 : 0;
    for (int tick = 1; tick <= 5 && settled < 0; ++tick) {
      // The other tick kind must never propagate in these modes.
      if (c.ten_ms) {
        h.Tick100ms();
        h.Tick10ms();
      } else {
        h.Tick10ms();
        h.Tick100ms();
      }
      if (!h.Sent({1, 0, 9}).empty()) settled = tick;
    }
    EXPECT_EQ(settled, c.ticks);
    if (c.ticks >= 0) {
      EXPECT_EQ(h.Sent({1, 0, 9}), std::vector<double>{7});
    }
  }
}

// The '#' in front of input 1 makes it a constant, not a link, which the single evaluation of dst
// confirms. Forwarding an unchanged value again reaches no one, and forwarding clears every
// OutChanged flag.
TEST(LogicControl, ForwardingOnlyDeliversChangedValues) {
  BlockHarness h;
  auto& src = AddProbe(h, Rec(kTypProbe).In(0, "in", {1, 0, 1}, EIS_9).Out(0, "shared"));
  auto& dst = AddProbe(h, Rec(kTypProbe).In(0, "shared").In(1, "#shared"));
  h.Write({1, 0, 1}, 3, EIS_9);
  h.Tick100ms();
  EXPECT_DOUBLE_EQ(dst.Record().ValueIn[0], 3.0);
  EXPECT_EQ(dst.evaluations, 1);
  // Forwarding the same value again evaluates nothing; flags are all cleared.
  src.ForwardOutputs();
  EXPECT_EQ(dst.evaluations, 1);
  for (uint8_t f : src.Record().OutChanged) EXPECT_EQ(f, 0);
}

// In immediate mode, the kick starts a ring in which each block adds 1. The work done per write is
// cut off below 100 evaluations with Propagate_Pending left set, and the next tick resumes it,
// again bounded, so values stay finite.
TEST(LogicControl, EndlessRingWithImmediatePropagationIsBounded) {
  BlockHarness h;
  h.List().Logic_Realtime = 2;
  // Each block adds 1, so the ring never settles.
  auto& a = AddProbe(h, Rec(kTypProbe).In(0, "r2").In(1, "kick", {1, 0, 1}, EIS_9).Out(0, "r1"), false, 1.0);
  AddProbe(h, Rec(kTypProbe).In(0, "r1").Out(0, "r2"), false, 1.0);
  h.Write({1, 0, 1}, 1, EIS_9);
  EXPECT_TRUE(h.List().Propagate_Pending);
  const int after_kick = a.evaluations;
  EXPECT_LT(after_kick, 100);
  h.Tick100ms();  // the rest goes on at the next tick, again bounded
  EXPECT_GT(a.evaluations, after_kick);
  EXPECT_TRUE(std::isfinite(a.Record().ValueOut[0]));
}

// Block state messages go out only in debug mode. The 400-byte payload holds the Id at byte 0,
// then 16 little-endian doubles each for ValueIn at 8, ValueInValid at 136 and ValueOut at 264,
// since 16 × 8 is 128, and ValueSperre at 392.
TEST(LogicControl, BlockStatePayloadOnlyInDebugMode) {
  BlockHarness h;
  auto& b = AddProbe(h, Rec(kTypProbe).In(2, "x", {1, 0, 1}, EIS_9).Lock("#0"));
  AddProbe(h, Rec(kTypProbe));
  h.Write({1, 0, 1}, 1.5, EIS_9);
  EXPECT_TRUE(h.Host().Messages().empty());

  h.Host().SetDebug(true);
  // An unusual lock value makes the ValueSperre field easy to tell apart in the payload.
  b.Record().ValueSperre = -2;
  h.Write({1, 0, 1}, 1.5, EIS_9);
  ASSERT_FALSE(h.Host().Messages().empty());
  const auto m = h.Host().Messages().front();
  EXPECT_EQ(m.typ, netmsg::Logic_Gui_Block_State);
  ASSERT_EQ(m.payload.size(), 400u);
  auto le_double = [&](std::size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(m.payload[at + i]) << (8 * i);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  };
  EXPECT_EQ(m.payload[0], 0);  // Id of the first block
  EXPECT_DOUBLE_EQ(le_double(8 + 2 * 8), 1.5);    // ValueIn[2]
  EXPECT_DOUBLE_EQ(le_double(136 + 2 * 8), 1.0);  // ValueInValid[2]
  EXPECT_DOUBLE_EQ(le_double(136 + 3 * 8), 0.0);
  EXPECT_DOUBLE_EQ(le_double(264 + 2 * 8), 1.5);  // ValueOut[2]
  EXPECT_DOUBLE_EQ(le_double(392), -2.0);         // ValueSperre

  h.ClearSent();
  // SendAllBlockStates sends one message per block, here two, the second carrying Id 1.
  h.List().SendAllBlockStates();
  EXPECT_EQ(h.Host().Messages().size(), 2u);
  EXPECT_EQ(h.Host().Messages()[1].payload[0], 1);  // Id of the second block
}

// A name is rejected when it is empty, a dot path, contains a path separator, brackets, '=', ';'
// or a control character. Names with spaces, dots and dashes pass.
TEST(LogicControl, BlockNameSafety) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case cases[] = {{"Heating EG", true}, {"csv-1.log", true}, {"", false},       {".", false},
                        {"..", false},        {"../etc", false},  {"a/b", false},    {"a\\b", false},
                        {"[x]", false},       {"a=b", false},     {";c", false},     {"line\nbreak", false},
                        {"tab\tx", false},    {"\x7f", false}};
  for (const Case& c : cases) EXPECT_EQ(LogicBlockName_IsSafe(c.name), c.safe) << c.name;
}

// A block update is matched by Id and must have the exact record length. It takes parameters,
// logic type, cycle, on/off values, Active and inversion, but keeps the block's type and units and
// sends nothing.
TEST(LogicControl, BlockUpdateTakesConfigurationAndKeepsUnits) {
  BlockHarness h;
  auto& plain = AddProbe(h, Rec(kTypProbe).Name("old").In(0, "a", {1, 0, 1}, EIS_1).Zykl(1));
  auto& file_named = AddProbe(h, Rec(kTypProbe).Name("log_old"), /*name_is_path=*/true);

  Rec update(99);  // the type is not taken
  // Id 0 addresses the first block added, the plain probe.
  update.Get().Id = 0;
  update.Name("../escape").Param(3, 7.5).Logic(2).Zykl(9).OnOff(4, 5).UseOnOff(0, 0).Active(0).InvertIn(1);
  update.In(0, "other", {9, 9, 9}, EIS_5);
  uint8_t bytes[kLogicBlockRecordSize];
  LogicBlockRecord_ToBytes(update.Get(), bytes);

  // The length is one byte short, so the whole update is dropped.
  h.List().ApplyBlockUpdate(bytes, sizeof bytes - 1);  // wrong length: ignored
  EXPECT_STREQ(plain.Record().Name, "old");

  h.List().ApplyBlockUpdate(bytes, sizeof bytes);
  const LogicBlockRecord& r = plain.Record();
  EXPECT_STREQ(r.Name, "../escape");  // only a name used as a file name is checked
  EXPECT_DOUBLE_EQ(r.Param[3], 7.5);
  EXPECT_EQ(r.TypLogic, 2);
  EXPECT_DOUBLE_EQ(r.Zykl, 9);
  EXPECT_DOUBLE_EQ(r.ValueOutOn, 4);
  EXPECT_DOUBLE_EQ(r.ValueOutOff, 5);
  EXPECT_EQ(r.UseValueOutOn, 0);
  EXPECT_EQ(r.Active, 0);
  EXPECT_EQ(r.InvertInput[1], 1);
  EXPECT_EQ(r.Typ, kTypProbe);
  EXPECT_STREQ(r.EibUnitIn[0].Name, "a");
  EXPECT_EQ(r.EibUnitIn[0].Addr_Write[0], 1);
  EXPECT_TRUE(h.Host().Telegrams().empty());

  update.Get().Id = 1;
  LogicBlockRecord_ToBytes(update.Get(), bytes);
  h.List().ApplyBlockUpdate(bytes, sizeof bytes);
  // For a block whose name is a file name, an unsafe new name is refused while the other fields
  // still apply; a safe name is taken.
  EXPECT_STREQ(file_named.Record().Name, "log_old");  // unsafe: the old name stays
  EXPECT_DOUBLE_EQ(file_named.Record().Param[3], 7.5);
  update.Name("log_new");
  LogicBlockRecord_ToBytes(update.Get(), bytes);
  h.List().ApplyBlockUpdate(bytes, sizeof bytes);
  EXPECT_STREQ(file_named.Record().Name, "log_new");

  // An update for an Id no block has changes nothing.
  update.Get().Id = 7;  // no such block
  update.Name("nobody");
  LogicBlockRecord_ToBytes(update.Get(), bytes);
  h.List().ApplyBlockUpdate(bytes, sizeof bytes);
  EXPECT_STREQ(plain.Record().Name, "../escape");
  EXPECT_STREQ(file_named.Record().Name, "log_new");
}

}  // namespace
