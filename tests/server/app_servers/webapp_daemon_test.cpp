// The web app daemon on a loopback port the system picks, with a recording
// host: an app logs in with the password of the settings the host gives,
// its value write is routed through the host from the server's own address
// with the web app's origin, and its time-switch write reaches the time
// switches registered with the host; a demonstration server lets every
// log-in in; no user holds every slot.
#include "server/app_servers/webapp_daemon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/peer_lines.h"
#include "foundation/sockets.h"
#include "foundation/time_switches.h"
#include "server/app_servers/webapp_json.h"
#include "tests/server/app_servers/app_test.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

// Time switches that record the points written to them.
class WrittenPoints : public CTimeSwitches {
 public:
  struct Point {
    int program, channel, on_hour, on_minute, off_hour, off_minute, weekdays;
    bool operator==(const Point& o) const {
      return program == o.program && channel == o.channel && on_hour == o.on_hour && on_minute == o.on_minute &&
             off_hour == o.off_hour && off_minute == o.off_minute && weekdays == o.weekdays;
    }
  };
  void LoadTimerState() override {}
  void LoadTimers() override {}
  bool Copy_Program(int, TimerProgram&) const override { return false; }
  PointWrite Write_Point(int p, int c, int on_h, int on_m, int off_h, int off_m, int weekdays) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_points.push_back({p, c, on_h, on_m, off_h, off_m, weekdays});
    return PointWrite::kSaving;
  }
  std::vector<Point> Points() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_points;
  }

 private:
  std::mutex m_lock;
  std::vector<Point> m_points;
};

std::string webapp_message(const std::vector<std::pair<const char*, const char*>>& members) {
  std::string m;
  for (const auto& member : members) WEBAPP_json_add(m, member.first, member.second);
  return WEBAPP_json_finish(m);
}

class WebappDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    host.settings.m_eib_units.Replace({AppTestUnit("Light", EIS_1)});
    host.settings.m_webapp_config.Edit([](WebappConfig& c) {
      c.m_use_it = 1;
      c.m_port = 0;  // the system picks one
      std::snprintf(c.m_str_passwd, sizeof c.m_str_passwd, "secret");
    });
    host.time_switches = &points;
  }
  void TearDown() override {
    if (webapp) webapp->close();
  }

  // Starts the server and gives an app that has upgraded, once the export
  // is built (commands wait for it).
  std::unique_ptr<AppTestClient> StartAndConnect() {
    webapp = std::make_unique<CQuorvan_WEBAPP>(host);
    EXPECT_EQ(webapp->start(), 1);
    EXPECT_TRUE(WaitFor([&] { return webapp->listen_socket.load() >= 0 && webapp->reread.load() == 0; }));
    return Connect();
  }
  // Another app that has upgraded, from `source`.
  std::unique_ptr<AppTestClient> Connect(const char* source = "127.0.0.1") {
    auto app = std::make_unique<AppTestClient>(qv::net_local_port(webapp->listen_socket.load()), source);
    EXPECT_TRUE(app->Upgrade());
    EXPECT_EQ(WEBAPP_json_get(app->NextFrame(), "cmd"), "cmd_on_accept");
    return app;
  }
  // The server's answer to a log-in: its value, and its error after a
  // blank when it has one.
  std::string LogIn(AppTestClient& app, const char* password, const char* user = "root") {
    app.SendFrame(webapp_message({{"cmd", "cmd_request_auth"}, {"user", user}, {"passwd", password}}));
    const std::string answer = app.NextFrame();
    EXPECT_EQ(WEBAPP_json_get(answer, "cmd"), "cmd_auth_response");
    const std::string error = WEBAPP_json_get(answer, "error");
    return WEBAPP_json_get(answer, "value") + (error.empty() ? "" : " " + error);
  }

  // Starts the server with the users "tom" and "ann" (password "pw") who
  // see page 1.
  void StartWithTom() {
    host.settings.m_webapp_config.Edit([](WebappConfig& c) {
      c.users.clear();
      for (const char* name : {"tom", "ann"}) {
        WebappUser user{};
        std::snprintf(user.m_str_username, sizeof user.m_str_username, "%s", name);
        std::snprintf(user.m_str_passwd, sizeof user.m_str_passwd, "pw");
        std::snprintf(user.m_str_pages, sizeof user.m_str_pages, "1");
        c.users.push_back(user);
      }
    });
    webapp = std::make_unique<CQuorvan_WEBAPP>(host);
    ASSERT_EQ(webapp->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return webapp->listen_socket.load() >= 0 && webapp->reread.load() == 0; }));
  }

  LogCapture log;
  RecordingHost host;
  WrittenPoints points;
  std::unique_ptr<CQuorvan_WEBAPP> webapp;
};

