// Re-initialisation and reload in a temporary base directory with
// recording daemons: the step order, "sysinfo.ini", which files restart
// which module, the status dump and the restart announcement.
#include "foundation/client_messages.h"
#include "server/reinit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/command_line.h"
#include "server/signals.h"
#include "server/watchdog.h"
#include "tests/server/server_fixture.h"
#include "tests/support/release_level.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::Event;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ReinitTest : public ::testing::Test, public qvtest::ServerCoreTest {
 protected:
  ReinitTest() {
    char cwd[4096];
    old_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    mkdir((dir + "config_default").c_str(), 0755);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    saved_main = *g_settings.m_main_config.Get();
    saved_wd = *g_settings.m_watchdog_config.Get();
    Write("config_default/quorvan_eib_units.ini",
          "[Light]\nEis_Typ=1\nAddr_Write=1:2:3\n\n[NoAddress]\nEis_Typ=5\n\n[Temp]\nEis_Typ=5\nAddr_Write=16:0:1\n");
  }
  ~ReinitTest() override {
    g_hw_watchdog.Close(false);
    EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    g_settings.m_main_config.Set(saved_main);
    g_settings.m_watchdog_config.Set(saved_wd);
    log_set_base_dir("");
    log_set_file_enable(0);
  }

  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir + rel) << text; }
  // Gives the file a modification time that differs from every earlier one.
  void Touch(const std::string& rel) {
    static time_t bump = 100;
    const std::string path = dir + rel;
    if (access(path.c_str(), F_OK) != 0) Write(rel, "");
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) + (bump += 10);
    utime(path.c_str(), &t);
  }

  // Daemons that got a start, in order.
  std::vector<int> Started(const std::vector<Event>& events) {
    std::vector<int> ids;
    for (const Event& e : events)
      if (e.what == "start") ids.push_back(e.daemon);
    return ids;
  }

  std::string old_cwd;
  TempDir tmp{"qv_reinit_"};
  const std::string dir = tmp.path();
  MainConfig saved_main;
  WatchdogConfig saved_wd;
};

TEST_F(ReinitTest, StepsRunInOrderWithThePauseAroundTheStarts) {
  Reinit();
  const std::vector<Event> events = qvtest::Events().Take();

  std::vector<std::string> kinds;
  for (const Event& e : events)
    if (kinds.empty() || kinds.back() != e.what) kinds.push_back(e.what);
  EXPECT_EQ(kinds, (std::vector<std::string>{"close", "timer_state", "timers", "start", "netvar"}));

  std::vector<int> closed, started;
  for (const Event& e : events) {
    if (e.what == "close") {
      closed.push_back(e.daemon);
      EXPECT_TRUE(e.paused);
    }
    if (e.what == "start") {
      started.push_back(e.daemon);
      // Every daemon starts during the pause, the script daemon after it.
      EXPECT_EQ(e.paused, e.daemon != DAEMON_SCRIPT) << e.daemon;
    }
  }
  std::vector<int> all(DAEMON_COUNT);
  for (int i = 0; i < DAEMON_COUNT; ++i) all[i] = i;
  EXPECT_EQ(closed, all);
  std::vector<int> expect_started = all;
  expect_started.erase(expect_started.begin() + DAEMON_SCRIPT);
  expect_started.push_back(DAEMON_SCRIPT);
  EXPECT_EQ(started, expect_started);

  // Status dump: units with a write address, to four daemons each, then the
  // restart telegram to the CODESYS and broadcast daemons.
  std::vector<std::pair<int, int>> netvars;  // daemon, dst sub
  for (const Event& e : events)
    if (e.what == "netvar") netvars.emplace_back(e.daemon, e.tgm.dst_addr[2]);
  const std::vector<std::pair<int, int>> expect_netvars = {
      {DAEMON_LOGIC, 3},  {DAEMON_SCRIPT, 3}, {DAEMON_CLOCKD, 3},     {DAEMON_AW_SIM, 3},
      {DAEMON_LOGIC, 1},  {DAEMON_SCRIPT, 1}, {DAEMON_CLOCKD, 1},     {DAEMON_AW_SIM, 1},
      {DAEMON_CSYSD, 255}, {DAEMON_BROADCASTD, 255}};
  EXPECT_EQ(netvars, expect_netvars);
  const TelegramRecord& status = events[events.size() - 10].tgm;
  EXPECT_EQ(status.cmd, CMD_RESPONSE);
  EXPECT_EQ(status.from, FROM_UPDATE_INTERN);
  EXPECT_EQ(status.eis_typ, EIS_1);
  const TelegramRecord& restart = events.back().tgm;
  EXPECT_EQ(restart.cmd, CMD_WRITE);
  EXPECT_EQ(restart.eis_typ, 14);
  EXPECT_EQ(restart.len, 0);
  EXPECT_EQ(restart.data[0], 10);
  EXPECT_EQ(restart.dst_addr[0], 255);
  EXPECT_EQ(restart.dst_addr[1], 255);

  // The same dump reaches every client, closed by message 3.
  std::vector<int32_t> types;
  for (const auto& m : clients.Take()) {
    types.push_back(m.typ);
    EXPECT_EQ(m.target, 0);
  }
  EXPECT_EQ(types, (std::vector<int32_t>{netmsg::NetVar, netmsg::NetVar, netmsg::ReqEibUpdate_Ok}));

  EXPECT_FALSE(Reinit_Pause.load());
  EXPECT_EQ(Ini_Check_Countdown.load(), 8);
  EXPECT_EQ(Fs_Sync_Countdown.load(), 15);
  EXPECT_EQ(g_settings.m_eib_units.size(), 3u);
}

