// The logic daemon: the start sequence and its delay, forwarding between
// linked blocks in each Logic_Realtime mode, the panels' block messages,
// the input refresh from the unit table, reloading the graph and the ticks
// that stop with the worker. Everything runs through the real daemon on a
// fake server side (tests/logic/support/daemon_harness.h).
#include "foundation/client_messages.h"
#include "logic/engine/logic_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/countdowns.h"
#include "foundation/eis_codec.h"
#include "tests/logic/support/daemon_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypAnd = 0;
constexpr int kTypOr = 1;
constexpr int kTypMath = 6;

const Ga kA{1, 0, 1};
const Ga kB{1, 0, 2};
const Ga kQ{1, 0, 3};
const Ga kResult{1, 0, 4};

const char kUnits[] =
    "[a]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
    "[b]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
    "[q]\nEis_Typ=1\nAddr_Write=1:0:3\n\n"
    "[result]\nEis_Typ=9\nAddr_Write=1:0:4\n\n"
    "[link]\nEis_Typ=0\nAddr_Write=16:0:9\n\n";

std::string Control(int n, int typ, const std::string& keys) {
  return "[Control_" + std::to_string(n) + "]\nUseIt=1\nTyp=" + std::to_string(typ) + "\n" + keys + "\n";
}

// a AND b -> out, on value `on`.
std::string And(int n, const char* out, const std::string& extra = "") {
  return Control(n, kTypAnd, std::string("EibUnitIn_0=a\nEibUnitIn_1=b\nEibUnitOut_0=") + out +
                                 "\nValueOutOn=1\nValueOutOff=0\n" + extra);
}

// in + constant -> out.
std::string Add(int n, const char* in, double constant, const char* out) {
  return Control(n, kTypMath, std::string("EibUnitIn_0=") + in + "\nEibUnitIn_1=#" + std::to_string(constant) +
                                  "\nEibUnitOut_0=" + out + "\n");
}

bool Contains(const std::vector<double>& values, double v) {
  for (double x : values) {
    if (x == v) return true;
  }
  return false;
}

class LogicDaemon : public testing::Test {
 protected:
  void SetUp() override { d.WriteUnits(kUnits); }

  // a and b as the table holds them before a start.
  void InitialValues(double a, double b) {
    d.SetUnit("a", a, true);
    d.SetUnit("b", b, true);
  }

  DaemonHarness d;
};

TEST_F(LogicDaemon, StartRefreshesInputsAndBringsUpUnlockedBlocksOnly) {
  InitialValues(1, 1);
  d.WriteLogic(And(0, "q") + Control(1, kTypAnd, "EibUnitIn_0=a\nEibUnitIn_1=b\nEibUnitOut_0=result\n"
                                                "ValueOutOn=1\nEibUnitSperre=#1\n"));
  d.Host().SetDebug(true);
  ASSERT_EQ(d.Start(), 1);

  // Every block's state went out before the blocks were brought up.
  const auto states = d.Messages(netmsg::Logic_Gui_Block_State);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].size(), kLogicBlockStateSize);
  EXPECT_EQ(states[0][0], 0);
  EXPECT_EQ(states[1][0], 1);

  // The open block saw the table's values and sent its result at once; the
  // locked one was never brought up.
  const LogicBlockRecord rec = d.Block(0);
  EXPECT_EQ(rec.ValueIn[0], 1.0);
  EXPECT_EQ(rec.ValueInValid[1], 1);
  const auto sent = d.SentTo(kQ);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, CMD_WRITE);
  EXPECT_EQ(sent[0].from, FROM_LOGIC);
  EXPECT_EQ(sent[0].eis_typ, EIS_1);
  EXPECT_EQ(sent[0].src_addr[2], d.Host().sender[2]);
  EXPECT_EQ(eis_decode(EIS_1, sent[0].data, 0), 1.0);
  EXPECT_TRUE(d.SentTo(kResult).empty());
  EXPECT_EQ(d.Daemon().m_name, "LOGIC_GUI");
  EXPECT_EQ(d.Daemon().m_want_netvars.load(), 1);
  EXPECT_EQ(d.Daemon().m_want_server_data.load(), 1);
}