TEST_F(WebappDaemon, AnAppsWritesReachTheCoreThroughTheHost) {
  auto app = StartAndConnect();
  ASSERT_EQ(LogIn(*app, "secret"), "true");

  app->SendFrame(webapp_message({{"cmd", "cmd_knx_write"}, {"addr", "1/2/3"}, {"value", "1"}}));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  const RecordingHost::Routed routed = host.RoutedTelegrams()[0];
  EXPECT_EQ(routed.origin, FROM_WEBAPP);
  EXPECT_EQ(routed.t.cmd, CMD_WRITE);
  EXPECT_TRUE(routed.t.IsDestination(1, 2, 3));
  EXPECT_EQ(std::string(routed.t.src_addr, routed.t.src_addr + 3), std::string(host.sender, host.sender + 3));
  EXPECT_EQ(routed.t.data[0], 1);

  app->SendFrame(webapp_message({{"cmd", "cmd_clock_write"},
                                 {"group", "0"},
                                 {"index", "7"},
                                 {"weekday_6", "true"},
                                 {"time_on_h", "6"},
                                 {"time_on_m", "30"},
                                 {"time_off_h", "22"},
                                 {"time_off_m", "15"}}));
  ASSERT_TRUE(WaitFor([&] { return points.Points().size() == 1; }));
  EXPECT_TRUE(points.Points()[0] == (WrittenPoints::Point{0, 7, 6, 30, 22, 15, 0x40}));
}

// Once the server has begun to stop it takes no more writes. The apps know
// no refusal of a write: the writer gets the value the unit keeps, in the
// form of a push (the unit's own address, its value member), so its display
// shows the write undone. The write goes nowhere (not even its echo of an
// internal address to the other apps), and the refusals cost a line at once
// and one with their count at the close.
TEST_F(WebappDaemon, AWriteTheStoppingServerRefusesIsAnsweredWithTheValueTheUnitKeeps) {
  EibUnit light = AppTestUnit("Light", EIS_1);
  EibUnit_Set_Value(light, 1);
  EibUnit level = AppTestUnit("Level", EIS_11);
  level.Addr_Write[0] = 16;
  level.Addr_Write[1] = 0;
  level.Addr_Write[2] = 1;
  EibUnit_Set_Value(level, 7);
  host.settings.m_eib_units.Replace({light, level});
  auto app = StartAndConnect();
  auto other = Connect();
  ASSERT_EQ(LogIn(*app, "secret"), "true");
  ASSERT_EQ(LogIn(*other, "secret"), "true");
  host.doors_shut = true;
  const struct {
    const char* addr;
    const char* value;
    const char* kept_addr;
    const char* kept;
  } writes[] = {{"1/2/3", "0", "1/2/3", "1"}, {"16_0_1", "9", "16/0/1", "7"}, {"1/2/3", "0", "1/2/3", "1"}};
  for (const auto& w : writes) {
    app->SendFrame(webapp_message({{"cmd", "cmd_knx_write"}, {"addr", w.addr}, {"value", w.value}}));
    const std::string answer = app->NextFrame();
    EXPECT_EQ(WEBAPP_json_get(answer, "cmd"), "cmd_knx_write") << answer;
    EXPECT_EQ(WEBAPP_json_get(answer, "addr"), w.kept_addr) << answer;
    EXPECT_EQ(WEBAPP_json_get(answer, "value"), w.kept) << answer;
    EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
  }
  EXPECT_EQ(host.RoutedCount(), 0u);
  // The other app heard nothing of them: its next frame answers its own request.
  other->SendFrame(webapp_message({{"cmd", "cmd_request_update"}}));
  EXPECT_EQ(WEBAPP_json_get(other->NextFrame(), "cmd"), "cmd_request_update");
  EXPECT_EQ(log.Count("WEBAPP::write to 1/2/3 refused: the server is stopping"), 1);
  webapp->close();
  EXPECT_EQ(log.Count("WEBAPP::2 more writes refused while the server stopped"), 1);
}