TEST_F(ReinitTest, PortOverrideAndHardwareWatchdogAtTheEnd) {
  Write("config_default/quorvan_watchdog.ini", "[Global]\nm_use_it1=1\nm_typ=1\nm_timeout=10\n");
  const int32_t saved_port = g_command_line.port;
  g_command_line.port = 19555;
  Reinit();
  g_command_line.port = saved_port;
  EXPECT_EQ(g_settings.m_main_config.Get()->ServerPort, 19555);
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"open", "get_timeout", "boot_status", "set_timeout 30", "get_timeout"}));

  // The next re-initialisation keeps the device open and fed; switched off,
  // it is asked to stop.
  platform.calls.clear();
  Write("config_default/quorvan_watchdog.ini", "[Global]\nm_use_it1=0\n");
  Reinit();
  EXPECT_EQ(platform.calls.front(), "write w");
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "open"), 0);
  EXPECT_EQ(platform.calls.back(), "close");
  EXPECT_EQ(platform.calls[platform.calls.size() - 2], "write V");
}

TEST_F(ReinitTest, SysinfoAtThisReleaseLevel) {
  Write("sysinfo.ini", "[Global]\nSerial=4711\n");
  Write("quorvan.ini", "[Global]\nFake_Version=9.9\n");
  g_settings.Read_Main();
  Write_Sysinfo();
  const std::string text = read_text(dir + "sysinfo.ini");
  EXPECT_NE(text.find("Serial=4711"), std::string::npos);  // other keys are kept
  if (qvtest::kRelease5308) {
    EXPECT_NE(text.find("Version=5.308\n"), std::string::npos);
    EXPECT_NE(text.find("Build=07.03.2015\n"), std::string::npos);
    EXPECT_EQ(text.find("Fake_Version"), std::string::npos);
    EXPECT_EQ(text.find("Version_Real"), std::string::npos);
  } else {
    EXPECT_NE(text.find("Version_Real=5.403\nVersion=9.9\nBuild=--.--.--\nFake_Version=9.9\n"), std::string::npos)
        << text;
    Write("quorvan.ini", "[Global]\n");
    Write("sysinfo.ini", "");
    g_settings.Read_Main();
    Write_Sysinfo();
    EXPECT_EQ(read_text(dir + "sysinfo.ini"), "[Global]\nVersion=5.403\nBuild=10.03.2018\nFake_Version=\n\n");
  }
}