TEST_F(LogicDaemon, StartDelayBooksOutputsWithoutSendingThem) {
  InitialValues(1, 1);
  d.WriteLogic("[Global]\nVerzAktiv=50\n" + And(0, "q"));
  d.Host().SetDebug(true);
  d.Start();
  EXPECT_TRUE(d.Sent(kQ).empty());
  EXPECT_EQ(d.Block(0).ValueOut[0], 1.0);  // computed all the same
  d.ClearSent();

  d.Run(40);
  EXPECT_TRUE(d.Messages(netmsg::Logic_Gui_Block_State).empty());
  d.Run(10);  // the delay ends: every block state once, nothing sent
  EXPECT_EQ(d.Messages(netmsg::Logic_Gui_Block_State).size(), 1u);
  d.Run(1000);
  EXPECT_TRUE(d.Sent(kQ).empty());

  d.Write(kA, 0, EIS_1);
  EXPECT_EQ(d.Sent(kQ), std::vector<double>{0});
}

TEST_F(LogicDaemon, StartDelayFollowsTheLogicFileAcrossRestarts) {
  InitialValues(1, 1);
  struct Step {
    const char* global;
    bool sent;  // the start's result, and a change 30 ms later
  };
  const Step steps[] = {
      {"[Global]\nVerzAktiv=5000\n", false},
      {"[Global]\nVerzAktiv=0\n", true},  // ends the delay that still counts down
      {"[Global]\nVerzAktiv=50\n", false},
      {"", false},  // no key: the previous start's delay again
  };
  for (const Step& s : steps) {
    d.WriteLogic(s.global + And(0, "q"));
    d.ClearSent();
    d.Start();
    d.Run(30);
    d.Write(kB, 0, EIS_1);
    EXPECT_EQ(d.Sent(kQ), s.sent ? (std::vector<double>{1, 0}) : std::vector<double>{}) << s.global;
  }
  d.Run(20);
  d.Write(kB, 1, EIS_1);
  EXPECT_EQ(d.Sent(kQ), std::vector<double>{1});
}

// a AND b -> q, linked by name to q + 10 -> mid, linked to mid + 100 -> result.
enum class Tick { kNone, k10ms, k100ms, k1s };
struct RealtimeCase {
  const char* name;
  int mode;
  bool against_list_order;
  std::vector<std::pair<Tick, bool>> steps;  // after each step: has result 111 been sent?
};

class LogicRealtime : public LogicDaemon, public testing::WithParamInterface<RealtimeCase> {};

TEST_P(LogicRealtime, LinkedInputsFollowTheMode) {
  const RealtimeCase& c = GetParam();
  std::string logic = "[Global]\nLogic_Realtime=" + std::to_string(c.mode) + "\n";
  if (c.against_list_order) {
    logic += Add(0, "q", 10, "mid") + And(1, "q") + Add(2, "mid", 100, "result");
  } else {
    logic += And(0, "q") + Add(1, "q", 10, "mid") + Add(2, "mid", 100, "result");
  }
  d.WriteLogic(logic);
  d.Start();
  d.Run(1000);  // settle the start values
  d.ClearSent();

  d.Write(kA, 1, EIS_1);
  d.Write(kB, 1, EIS_1);
  EXPECT_EQ(d.Sent(kQ), std::vector<double>{1});  // the gate's own telegram goes out in every mode
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    switch (c.steps[i].first) {
      case Tick::kNone:
        break;
      case Tick::k10ms:
        d.Tick10ms();
        break;
      case Tick::k100ms:
        d.Tick100ms();
        break;
      case Tick::k1s:
        d.Run(1000);
        break;
    }
    EXPECT_EQ(Contains(d.Sent(kResult), 111), c.steps[i].second) << c.name << " step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LogicRealtime,
    testing::Values(
        RealtimeCase{"after_100ms", 0, false, {{Tick::kNone, false}, {Tick::k10ms, false}, {Tick::k100ms, true}}},
        RealtimeCase{"one_more_tick_against_list_order",
                     0,
                     true,
                     {{Tick::kNone, false}, {Tick::k100ms, false}, {Tick::k100ms, true}}},
        RealtimeCase{"after_10ms", 1, false, {{Tick::kNone, false}, {Tick::k100ms, false}, {Tick::k10ms, true}}},
        RealtimeCase{"at_once", 2, true, {{Tick::kNone, true}}},
        RealtimeCase{"never", 3, false, {{Tick::kNone, false}, {Tick::k10ms, false}, {Tick::k1s, false}}}),
    [](const testing::TestParamInfo<RealtimeCase>& info) { return std::string(info.param.name); });

