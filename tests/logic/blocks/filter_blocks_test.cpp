// Telegram filters: KNX_IN's trigger modes, output functions, pulse queue
// and start lock; KNX_OUT's triggers, on/off values, start lock and its bus
// check, which writes again only while the bus shows another value than
// the one it would write.
#include "logic/blocks/filter_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/logic/blocks/wired_block.h"

using namespace logic_test;

namespace {

// Block type numbers passed to Wired and Rec; every case below builds its KNX_IN or KNX_OUT block
// from one of them.
constexpr int kKnxIn = 80, kKnxOut = 81;

// A telegram to in0 (or none: value ignored), then time, and what went out.
struct Event {
  // RunEvents writes only when value >= 0, so any negative value means no telegram and can never
  // be sent as an in0 value.
  double value;  // written to in0 as a write; -1: nothing written
  // Milliseconds the harness runs after the write, before the sends are compared; 0 checks only
  // what the write itself sent out.
  int run_ms;
  // Expected (output index, value) pairs in the order they went out; an empty list means nothing
  // may be sent during this event.
  Sends sent;
  // Cases set CMD_RESPONSE or CMD_READ here to show which kinds of telegram a block reacts to.
  uint8_t cmd = CMD_WRITE;
};

// Each comparison takes only the telegrams since the previous one, so an event's list holds just
// what its own write and run produced; at_start catches what the block sends on Start.
void RunEvents(BlockHarness& h, const Sends& at_start, const std::vector<Event>& events) {
  h.Start();
  EXPECT_EQ(TakeSent(h), at_start) << "at start";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    // The value goes to in0 as EIS_9 with the event's command, whatever type the block's input
    // has.
    if (e.value >= 0) h.Write(InAddr(0), e.value, EIS_9, e.cmd);
    h.Run(e.run_ms);
    // The index tells which event of the case failed.
    EXPECT_EQ(TakeSent(h), e.sent) << "event " << i;
  }
}

