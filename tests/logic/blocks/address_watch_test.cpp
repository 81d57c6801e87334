// The classes that watch telegram addresses, in the real logic daemon: each
// gets its telegrams through the list's address index (and the fan-out gate
// with a lock time every telegram) in each Logic_Realtime mode, and what it
// sends reaches the bus and, through SendOutput, a block linked by name
// (q -> q + 100 -> r; that block also hears the bus on q).
// Every type number of these families creates a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "logic/engine/logic_factory.h"
#include "tests/logic/support/daemon_harness.h"

using namespace logic_test;

namespace {

// Each constant matches an Addr_Write line in kUnits; kElsewhere belongs to unit other, which none
// of the blocks below links.
const Ga kA{1, 0, 1}, kC{1, 0, 3}, kD{1, 0, 4}, kE{1, 0, 5}, kQ{1, 1, 1}, kQ2{1, 1, 2}, kR{1, 1, 9};
const Ga kElsewhere{3, 3, 3};

const char kUnits[] =
    "[a]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
    "[c]\nEis_Typ=9\nAddr_Write=1:0:3\n\n"
    "[d]\nEis_Typ=9\nAddr_Write=1:0:4\n\n"
    "[e]\nEis_Typ=5\nAddr_Write=1:0:5\n\n"
    "[q]\nEis_Typ=9\nAddr_Write=1:1:1\n\n"
    "[q2]\nEis_Typ=9\nAddr_Write=1:1:2\n\n"
    "[r]\nEis_Typ=9\nAddr_Write=1:1:9\n\n"
    "[other]\nEis_Typ=1\nAddr_Write=3:3:3\n\n";

// One bus write, the milliseconds the daemon runs after it, and the expected values per address;
// an empty vector demands that address saw no telegram, and unlisted addresses are not checked.
struct Action {
  Ga to;
  double value;
  uint8_t eis;
  int run_ms;
  std::vector<std::pair<Ga, std::vector<double>>> sent;
};

// typ picks the class of Control_0 and keys are the extra lines of its section.
struct Case {
  const char* what;
  int typ;
  std::string keys;
  std::vector<Action> actions;
};

// In the fan-out case the write to kElsewhere, with no run time, starts the 100 ms lock; the
// following 5 on c then reaches neither q nor r, and 6 written on q goes back to c.
const Case kCases[] = {
    {"bridge, both ways", 98, "EibUnitIn_0=a\nEibUnitOut_0=e\n",
     {{kA, 1, EIS_1, 100, {{kE, {1}}, {kR, {}}}}, {kE, 0, EIS_5, 100, {{kA, {0}}}}}},
    {"telegram input filter", 80, "EibUnitIn_0=c\nEibUnitOut_0=q\n",
     {{kC, 4, EIS_9, 100, {{kQ, {4}}, {kR, {104}}}}}},
    {"telegram output filter and its bus check", 81, "EibUnitIn_0=c\nEibUnitOut_0=q\nParam_2=1\n",
     {{kC, 4, EIS_9, 100, {{kQ, {4}}, {kR, {104}}}}, {kQ, 2, EIS_9, 100, {{kQ, {4}}, {kR, {102}}}}}},
    {"1:1 assignment on every telegram", 27, "EibUnitIn_0=c\nEibUnitOut_0=q\n",
     {{kC, 4, EIS_9, 100, {{kQ, {4, 4}}, {kR, {104}}}}, {kC, 4, EIS_9, 100, {{kQ, {4}}, {kR, {}}}}}},
    {"1:N assignment", 57, "EibUnitIn_0=c\nEibUnitOut_0=q\nEibUnitOut_1=q2\n",
     {{kC, 4, EIS_9, 100, {{kQ, {4, 4}}, {kQ2, {4, 4}}, {kR, {104}}}}}},
    {"N:N assignment", 21, "EibUnitIn_1=d\nEibUnitOut_1=q\n",
     {{kD, 4, EIS_9, 100, {{kQ, {4}}, {kR, {104}}}}}},
    {"fan-out gate: forward, lock time from any telegram, back", 101,
     "EibUnitIn_0=c\nEibUnitOut_0=q\nEibUnitOut_1=q2\nParam_0=2\nParam_1=100\nTypLogic=1\nRereadOutputs=1\n",
     {{kC, 4, EIS_9, 100, {{kQ, {4}}, {kQ2, {4}}, {kR, {}}}},
      {kElsewhere, 1, EIS_1, 0, {}},
      {kC, 5, EIS_9, 100, {{kQ, {}}}},
      {kQ, 6, EIS_9, 100, {{kC, {6}}, {kQ2, {}}}}}},
    {"partition walls", 108, "EibUnitIn_0=c\nEibUnitIn_1=d\nEibUnitOut_0=q\nEibUnitOut_1=q2\n",
     {{kC, 4, EIS_9, 100, {{kQ, {4}}, {kQ2, {4}}}}}},
    {"trigger on every telegram", 39, "EibUnitIn_0=c\nEibUnitOut_0=q\nTypLogic=3\n",
     {{kC, 0, EIS_9, 100, {{kQ, {1, 0}}}}}},
};

class AddressWatch : public testing::TestWithParam<int> {};

TEST_P(AddressWatch, EachClassGetsItsTelegramsThroughTheIndex) {
  const int realtime = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DaemonHarness d;
    d.WriteUnits(kUnits);
    // Two blocks: Control_0 of the case's type and Control_1 reading q and #100 into r, so kR
    // shows 104 when Control_0 sends 4 on q, and an empty kR shows nothing was linked through.
    d.WriteLogic("[Global]\nLogic_Realtime=" + std::to_string(realtime) + "\n" +
                 "[Control_0]\nUseIt=1\nTyp=" + std::to_string(c.typ) + "\n" + c.keys + "\n" +
                 "[Control_1]\nUseIt=1\nTyp=6\nEibUnitIn_0=q\nEibUnitIn_1=#100\nEibUnitOut_0=r\n");
    ASSERT_EQ(d.Start(), 1);
    ASSERT_EQ(d.BlockCount(), 2);
    // Lets start-up telegrams go out, then drops them so only each action's sends are compared.
    d.Run(1000);
    d.ClearSent();
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      const Action& a = c.actions[i];
      d.Write(a.to, a.value, a.eis);
      d.Run(a.run_ms);
      for (const auto& [ga, values] : a.sent) {
        EXPECT_EQ(d.Sent(ga), values) << "action " << i << " to " << int(ga.middle) << "/" << int(ga.sub);
      }
      d.ClearSent();
    }
  }
}

// Every case runs once per Logic_Realtime mode 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(LogicRealtime, AddressWatch, testing::Values(0, 1, 2));

// Each listed type number must yield a non-null block from a factory filled by
// Register_Test_Blocks.
TEST(AddressWatch, EveryTypeOfTheseFamiliesCreatesABlock) {
  CLogicBlockFactory factory;
  Register_Test_Blocks(factory);
  for (int typ : {98, 80, 81, 27, 4, 57, 58, 21, 20, 53, 52, 51, 67, 71, 84, 83, 82, 101, 108, 41, 43, 90, 91, 39, 8,
                  30, 2, 19, 31, 49, 50, 55, 38}) {
    EXPECT_NE(factory.Create(typ), nullptr) << typ;
  }
}

}  // namespace