// A command that comes while the export of the controls is rebuilt waits
// for it, a user's write among them, instead of being dropped without a
// word. (At release 5.308 the export is rebuilt on the thread that reads
// the controls, and nothing waits.)
TEST_F(WebappDaemon, AWriteDuringARebuildOfTheExportWaitsForIt) {
  if (qvtest::kRelease5308) GTEST_SKIP();
  auto app = StartAndConnect();
  ASSERT_EQ(LogIn(*app, "secret"), "true");
  webapp->reread = 1;  // a rebuild asked for, the worker not yet at it
  app->SendFrame(webapp_message({{"cmd", "cmd_knx_write"}, {"addr", "1/2/3"}, {"value", "1"}}));
  ASSERT_TRUE(WaitFor([&] { return webapp->export_waiters.load() == 1; }));
  EXPECT_EQ(host.RoutedCount(), 0u);
  webapp->Controls_Reread();  // the worker rebuilds it
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  EXPECT_EQ(webapp->export_waiters.load(), 0);
}

TEST_F(WebappDaemon, ADemonstrationServerLetsEveryLogInIn) {
  struct Case {
    bool demo;
    const char* password;
    const char* answer;
  };
  const Case cases[] = {{false, "secret", "true"}, {false, "guess", "false"}, {true, "guess", "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.demo ? "demonstration, " : "") + c.password);
    host.demo_server = c.demo;
    auto app = StartAndConnect();
    EXPECT_EQ(LogIn(*app, c.password), c.answer);
    webapp->close();
  }
}

// A user with few rights logs in on every slot, from two addresses, and
// sends nothing more: root gets in from another, and the connection idle
// longest of the user holding the most gives way; that user gets no more.
// (Before, root was refused: logged-in connections never gave way.)
TEST_F(WebappDaemon, NoUserHoldsEverySlot) {
  StartWithTom();
  std::vector<std::unique_ptr<AppTestClient>> tom;
  for (int i = 0; i < CQuorvan_WEBAPP::kMaxClients; ++i) {
    tom.push_back(Connect(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_EQ(LogIn(*tom.back(), "pw", "tom"), "true") << i;
  }
  auto root = Connect("127.0.0.4");
  EXPECT_EQ(LogIn(*root, "secret"), "true");
  EXPECT_EQ(tom[0]->NextFrame(), "<closed>");
  EXPECT_TRUE(WaitFor(
      [&] { return log.Count("WEBAPP::127.0.0.2 of user tom was idle longest and gives way to user root\n") == 1; }));
  auto more = Connect("127.0.0.5");
  EXPECT_EQ(LogIn(*more, "pw", "tom"), "false too many connections");
  EXPECT_EQ(more->NextFrame(), "<closed>");
  EXPECT_TRUE(log.Contains("WEBAPP::log-in of user tom from 127.0.0.5 refused: 64 connections logged in"));
  // The others are served on.
  tom[1]->SendFrame(webapp_message({{"cmd", "cmd_request_config_page"}, {"num_page", "9"}}));
  EXPECT_EQ(WEBAPP_json_get(tom[1]->NextFrame(), "cmd"), "cmd_request_config");
}

// 40 wall panels logged in as root; a user with few rights logs in 64
// times: it gets the free slots and no more, and pushes none of root's
// panels out; a panel that reconnects gets back in. (Before, 8 of root's
// panels were closed and their reconnects refused.)
TEST_F(WebappDaemon, AUserWithFewRightsPushesOutNoOtherUsersPanels) {
  StartWithTom();
  const int panels = 40;
  std::vector<std::unique_ptr<AppTestClient>> root;
  for (int i = 0; i < panels; ++i) {
    root.push_back(Connect(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_EQ(LogIn(*root.back(), "secret"), "true") << i;
  }
  std::vector<std::unique_ptr<AppTestClient>> tom;
  int in = 0;
  for (int i = 0; i < 64; ++i) {
    tom.push_back(Connect("127.0.0.4"));
    const std::string answer = LogIn(*tom.back(), "pw", "tom");
    if (answer == "true") {
      ++in;
    } else {
      EXPECT_EQ(answer, "false too many connections") << i;
      EXPECT_EQ(tom.back()->NextFrame(), "<closed>");
      tom.pop_back();
    }
  }
  EXPECT_EQ(in, CQuorvan_WEBAPP::kMaxClients - panels);
  EXPECT_EQ(log.Count("was idle longest and gives way"), 0);
  EXPECT_TRUE(
      log.Contains("WEBAPP::log-in of user tom from 127.0.0.4 refused: 64 connections logged in and it holds 24\n"));
  // Every panel is served on; one that reconnects finds its slot free.
  for (auto& panel : root) {
    panel->SendFrame(webapp_message({{"cmd", "cmd_request_config_page"}, {"num_page", "9"}}));
    ASSERT_EQ(WEBAPP_json_get(panel->NextFrame(), "cmd"), "cmd_request_config");
  }
  root.pop_back();
  ASSERT_TRUE(
      WaitFor([&] { return webapp->Door().Count() == static_cast<std::size_t>(CQuorvan_WEBAPP::kMaxClients - 1); }));
  auto back = Connect("127.0.0.3");
  EXPECT_EQ(LogIn(*back, "secret"), "true");
}

// A user with few rights logs in from 300 addresses in turn, each time
// writes what is not on his pages and leaves: his lines count for him,
// wherever he comes from, and cost what one address would. Then, at the
// cap, his refusal and root's are both named in the same minute, and so is
// root's panel that gives way to a user below the floor. (Before, each
// address had lines of its own, a refused log-in shared the strangers'
// line with every other, and a panel's address could start from a slot a
// minute long.)
TEST_F(WebappDaemon, AUserLoopingOverManyAddressesCostsTheLinesOfOneAndEveryUserIsNamed) {
  StartWithTom();
  std::vector<std::unique_ptr<AppTestClient>> held;
  for (int i = 0; i < 59; ++i) {
    held.push_back(Connect(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_EQ(LogIn(*held.back(), "secret"), "true") << i;
  }
  for (const char* user : {"ann", "tom", "tom", "tom"}) {
    held.push_back(Connect("127.0.0.4"));
    ASSERT_EQ(LogIn(*held.back(), "pw", user), "true");
  }
  const std::size_t before = log.Lines().size();
  for (int i = 0; i < 300; ++i) {
    const std::string source = "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    auto tom = Connect(source.c_str());
    ASSERT_EQ(LogIn(*tom, "pw", "tom"), "true") << i;
    tom->SendFrame(webapp_message({{"cmd", "cmd_knx_write"}, {"addr", "1/2/3"}, {"value", "1"}}));
    // Answered once the write before it was refused.
    tom->SendFrame(webapp_message({{"cmd", "cmd_request_config_page"}, {"num_page", "9"}}));
    ASSERT_EQ(WEBAPP_json_get(tom->NextFrame(), "cmd"), "cmd_request_config") << i;
    tom.reset();
    ASSERT_TRUE(
        WaitFor([&] { return webapp->Door().Count() == static_cast<std::size_t>(CQuorvan_WEBAPP::kMaxClients - 1); }));
  }
  // A line of each kind for tom, and those about his addresses within
  // their bound for all of them.
  const std::vector<std::string> lines = log.Lines();
  EXPECT_LE(lines.size() - before, static_cast<std::size_t>(qv::PeerLines::kInAll) + 8) << lines.back();
  held.push_back(Connect("127.0.0.4"));
  ASSERT_EQ(LogIn(*held.back(), "pw", "tom"), "true");
  auto refused = Connect("127.1.9.1");
  EXPECT_EQ(LogIn(*refused, "pw", "tom"), "false too many connections");
  EXPECT_TRUE(WaitFor([&] { return log.Contains("WEBAPP::log-in of user tom from 127.1.9.1 refused"); }));
  auto root = Connect("127.0.0.5");
  EXPECT_EQ(LogIn(*root, "secret"), "false too many connections");
  EXPECT_TRUE(WaitFor([&] { return log.Contains("WEBAPP::log-in of user root from 127.0.0.5 refused"); }));
  auto ann = Connect("127.0.0.6");
  EXPECT_EQ(LogIn(*ann, "pw", "ann"), "true");
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains("WEBAPP::127.0.0.2 of user root was idle longest and gives way to user ann\n"); }));
}

}  // namespace
