// The script daemon with a recording server side: the fixture script writes
// a unit, reads one and reacts to a telegram; telegrams wait in a bounded
// queue; a daemon without a script idles; and a restart while a callback
// runs a long program frees nothing the worker still uses.
#include "services/script/script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

const char kUnits[] =
    "[In]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
    "[Out]\nEis_Typ=9\nAddr_Write=1:0:2\n\n"
    "[Switch]\nEis_Typ=1\nAddr_Write=1:0:4\n\n"
    "[Echo]\nEis_Typ=1\nAddr_Write=1:0:5\n";

const char kFixture[] =
    "qvn_print('loaded')\n"
    "function OnTimer(ms)\n"
    "  if ms == 1000 then qvn_write_var('Out', qvn_get_var('In') + 1) end\n"
    "end\n"
    "function OnNetvar(name, value, src, dst, cmd, from, eis)\n"
    "  qvn_print(table.concat({name, value, src, dst, cmd, from, eis}, ' '))\n"
    "  if name == 'Switch' then qvn_write_var('Echo', value) end\n"
    "end\n";

class ScriptDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini", kUnits);
    settings = dir.settings();
    settings->Read_Eib_Units();
  }
  void TearDown() override { daemon.reset(); }

  void Start(const std::string& script) {
    if (!script.empty()) dir.write_config("quorvan_lua.lua", script);
    daemon = std::make_unique<CQuorvan_SCRIPT>(host, *settings);
    ASSERT_EQ(daemon->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return daemon->m_thread_running.load() == 1; }));
  }
  void SetUnit(const char* name, double v) {
    settings->m_eib_units.Update_By_Name(name, [&](EibUnit& u) { EibUnit_Set_Value(u, v); });
  }
  static TelegramRecord Write(uint8_t sub, uint8_t value, uint8_t from = FROM_EIBD, uint8_t cmd = CMD_WRITE) {
    TelegramRecord t;
    Netvar_Init(t, cmd);
    const uint8_t src[3] = {1, 1, 5};
    const uint8_t dst[3] = {1, 0, sub};
    Netvar_Set_Source(t, src);
    Netvar_Set_Address(t, dst);
    t.eis_typ = 1;
    t.len = 1;
    t.data[0] = value;
    t.from = from;
    return t;
  }
  std::vector<double> SentTo(uint8_t sub, uint8_t eis) const {
    std::vector<double> out;
    for (const auto& r : host.RoutedTelegrams()) {
      if (r.t.dst_addr[2] == sub) out.push_back(eis_decode(eis, r.t.data, 0));
      EXPECT_EQ(r.origin, FROM_SCRIPT);
    }
    return out;
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> settings;
  RecordingHost host;
  LogCapture log;
  std::unique_ptr<CQuorvan_SCRIPT> daemon;
};

TEST_F(ScriptDaemon, FixtureScriptWritesReadsAndReacts) {
  SetUnit("In", 4);
  Start(kFixture);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("SCRIPT::l_qvn_print: loaded"); }));
  daemon->Thread_OnTimer_1s();
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  EXPECT_EQ(SentTo(2, 9), (std::vector<double>{5}));

  // Reads and updates of the publication do not reach the script.
  SetUnit("Switch", 1);
  daemon->OnNetvar(Write(4, 1, FROM_EIBD, CMD_READ));
  daemon->OnNetvar(Write(4, 1, FROM_UPDATE_INTERN, CMD_RESPONSE));
  daemon->OnNetvar(Write(9, 1));  // no unit: dropped when its turn comes
  daemon->OnNetvar(Write(4, 1));
  for (int i = 0; i < 3; ++i) daemon->Thread_OnTimer_100ms();  // one queued telegram per tick
  ASSERT_TRUE(WaitFor([&] { return log.Contains("SCRIPT::l_qvn_print: Switch 1 1.1.5 1/0/4 CMD_WRITE 11 1"); }));
  // The script writes after it printed.
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 2u; }));
  EXPECT_EQ(SentTo(5, 1), (std::vector<double>{1}));
  // At release 5.308 the publication of the unit values reaches the script too.
  EXPECT_EQ(log.Count("SCRIPT::l_qvn_print: Switch"), qvtest::kRelease5308 ? 2 : 1);
}

// A re-initialisation closes the script daemon during its pause: the
// telegrams routed to it right before reach the next run's script, in
// their order. The stop leaves no script pass for them: they are said.
TEST_F(ScriptDaemon, TelegramsTheScriptHasNotSeenOutliveARestartAndAreSaidAtTheStop) {
  Start("function OnNetvar(name, value) qvn_print('tgm ' .. name .. ' ' .. value) end\n");
  ASSERT_TRUE(WaitFor([&] { return daemon->Loaded(); }));
  host.pause = true;
  daemon->OnNetvar(Write(4, 1));
  daemon->OnNetvar(Write(5, 1));
  EXPECT_EQ(daemon->close(), 1);
  host.pause = false;
  ASSERT_EQ(daemon->start(), 1);
  ASSERT_TRUE(WaitFor([&] { return daemon->Loaded(); }));
  for (int i = 0; i < 2; ++i) daemon->Thread_OnTimer_100ms();
  ASSERT_TRUE(WaitFor([&] { return log.Count("SCRIPT::l_qvn_print: tgm ") == 2; }));
  std::vector<std::string> seen;
  for (const std::string& line : log.Lines())
    if (line.find("l_qvn_print: tgm ") != std::string::npos) seen.push_back(line.substr(line.find("tgm")));
  EXPECT_EQ(seen, (std::vector<std::string>{"tgm Switch 0\n", "tgm Echo 0\n"}));

  for (int i = 0; i < 3; ++i) daemon->OnNetvar(Write(4, 1));
  host.stopping = true;
  EXPECT_EQ(daemon->close(), 0);
  EXPECT_EQ(log.Count("SCRIPT::close - 3 telegrams not passed to the script, lost\n"), 1);
  EXPECT_EQ(log.Count("SCRIPT::l_qvn_print: tgm "), 2);
  host.stopping = false;
}