TEST_F(ReinitTest, UpdateStatusDuringThePauseSendsNothing) {
  Reinit();
  qvtest::Events().Take();
  clients.Take();
  Reinit_Pause = true;
  Update_Status(1, 1, 0);
  Reinit_Pause = false;
  EXPECT_TRUE(qvtest::Events().Take().empty());
  EXPECT_TRUE(clients.Take().empty());

  // For one client: that client gets the values, the daemons nothing.
  Update_Status(0, 1, 42);
  EXPECT_TRUE(qvtest::Events().Take().empty());
  const auto sent = clients.Take();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& m : sent) EXPECT_EQ(m.target, 42);
}

TEST_F(ReinitTest, ChangedFileRestartsOnlyItsModule) {
  struct Case {
    const char* file;
    std::vector<int> started;
    bool reinit;
    bool change;
    int publish;
  };
  const Case cases[] = {
      {"quorvan_modbus.ini", {DAEMON_MODBUS_MASTER}, false, true, 0},
      {"quorvan_logging.ini", {DAEMON_LOGD}, false, true, 0},
      {"quorvan_network.ini", {DAEMON_BROADCASTD, DAEMON_VPND}, false, true, 0},
      {"quorvan_lua.lua", {DAEMON_SCRIPT}, false, true, 2},
      {"quorvan_logic_gui.ini", {DAEMON_LOGIC}, false, true, 2},
      {"quorvan_eibd.ini", {DAEMON_EIBD}, false, true, 0},
      {"quorvan_eib_units.ini", {}, true, true, 0},
      {"quorvan_watchdog.ini", {}, true, true, 0},
      {"quorvan_daemon.ini", {}, false, true, 0},
      {"quorvan_scene.ini", {}, false, false, 0},
      {"quorvan_system.ini", {}, false, false, 0},
  };
  // Every file exists before the re-initialisation records their times.
  for (const Case& c : cases) Touch(std::string("config_default/") + c.file);
  Reinit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    qvtest::Reset_Countdowns();
    qvtest::Events().Take();
    Touch(std::string("config_default/") + c.file);
    Check_Config_Changed();
    const std::vector<Event> events = qvtest::Events().Take();
    EXPECT_EQ(Started(events), c.started);
    // Routing holds what comes while the module is closed, and goes on after.
    for (const Event& e : events) {
      if (e.what == "close" || e.what == "start") {
        EXPECT_TRUE(e.held) << e.what << " " << e.daemon;
      }
    }
    EXPECT_FALSE(Routing_Held());
    EXPECT_EQ(Reinit_Countdown.load(), c.reinit ? 5 : 0);
    EXPECT_EQ(Controls_Countdown.load(), c.change ? 8 : 0);
    EXPECT_EQ(Fs_Sync_Countdown.load(), c.change ? 15 : 0);
    EXPECT_EQ(Publish_Countdown.load(), c.publish);
    const bool logged = log.Count(std::string(c.file) + " changed, reloading...") > 0;
    EXPECT_EQ(logged, std::string(c.file) != "quorvan_system.ini");
  }
  // The logic file's change saved the unit values first.
  EXPECT_NE(read_text(dir + "config_default/quorvan_debit_values.ini").find("Light="), std::string::npos);
}

// A panel's request to reload the M-Bus file (message 214) runs the same
// close, read and start as a change of the file; the change check then sees
// nothing new.
TEST_F(ReinitTest, AClientReloadClosesReadsAndStartsLikeAFileChange) {
  Touch("config_default/quorvan_mbus.ini");
  Reinit();
  Touch("config_default/quorvan_mbus.ini");
  qvtest::Events().Take();
  EXPECT_EQ(Reload_Module_File("quorvan_mbus.ini"), 1);
  std::vector<std::string> life;
  for (const Event& e : qvtest::Events().Take())
    if (e.daemon == DAEMON_MBUSD) life.push_back(e.what + (e.held ? " held" : ""));
  EXPECT_EQ(life, (std::vector<std::string>{"close held", "start held"}));
  EXPECT_FALSE(Routing_Held());
  Check_Config_Changed();
  EXPECT_TRUE(Started(qvtest::Events().Take()).empty());
  // Files that restart no module are not reloaded this way.
  EXPECT_EQ(Reload_Module_File("quorvan_eib_units.ini"), 0);
  EXPECT_EQ(Reload_Module_File("no_such.ini"), 0);
}