// Without blocks that have 100 ms work the 100 ms tick may sleep, but not
// while changed outputs wait for it (Logic_Realtime 0): the pass that
// leaves them waiting wakes it, and it is wanted until they have gone
// through the linked blocks (more than one tick against the list order).
std::atomic<int> g_tick_demand_calls{0};
void count_tick_demand() { ++g_tick_demand_calls; }

TEST_F(LogicDaemon, HundredMillisecondTickIsWantedWhileOutputsWaitForIt) {
  d.WriteLogic("[Global]\nLogic_Realtime=0\n" + Add(0, "q", 10, "mid") + And(1, "q") + Add(2, "mid", 100, "result"));
  d.Start();
  d.Run(1000);
  d.Tick100ms();  // what the last 1 s pass changed
  EXPECT_FALSE(d.Daemon().Wants_Timer_100ms());
  CQuorvan_DAEMOND::Set_Tick_Demand_Hook(&count_tick_demand);
  g_tick_demand_calls = 0;

  d.Write(kA, 1, EIS_1);
  d.Write(kB, 1, EIS_1);
  EXPECT_TRUE(d.Daemon().Wants_Timer_100ms());
  EXPECT_EQ(g_tick_demand_calls.load(), 1);  // once, when the outputs began to wait
  int ticks = 0;
  while (d.Daemon().Wants_Timer_100ms() && ticks < 10) {
    d.Tick100ms();
    ++ticks;
  }
  EXPECT_TRUE(Contains(d.Sent(kResult), 111));
  EXPECT_GE(ticks, 2);
  EXPECT_FALSE(d.Daemon().Wants_Timer_100ms());
  CQuorvan_DAEMOND::Set_Tick_Demand_Hook(nullptr);

  // A block with 100 ms work of its own wants every tick while the worker runs.
  d.WriteLogic(Control(0, 5, "EibUnitIn_0=a\nEibUnitIn_1=#100\nEibUnitOut_0=result\nValueOutOn=1\n"));
  d.Start();
  EXPECT_TRUE(d.Daemon().Wants_Timer_100ms());
  d.Close();
  EXPECT_FALSE(d.Daemon().Wants_Timer_100ms());
}

TEST_F(LogicDaemon, DebugEnableSendsEveryBlockStateOnlyInDebugMode) {
  d.WriteLogic(And(0, "q") + Control(1, 60, "") + And(2, "result"));  // type 60 has no class
  d.Start();
  d.Message(netmsg::Logic_Gui_Dbg_Enable, {});
  EXPECT_TRUE(d.Messages(netmsg::Logic_Gui_Block_State).empty());

  d.Host().SetDebug(true);
  d.Message(netmsg::Logic_Gui_Dbg_Enable, {});
  const auto states = d.Messages(netmsg::Logic_Gui_Block_State);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0][0], 0);
  EXPECT_EQ(states[1][0], 2);

  // A state sent back by a client, and the disable message, are not for the logic.
  d.ClearSent();
  d.Message(netmsg::Logic_Gui_Block_State, states[0]);
  d.Message(11, {});
  EXPECT_TRUE(d.Host().Messages().empty());
  EXPECT_TRUE(d.Host().Telegrams().empty());
}

TEST_F(LogicDaemon, BlockUpdateTakesExactlyOneRecordOfAKnownBlock) {
  struct Case {
    std::size_t size;
    int id;
    const char* log;  // the refusal, or nullptr when applied
  };
  const Case cases[] = {
      {kLogicBlockRecordSize - 1, 0, "LOGIC_GUI::Logic_Gui_Block_Update - wrong size: 6675"},
      {kLogicBlockRecordSize, 0, nullptr},
      {kLogicBlockRecordSize + 1, 0, "LOGIC_GUI::Logic_Gui_Block_Update - wrong size: 6677"},
      {0, 0, "LOGIC_GUI::Logic_Gui_Block_Update - wrong size: 0"},
      {kLogicBlockRecordSize, 7, "LOGIC_GUI::Logic_Gui_Block_Update - unknown block id: 7"},
  };
  for (const Case& c : cases) {
    d.WriteLogic(And(0, "result"));
    d.Start();
    LogicBlockRecord rec = d.Block(0);
    rec.ValueOutOn = 7;
    rec.Id = c.id;
    std::vector<uint8_t> bytes = BlockUpdateBytes(rec);
    bytes.resize(c.size);
    LogLines log;
    d.Message(netmsg::Logic_Gui_Block_Update, bytes);
    d.Write(kA, 1, EIS_1);
    d.Write(kB, 1, EIS_1);
    EXPECT_EQ(d.Sent(kResult), std::vector<double>{c.log ? 1.0 : 7.0}) << c.size << " " << c.id;
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
    d.ClearSent();
  }

  // Active 0 silences the block at once; the file is not touched.
  d.WriteLogic(And(0, "result"));
  d.Start();
  LogicBlockRecord rec = d.Block(0);
  rec.Active = 0;
  d.Message(netmsg::Logic_Gui_Block_Update, BlockUpdateBytes(rec));
  d.Write(kA, 1, EIS_1);
  d.Write(kB, 1, EIS_1);
  d.Run(2000);
  EXPECT_TRUE(d.Sent(kResult).empty());
  d.Start();
  EXPECT_EQ(d.Block(0).Active, 1);
}