// The stop is told before anything wakes the worker: a worker that leaves
// for the stop before its close comes has not kept the telegrams the script
// had not seen for a run that never comes; the close says them, and the
// stop fails.
TEST_F(ScriptDaemon, TheStopSaysWhatTheScriptHasNotSeenWhenTheWorkerLeftFirst) {
  Start("function OnNetvar() end\n");
  ASSERT_TRUE(WaitFor([&] { return daemon->Loaded(); }));
  for (int i = 0; i < 3; ++i) daemon->OnNetvar(Write(4, 1));
  daemon->Tell_Close(CloseKind::kStop);
  host.stopping = true;
  daemon->Thread_OnTimer_100ms();  // wakes the worker, which leaves for the stop
  ASSERT_TRUE(WaitFor([&] { return daemon->m_thread_running.load() == 0; }));
  EXPECT_EQ(daemon->close(), 0);
  EXPECT_EQ(log.Count("SCRIPT::close - 3 telegrams not passed to the script, lost\n"), 1);
  host.stopping = false;
}

TEST_F(ScriptDaemon, WithoutAScriptItIdles) {
  Start("");
  daemon->Thread_OnTimer_1s();
  daemon->OnNetvar(Write(4, 1));
  EXPECT_FALSE(daemon->Loaded());
  EXPECT_FALSE(daemon->Wants_Timer_100ms());  // the 100 ms tick may sleep
  EXPECT_EQ(host.RoutedCount(), 0u);
}

// The worker sleeps until a tick is counted: each tick, given while the
// worker sleeps, works or is about to sleep again, reaches the script, and
// telegrams wait for the ticks that hand them over, in order.
TEST_F(ScriptDaemon, EveryTickEndsTheWorkersSleep) {
  Start(
      "n = 0\n"
      "function OnTimer(ms) if ms == 100 then n = n + 1 qvn_print('tick ' .. n) end end\n"
      "function OnNetvar(name, value) qvn_print('tgm ' .. name .. ' ' .. value) end\n");
  ASSERT_TRUE(WaitFor([&] { return daemon->Loaded(); }));
  EXPECT_TRUE(daemon->Wants_Timer_100ms());
  for (int i = 1; i <= 40; ++i) {
    if (i % 10 == 0) daemon->OnNetvar(Write(4, static_cast<uint8_t>(i / 10 % 2)));
    daemon->Thread_OnTimer_100ms();
    ASSERT_TRUE(WaitFor([&] { return log.Count("SCRIPT::l_qvn_print: tick ") == i; })) << "tick " << i;
  }
  EXPECT_TRUE(WaitFor([&] { return log.Count("SCRIPT::l_qvn_print: tgm Switch") == 4; }));
  EXPECT_TRUE(log.Contains("SCRIPT::l_qvn_print: tick 40"));
}

TEST_F(ScriptDaemon, TheScriptQueueIsBounded) {
  Start("function OnNetvar() end\n");
  ASSERT_TRUE(WaitFor([&] { return daemon->Loaded(); }));
  for (std::size_t i = 0; i < CQuorvan_SCRIPT::kScriptQueueLimit + 200; ++i) daemon->OnNetvar(Write(4, 1));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("SCRIPT::OnNetvar - script queue full"); }));
  daemon->close();
  EXPECT_EQ(log.Count("script queue full"), 1);
}

TEST_F(ScriptDaemon, ARestartDuringALongProgramFreesNothingInUse) {
  const std::string marker = dir.base() + "running";
  Start("qvn_print('loaded')\n"
        "function OnTimer(ms)\n"
        "  if ms == 100 then os.execute('touch " + marker + "; sleep 3') while true do end end\n"
        "end\n");
  ASSERT_TRUE(WaitFor([&] { return log.Count("SCRIPT::l_qvn_print: loaded") == 1; }));
  daemon->Thread_OnTimer_100ms();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }));
  // As a re-initialisation does: close, then start again while the callback
  // still waits for its program.
  daemon->close();
  EXPECT_EQ(daemon->start(), 1);
  // The old callback ends (its endless loop stopped as its host stops), the
  // worker closes the old state and loads the script anew.
  ASSERT_TRUE(WaitFor([&] { return log.Count("SCRIPT::l_qvn_print: loaded") == 2; }));
  EXPECT_TRUE(WaitFor([&] { return daemon->Loaded(); }));
  EXPECT_TRUE(log.Contains("SCRIPT::Error:(ErrNum: 2) script stopped"));
}

}  // namespace