TEST_F(ReinitTest, PanelPagesCountFromTheirSecondSightingAndEndAtAGap) {
  Touch("config_default/quorvan_dlg_0.ini");
  Touch("config_default/quorvan_dlg_1.ini");
  Touch("config_default/quorvan_dlg_3.ini");
  Reinit();
  Check_Config_Changed();  // first sighting of the pages: recorded only
  qvtest::Reset_Countdowns();
  Touch("config_default/quorvan_dlg_3.ini");
  Check_Config_Changed();
  EXPECT_EQ(Controls_Countdown.load(), 0);  // behind the gap at page 2
  Touch("config_default/quorvan_dlg_1.ini");
  Check_Config_Changed();
  EXPECT_EQ(Controls_Countdown.load(), 8);
  EXPECT_EQ(Reinit_Countdown.load(), 0);
}

TEST_F(ReinitTest, NoCheckDuringShutdownOrWhileAReinitRuns) {
  Touch("config_default/quorvan_modbus.ini");
  Reinit();
  qvtest::Events().Take();
  Touch("config_default/quorvan_modbus.ini");
  Shutdown_Flag = true;
  Check_Config_Changed();
  Shutdown_Flag = false;
  EXPECT_TRUE(Started(qvtest::Events().Take()).empty());

  // A check from another thread while a re-initialisation holds the
  // configuration lock leaves the files to it.
  class CheckingDaemon : public qvtest::Recorder<CQuorvan_DAEMOND> {
   public:
    using Recorder::Recorder;
    int close() override {
      std::thread([] { Check_Config_Changed(); }).join();
      return Recorder::close();
    }
  };
  CheckingDaemon checker(DAEMON_MODBUS_SLAVE);
  std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
  for (int i = 0; i < DAEMON_COUNT; ++i) list[i] = daemons[i].get();
  list[DAEMON_MODBUS_SLAVE] = &checker;
  Install_Daemons(list);
  Reinit();
  const std::vector<int> started = Started(qvtest::Events().Take());
  EXPECT_EQ(std::count(started.begin(), started.end(), DAEMON_MODBUS_MASTER), 1);  // the re-initialisation's own
  EXPECT_EQ(log.Count("quorvan_modbus.ini changed"), 0);
}

}  // namespace

// The status pass hands the whole unit table to the logic, script and time
// daemons at once: with more units than the default queue limit, the limit
// must follow the table or the daemons drop the start-up status.
TEST_F(ReinitTest, DaemonQueuesHoldAWholeLargeUnitTable) {
  std::string units;
  for (int i = 0; i < 5200; ++i)
    units += "[U" + std::to_string(i) + "]\nEis_Typ=1\nAddr_Write=" + std::to_string(1 + i / 2048) + ":" +
             std::to_string((i / 256) % 8) + ":" + std::to_string(i % 256) + "\n";
  Write("config_default/quorvan_eib_units.ini", units);
  Reinit();
  EXPECT_EQ(g_settings.m_eib_units.size(), 5200u);
  EXPECT_GE(CQuorvan_DAEMOND::Netvar_Limit(), 5200u);
  Write("config_default/quorvan_eib_units.ini", "[Light]\nEis_Typ=1\nAddr_Write=1:2:3\n");
  Reinit();
  EXPECT_EQ(CQuorvan_DAEMOND::Netvar_Limit(), CQuorvan_DAEMOND::kNetvarQueueLimit);
}

// A door of the server (the web app's place in the list) whose close is
// the moment the test acts: it writes as a user would while the daemons
// close, and the main loop takes a pass meanwhile, as it does on its own
// thread. What the write's entrance answered, and what the pass saw.
class DoorAtClose : public qvtest::Recorder<CQuorvan_DAEMOND> {
 public:
  DoorAtClose() : Recorder(DAEMON_WEBAPP) {}
  int close() override {
    Recorder::close();
    TelegramRecord t;
    Netvar_Init(t, CMD_WRITE);
    Netvar_Set_Address3(t, 1, 4, 9);
    taken.push_back(Server_Host().Route_Written(t, TelegramWriter{FROM_WEBAPP, 2}));
    // And a receiver (the CODESYS network variables) routes one meanwhile,
    // and `burst` more.
    Netvar_Set_Address3(t, 1, 4, 10);
    Server_Host().Route(t, FROM_CSYSD);
    Netvar_Set_Address3(t, 1, 5, 10);
    for (std::size_t i = 0; i < burst; ++i) Server_Host().Route(t, FROM_CSYSD);
    idle.push_back(Main_Queues_Idle());
    Main_Loop_Pass();
    return 1;
  }
  std::vector<bool> taken;
  std::vector<bool> idle;
  std::size_t burst = 0;
};