TEST(KnxInBlock, Cases) {
  struct Case {
    const char* what;
    Rec rec;
    std::vector<Event> events;
  };
  const Rec in = Wired(kKnxIn, 1, 1);
  // pulse runs Logic 1 with output function Param_0 2 (1 then 0) and a phase of Param_1 5 ticks of
  // 100 ms: a write at 0 ms turns out0 on at the 100 ms tick and off at 600 ms, as the third case
  // traces.
  const Rec pulse = Rec(in).Logic(1).Param(0, 2).Param(1, 5);
  // In the start-lock case Param_3 10 swallows the writes at 0 and 9,000 ms and lets the first one
  // at 10,000 ms through; with a pulse, Param_3 2 lets only the write at 2,000 ms start one.
  const Case cases[] = {
      {"mode 0 passes every write and response, unchanged too", in,
       {{5, 0, {{0, 5}}}, {5, 0, {{0, 5}}}, {5, 0, {{0, 5}}, CMD_RESPONSE}, {5, 0, {}, CMD_READ}}},
      {"Param_2 ignores responses", Rec(in).Param(2, 1),
       {{5, 0, {}, CMD_RESPONSE}, {6, 0, {{0, 6}}}}},
      {"pulse 1 then 0: on at the next 100 ms tick, off half a second later", pulse,
       {{3, 90, {}}, {-1, 10, {{0, 1}}}, {-1, 490, {}}, {-1, 10, {{0, 0}}}, {-1, 3000, {}}}},
      {"without the queue a trigger during a pulse is lost", pulse,
       {{3, 0, {}}, {3, 200, {{0, 1}}}, {3, 4800, {{0, 0}}}}},
      {"with the queue three triggers give three pulses", Rec(pulse).Param(4, 1),
       {{3, 0, {}}, {3, 0, {}}, {3, 5000, {{0, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}}}}},
      {"inverted pulse of in0 = 1: 0, then 1", Rec(pulse).Param(0, 1),
       {{1, 1000, {{0, 0}, {0, 1}}}}},
      {"pulse 0 then 1", Rec(pulse).Param(0, 3), {{1, 1000, {{0, 0}, {0, 1}}}}},
      {"the value at both edges", Rec(pulse).Param(0, 0), {{4, 1000, {{0, 4}, {0, 4}}}}},
      {"another output function leaves out0, sent all the same", Rec(pulse).Param(0, 9),
       {{4, 1000, {{0, 0}, {0, 0}}}}},
      {"a phase below two ticks lasts one", Rec(pulse).Param(1, -5), {{4, 200, {{0, 1}, {0, 0}}}}},
      {"mode 2: non-zero values only", Rec(pulse).Logic(2), {{0, 1000, {}}, {2, 1000, {{0, 1}, {0, 0}}}}},
      {"mode 3: zero only", Rec(pulse).Logic(3), {{2, 1000, {}}, {0, 1000, {{0, 1}, {0, 0}}}}},
      {"mode 4: changes only", Rec(pulse).Logic(4),
       {{2, 1000, {{0, 1}, {0, 0}}}, {2, 1000, {}}, {0, 1000, {{0, 1}, {0, 0}}}}},
      {"start lock: nothing for ten seconds, the pulse runs all the same", Rec(in).Param(3, 10),
       {{5, 9000, {}}, {6, 990, {}}, {-1, 10, {}}, {7, 0, {{0, 7}}}}},
      {"a negative start lock is none", Rec(in).Param(3, -4), {{5, 0, {{0, 5}}}}},
      {"start lock with a pulse", Rec(pulse).Param(3, 2),
       {{3, 1000, {}}, {3, 1000, {}}, {3, 1000, {{0, 1}, {0, 0}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    h.Add(c.rec);
    // A fresh harness per case keeps pulses, queues and start locks from carrying over into the
    // next case.
    RunEvents(h, {}, c.events);
  }
}

TEST(KnxInBlock, InputWithoutTypeIsEvaluatedByValue) {
  struct Case {
    int logic;
    std::vector<std::pair<double, Sends>> values;
  };
  const Case cases[] = {
      {0, {{3, {{0, 3}}}, {3, {}}, {4, {{0, 4}}}}},
      {2, {{3, {{0, 1}}}, {4, {}}, {0, {}}, {1, {{0, 1}}}}},  // first edge only, no pulse follows
      {3, {{3, {}}, {0, {{0, 1}}}}},
      {4, {{3, {{0, 1}}}, {3, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logic);
    BlockHarness h;
    // in0 has a name but no group address, so no telegram reaches it; the loop sets ValueIn[0] and
    // calls DoVKE itself.
    CLogic_GUI_Control& block = h.Add(Rec(kKnxIn).Logic(c.logic).Param(0, 2).Param(1, 3).In(0, "internal")
                                          .Out(0, "out0", OutAddr(0), EIS_9));
    h.Start();
    TakeSent(h);
    for (const auto& [value, sent] : c.values) {
      block.Record().ValueIn[0] = value;
      block.DoVKE();
      // One second is longer than a pulse of two 300 ms phases, so each list holds everything that
      // value causes.
      h.Run(1000);
      EXPECT_EQ(TakeSent(h), sent) << value;
    }
  }
}

TEST(KnxOutBlock, Cases) {
  struct Case {
    const char* what;
    Rec rec;
    Sends at_start;
    std::vector<Event> events;
  };
  // On value 100 and off value 50; the rising-edge case sends 50 on Start, while mode 0 sends
  // in0's own 0 instead.
  const Rec out = Wired(kKnxOut, 1, 1).OnOff(100, 50);
  const Case cases[] = {
      {"mode 0: changes of in0, forced", out, {{0, 0}}, {{4, 0, {{0, 4}}}, {4, 0, {}}, {0, 0, {{0, 0}}}}},
      {"rising edge with on/off values: 0 to 1 sends 100, 1 to 2 nothing", Rec(out).Logic(1).Param(0, 1),
       {{0, 50}},
       {{1, 0, {{0, 100}}}, {2, 0, {}}, {0, 0, {}}, {3, 0, {{0, 100}}}}},
      {"falling edge", Rec(out).Logic(2), {{0, 0}}, {{1, 0, {}}, {0, 0, {{0, 0}}}}},
      {"mode 3: every telegram to in0", Rec(out).Logic(3), {{0, 0}},
       {{1, 0, {{0, 1}}}, {1, 0, {{0, 1}}}, {1, 0, {{0, 1}}, CMD_RESPONSE}}},
      {"Param_3: in0 = 0 never sends", Rec(out).Param(0, 1).Param(3, 1), {},
       {{1, 0, {{0, 100}}}, {0, 0, {}}, {2, 0, {{0, 100}}}}},
      {"start lock of 3 s", Rec(out).Param(1, 3), {}, {{4, 2990, {}}, {-1, 10, {}}, {5, 0, {{0, 5}}}}},
      {"a negative start lock is none", Rec(out).Param(1, -3), {{0, 0}}, {{5, 0, {{0, 5}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    h.Add(c.rec);
    RunEvents(h, c.at_start, c.events);
  }
}

TEST(KnxOutBlock, BusCheckWritesAgainWhileTheBusShowsAnotherValue) {
  struct Case {
    const char* what;
    Rec rec;
    double in0;
    double on_bus;  // what a device then writes to out0's unit
    Sends sent;     // on the next ten 10 ms ticks
  };
  // Param_2 1 turns the bus check on for every case built from this record.
  const Rec out = Wired(kKnxOut, 1, 1).Param(2, 1).OnOff(100, 50);
  const Case cases[] = {
      {"in0 itself: another value on the bus", out, 5, 3, {{0, 5}}},
      {"in0 itself: the same value", out, 5, 5, {}},
      {"on value: the bus shows it", Rec(out).Param(0, 1), 1, 100, {}},
      {"on value: the bus shows another", Rec(out).Param(0, 1), 1, 7, {{0, 100}}},
      {"off value", Rec(out).Param(0, 1), 0, 7, {{0, 50}}},
      {"in0 = 0 with Param_3: nothing to compare", Rec(out).Param(0, 1).Param(3, 1), 0, 7, {}},
      {"a value the unit's type holds only roughly", Wired(kKnxOut, 1, 0).Param(2, 1)
           .Out(0, "out0", OutAddr(0), EIS_5), 21.37, 21.37, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockHarness h;
    CLogic_GUI_Control& block = h.Add(c.rec);
    // Load sets RereadOutputs to 1 when Param_2 asks for the bus check; without it load sets 0, as
    // the next test shows.
    EXPECT_EQ(block.Record().RereadOutputs, 1);
    h.Start();
    h.Write(InAddr(0), c.in0, EIS_9);
    h.Tick10ms(10);  // settled: the block holds what it wrote
    TakeSent(h);
    // The bus value is encoded in out0's own type, so in the EIS_5 case 21.37 reaches the block
    // only as the nearest value that type holds and must still count as the same value.
    const uint8_t eis = block.Record().EibUnitOut[0].Eis_Typ;
    h.Write(OutAddr(0), c.on_bus, eis);
    h.Tick10ms(10);
    // Only the count is compared; the value that went out is read back from ValueOut[0].
    EXPECT_EQ(TakeSent(h).size(), c.sent.size());
    if (!c.sent.empty()) {
      EXPECT_EQ(block.Record().ValueOut[0], c.sent[0].second);
    }
  }
}

TEST(KnxOutBlock, WithoutBusCheckOut0IgnoresTheBus) {
  BlockHarness h;
  CLogic_GUI_Control& block = h.Add(Wired(kKnxOut, 1, 1).Reread(1));
  EXPECT_EQ(block.Record().RereadOutputs, 0);  // replaced at load
  h.Start();
  h.Write(InAddr(0), 5, EIS_9);
  h.Write(OutAddr(0), 3, EIS_9);
  h.Tick10ms(10);
  // out0 keeps in0's 5 although 3 was written to its address.
  EXPECT_EQ(block.Record().ValueOut[0], 5);
}

}  // namespace
