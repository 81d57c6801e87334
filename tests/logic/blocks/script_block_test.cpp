// The script block in the real logic daemon on a private configuration
// directory: the fixture script sets outputs from inputs, reads and writes
// units and reacts to telegrams; the start delay holds outputs back; an edit
// of the file reloads the script; a script error reaches the panels' script
// debug; an endless callback is stopped and the engine goes on.
#include "logic/blocks/script_block.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "tests/logic/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_level.h"

namespace {

using logic_test::DaemonHarness;
using logic_test::Ga;


const Ga kScriptIn{1, 0, 1};
const Ga kOut{1, 0, 2};
const Ga kOther{1, 0, 3};
const Ga kEcho{1, 0, 5};
const Ga kAny{1, 0, 6};

const char kScriptUnits[] =
    "[In]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
    "[Out]\nEis_Typ=9\nAddr_Write=1:0:2\n\n"
    "[Other]\nEis_Typ=9\nAddr_Write=1:0:3\n\n"
    "[Echo]\nEis_Typ=9\nAddr_Write=1:0:5\n\n"
    "[Any]\nEis_Typ=1\nAddr_Write=1:0:6\n";

const char kFixture[] =
    "function OnPostCreateOk() A0 = 7 end\n"
    "function DoVKE() A0 = E0 * 2 + P0; qvn_write_var('Echo', qvn_get_var('Other')) end\n"
    "function OnNetvar(name, value, src, dst, cmd) A1 = value; qvn_print('netvar ' .. name .. ' ' .. cmd) end\n"
    "function OnTimer_1s() A2 = (A2 or 0) + 1 end\n";

std::string Block(const std::string& params) {
  return "[Control_0]\nUseIt=1\nTyp=93\nName=calc\nEibUnitIn_0=In\nEibUnitOut_0=Out\nEibUnitOut_1=Echo2\n" + params;
}

class ScriptBlock : public ::testing::Test {
 protected:
  void SetUp() override { d.WriteUnits(kScriptUnits); }
  void Script(const std::string& text) { std::ofstream(d.ConfigPath("calc.lua")) << text; }
  void SetUnit(const char* name, double v) {
    d.Settings().m_eib_units.Update_By_Name(name, [&](EibUnit& u) { EibUnit_Set_Value(u, v); });
  }

  DaemonHarness d;
  LogCapture log;
};

TEST_F(ScriptBlock, FixtureScriptComputesReadsWritesAndReacts) {
  Script(kFixture);
  SetUnit("Other", 3.5);
  d.WriteLogic(Block("Param_0=1\nParam_10=1\n"));
  ASSERT_EQ(d.Start(), 1);
  // OnPostCreateOk sets 7; the start's DoVKE computes 0 * 2 + 1.
  EXPECT_EQ(d.Sent(kOut), (std::vector<double>{7, 1}));
  EXPECT_EQ(d.Sent(kEcho), (std::vector<double>{3.5}));
  EXPECT_EQ(d.Host().republish_in.load(), 3);
  d.Host().republish_in = 0;

  d.ClearSent();
  d.Write(kScriptIn, 4, 9);  // DoVKE at once, "OnNetvar" on a later 100 ms tick
  EXPECT_EQ(d.Sent(kOut), (std::vector<double>{9}));
  EXPECT_FALSE(log.Contains("netvar In"));
  d.Run(100);
  EXPECT_TRUE(log.Contains("GUI_CONTROL_SCRIPT::l_qvn_print: netvar In CMD_WRITE"));
  // Telegrams to other units do not reach this block's "OnNetvar".
  d.Write(kAny, 1, 1);
  d.Run(200);
  EXPECT_FALSE(log.Contains("netvar Any"));
  const auto routed = d.Host().RoutedTelegrams();
  ASSERT_FALSE(routed.empty());
  for (const auto& r : routed) EXPECT_EQ(r.origin, FROM_LOGIC);
}

TEST_F(ScriptBlock, EveryTelegramIsQueuedWithP12AndServedInOrder) {
  Script("function OnNetvar(name, value) qvn_print('netvar ' .. name .. ' ' .. value) end\n");
  d.WriteLogic(Block("Param_10=1\nParam_12=1\n"));
  ASSERT_EQ(d.Start(), 1);
  for (int i = 0; i < 20; ++i) d.Write(kAny, i % 2, 1);
  d.Run(1000);
  EXPECT_EQ(log.Count("netvar Any"), 10);  // ten per second
  d.Run(1000);
  EXPECT_EQ(log.Count("netvar Any"), 20);
}

TEST_F(ScriptBlock, StartDelayHoldsOutputsBack) {
  Script(kFixture);
  d.WriteLogic(Block("Param_11=2\n"));
  ASSERT_EQ(d.Start(), 1);
  d.Write(kScriptIn, 4, 9);
  EXPECT_TRUE(d.Sent(kOut).empty());
  d.Run(2000);
  d.Write(kScriptIn, 5, 9);
  EXPECT_EQ(d.Sent(kOut), (std::vector<double>{10}));
}

TEST_F(ScriptBlock, AnEditReloadsTheScript) {
  Script(kFixture);
  d.WriteLogic(Block("Param_13=1\n"));
  ASSERT_EQ(d.Start(), 1);
  d.Host().republish_in = 0;
  d.Run(1000);  // the first check records the file's time
  d.ClearSent();
  Script("function DoVKE() A0 = 100 end\n");
  d.Run(1000);
  EXPECT_TRUE(log.Contains("CLogic_GUI_Control_SCRIPT::Lua_Create()"));
  EXPECT_EQ(d.Host().republish_in.load(), 3);
  EXPECT_EQ(d.Sent(kOut), (std::vector<double>{100}));
}

TEST_F(ScriptBlock, ErrorsReachThePanelsAndEndlessCallbacksAreStopped) {
  Script("function DoVKE() if E0 == 1 then local t = nil; t.x = 1 end if E0 == 2 then while true do end end A0 = E0 end\n");
  d.WriteLogic(Block(""));
  ASSERT_EQ(d.Start(), 1);
  d.Host().script_debug = true;
  d.Write(kScriptIn, 1, 9);
  const auto texts = d.Messages(netmsg::Logic_Script_Dbg_Text);
  ASSERT_EQ(texts.size(), qvtest::kRelease5308 ? 1u : 2u);
  EXPECT_EQ(texts[0].size(), 512u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(texts[0].data())).rfind("SOURCE\t1\t attempt to index local 't'", 0),
            0u);
  EXPECT_TRUE(log.Contains("GUI_CONTROL_SCRIPT::Error:(ErrNum: 2) - "));

  d.Write(kScriptIn, 2, 9);
  EXPECT_TRUE(log.Contains("instructions in one call"));
  d.Write(kScriptIn, 3, 9);
  EXPECT_EQ(d.Sent(kOut).back(), 3.0);
}

TEST_F(ScriptBlock, WithoutItsFileTheBlockRunsWithoutAState) {
  d.WriteLogic(Block("Param_13=1\n"));
  ASSERT_EQ(d.Start(), 1);
  d.Write(kScriptIn, 4, 9);
  d.Run(2000);
  EXPECT_TRUE(d.Sent(kOut).empty());
  EXPECT_FALSE(log.Contains("GUI_CONTROL_SCRIPT::Error"));
}

}  // namespace