class DoorTest : public ReinitTest, public ::testing::WithParamInterface<bool> {
 protected:
  DoorTest() {
    std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
    for (int i = 0; i < DAEMON_COUNT; ++i) list[i] = daemons[i].get();
    list[DAEMON_WEBAPP] = &door;
    Install_Daemons(list);
    // Queued before: a web user's writes and a panel's.
    for (int i = 0; i < 3; ++i) SendNetvar_Written(Tgm(CMD_WRITE, 1, 4, i), TelegramWriter{FROM_WEBAPP, 2});
    SendNetvar_Written(Tgm(CMD_WRITE, 1, 4, 3), TelegramWriter{FROM_QVN, 7});
  }

  // The subs of the writes the KNX daemon got, before the first close of a
  // daemon (all when none closed) and after it.
  std::vector<int> ToBus(std::vector<int>* after_close = nullptr) {
    std::vector<int> before;
    bool closing = false;
    for (const Event& e : qvtest::Events().Take()) {
      if (e.what == "close") closing = true;
      if (e.what == "netvar" && e.daemon == DAEMON_EIBD) {
        EXPECT_FALSE(e.paused);
        if (!closing) {
          before.push_back(e.tgm.dst_addr[2]);
        } else if (after_close) {
          after_close->push_back(e.tgm.dst_addr[2]);
        }
      }
    }
    return before;
  }

  DoorAtClose door;
};

// What was queued for routing before a re-initialisation or the stop
// reaches the daemons before they close: a line's send stage keeps it for
// the next open, or sends it at the stop within the one deadline the stop
// gives every stage. A door that takes a write while the daemons close
// (the test's door writes at its own close): at a re-initialisation the
// write waits, the main loop does not spin on it, and it is routed once
// the daemons run again; at the stop every door was shut first, so it is
// refused, and nothing is routed after the close. Before, the
// re-initialisation's pause dropped what the main loop took from the queue,
// and the doors took writes through the whole stop.
TEST_P(DoorTest, WhatWasQueuedReachesTheDaemonsBeforeTheyCloseAndADoorAtTheCloseWaitsOrIsRefused) {
  const bool stop = GetParam();
  const int64_t before = Server_Host().Clock().MonotonicMs();
  if (stop) {
    // A bus that goes on through the stop: more than the held queue holds.
    door.burst = kTelegramQueueLimit + 500;
    Shutdown();
    const int64_t deadline = Server_Host().StopSendDeadline();
    EXPECT_GE(deadline, before + CQuorvan_DAEMOND::kStopSendMs);
    EXPECT_LE(deadline, Server_Host().Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs);
    Set_Stop_Send_Deadline(0);
  } else {
    Reinit();
  }
  std::vector<int> after;
  EXPECT_EQ(ToBus(&after), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(door.taken, (std::vector<bool>{!stop}));
  if (stop) {
    // Those telegrams reach no module any more, and the stop says how
    // many: all of them, not only what the held queue still holds.
    EXPECT_EQ(SendNetvar_Queue_Size(), kTelegramQueueLimit);
    EXPECT_EQ(log.Count("main - shutdown: " + std::to_string(kTelegramQueueLimit + 501) +
                        " telegrams that came during the stop were not routed\n"),
              1);
    return;
  }
  EXPECT_EQ(door.idle, (std::vector<bool>{true}));
  EXPECT_FALSE(Routing_Held());
  EXPECT_TRUE(SendNetvar_Queue_Waiting());
  Main_Loop_Pass();
  EXPECT_EQ(ToBus(), (std::vector<int>{9, 10}));
}

INSTANTIATE_TEST_SUITE_P(ReinitAndStop, DoorTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Stop" : "Reinitialisation");
                         });