TEST_F(LogicDaemon, RefreshInputsFollowsTheUnitTableWhileTheWorkerRuns) {
  InitialValues(1, 0);
  d.WriteLogic("[Global]\nLogic_Realtime=2\n" + And(0, "q") + Add(1, "a", 4, "link") + Add(2, "link", 0, "result"));
  d.Start();
  EXPECT_EQ(d.Block(2).ValueIn[0], 5.0);  // forwarded by name
  d.Host().SetDebug(true);
  d.ClearSent();

  // a's response time-out made it invalid.
  d.SetUnit("a", 0, false);
  d.Daemon().RefreshInputs();
  EXPECT_EQ(d.Block(0).ValueInValid[0], 0);
  EXPECT_EQ(d.Block(0).ValueIn[0], 0.0);
  const auto states = d.Messages(netmsg::Logic_Gui_Block_State);
  ASSERT_EQ(states.size(), 2u);  // blocks 0 and 1, whose input a changed its flag
  EXPECT_EQ(states[0][0], 0);
  EXPECT_EQ(states[1][0], 1);
  EXPECT_TRUE(d.Host().Telegrams().empty());  // nothing is evaluated
  // A unit without a type holds no value in the table: the forwarded one stays.
  EXPECT_EQ(d.Block(2).ValueIn[0], 5.0);
  EXPECT_EQ(d.Block(2).ValueInValid[0], 1);

  d.Close();
  d.SetUnit("a", 1, true);
  d.Daemon().RefreshInputs();
  EXPECT_EQ(d.Block(0).ValueInValid[0], 0);
}

TEST_F(LogicDaemon, StartRebuildsTheGraphFromTheChangedFile) {
  d.WriteLogic(And(0, "result"));
  d.Start();
  d.Write(kA, 1, EIS_1);
  EXPECT_TRUE(d.Sent(kResult).empty());

  d.SetUnit("a", 1, true);  // routing stored the value
  d.WriteLogic(Control(0, kTypOr, "EibUnitIn_0=a\nEibUnitIn_1=b\nEibUnitOut_0=result\nValueOutOn=3\n"));
  d.Start();
  EXPECT_EQ(d.BlockCount(), 1);
  EXPECT_EQ(d.Block(0).Typ, kTypOr);
  EXPECT_EQ(d.Sent(kResult), std::vector<double>{3});
}

TEST_F(LogicDaemon, TickPassesRunOnlyWhileTheWorkerRuns) {
  InitialValues(1, 1);
  // A gate resent every second and an on-delay timer, which sends on its
  // next 10 ms tick once started.
  d.WriteLogic(And(0, "q", "Zykl=1\n") +
               Control(1, 5, "EibUnitIn_0=a\nEibUnitIn_1=#100\nEibUnitOut_0=result\nValueOutOn=1\n"));
  d.Start();
  d.ClearSent();
  d.Run(3000);
  EXPECT_EQ(d.Sent(kQ).size(), 3u);

  d.Write(kA, 1, EIS_1);
  d.Close();
  d.ClearSent();
  d.Run(3000);
  EXPECT_TRUE(d.Host().Telegrams().empty());
}

TEST_F(LogicDaemon, EveryWorkerPassCountsOneWatchdogTick) {
  d.Daemon().m_cycle_ms = 1;
  const int32_t before = Wd_Logic_Gui.ticks.load();
  d.Daemon().Thread_Cycle();
  EXPECT_EQ(Wd_Logic_Gui.ticks.load(), before + 1);
}

}  // namespace
