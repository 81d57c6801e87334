// The DMX driver on a pseudo-terminal: the channel count and the replay
// after an opening, a telegram setting its channel (a read does not), levels
// held to 0..255 and channels the commands cannot address refused; and its
// row of the send stage's cases, where a level is state.
#include "bus/dmx/dmx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_link.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

// The interface: collects the commands.
class DmxInterface {
 public:
  const char* Name() const { return m_pty.Name(); }
  std::string Text() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_text;
  }

 private:
  std::mutex m_lock;
  std::string m_text;
  PtyPair m_pty{[this](int, const uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> g(m_lock);
    m_text.append(reinterpret_cast<const char*>(data), size);
  }};
};

EibUnit Channel(uint8_t sub) {
  EibUnit u;
  EibUnit_Clear(u);
  u.Eis_Typ = 5;
  u.Addr_Write[0] = 4;
  u.Addr_Write[2] = sub;
  return u;
}

TEST(Dmx, ChannelsFollowTheirUnitsWithinTheCommandsRange) {
  DmxInterface dmx;
  DmxConfig c{};
  c.m_use_it = 1;
  std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", dmx.Name());
  c.m_baudrate = 9;
  c.m_databit = 1;
  c.channels = {Channel(0), Channel(1)};
  EibUnit empty;
  EibUnit_Clear(empty);
  c.channels.push_back(empty);  // counts, matches nothing
  for (int i = 3; i < 1000; ++i) c.channels.push_back(empty);
  c.channels.push_back(Channel(9));  // channel 1000
  RecordingHost host;
  host.settings.m_dmx_config.Set(c);

  LogCapture log;
  CQuorvan_DMX daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("N999") != std::string::npos; }));

  auto set = [&](uint8_t sub, double value, uint8_t cmd = CMD_WRITE) {
    TelegramRecord t;
    const uint8_t dst[3] = {4, 0, sub}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, cmd, dst, src, value, 5);
    daemon.OnNetvar(t);
  };
  set(1, 100);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C001L100") != std::string::npos; }));
  // A panel reading the address: no data, and the light stays as it is.
  set(1, 0, CMD_READ);
  set(0, 300);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C000L255") != std::string::npos; }));
  EXPECT_EQ(dmx.Text().find("C001L000"), std::string::npos);
  // A response carries the value and sets it.
  set(0, 20, CMD_RESPONSE);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C000L020") != std::string::npos; }));
  set(1, -5);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C001L000") != std::string::npos; }));
  set(9, 50);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("DMX::CHANNEL 1000 OUT OF RANGE"); }));
  daemon.close();
  EXPECT_EQ(dmx.Text().find("C1000"), std::string::npos);
  host.settings.m_dmx_config.Set(DmxConfig{});
}

// The daemon with 30 channels on 4/0/0 on; write i sets channel i.
class DmxRig : public LineRig {
 public:
  DmxRig() {
    DmxConfig c{};
    c.m_use_it = 1;
    std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", m_line.link.c_str());
    c.m_baudrate = 9;
    c.m_databit = 1;
    for (uint8_t i = 0; i < 30; ++i) c.channels.push_back(Channel(i));
    host.settings.m_dmx_config.Set(c);
  }
  void Start() override {
    const std::size_t opened = Count("N030");
    ASSERT_EQ(m_dmx.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return Count("N030") > opened; }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_dmx; }
  TelegramRecord Write(int i) override {
    TelegramRecord t;
    const uint8_t dst[3] = {4, 0, static_cast<uint8_t>(i)}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, CMD_WRITE, dst, src, i + 1, 5);
    return t;
  }
  // The channels set, in order.
  std::vector<int> Taken() override {
    const std::string text = Text();
    std::vector<int> taken;
    for (std::size_t at = text.find('C'); at != std::string::npos; at = text.find('C', at + 1)) {
      int channel = 0, level = 0;
      if (std::sscanf(text.c_str() + at, "C%3dL%3d", &channel, &level) == 2) taken.push_back(channel);
    }
    return taken;
  }
  // The driver sees a line gone only when a write fails.
  void Device_Away() override { m_line.HangUp(); }
  // The level each channel was set to last since the interface's latest
  // opening (its "N030"), -1 for one not set since.
  std::vector<int> Levels_Since_Opening() const {
    const std::string text = Text();
    const std::size_t opened = text.rfind("N030");
    std::vector<int> levels(30, -1);
    for (std::size_t at = text.find('C', opened == std::string::npos ? 0 : opened); at != std::string::npos;
         at = text.find('C', at + 1)) {
      int channel = 0, level = 0;
      if (std::sscanf(text.c_str() + at, "C%3dL%3d", &channel, &level) == 2 && channel >= 0 && channel < 30)
        levels[static_cast<std::size_t>(channel)] = level;
    }
    return levels;
  }
  std::size_t Openings() const { return Count("N030"); }
  void Device_Back() override {
    m_line.Back();
    // The pause between two openings runs out.
    host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
  }

 private:
  std::string Text() const {
    const std::vector<uint8_t> b = m_line.Bytes();
    return std::string(b.begin(), b.end());
  }
  std::size_t Count(const std::string& what) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  PtyLink m_line;
  CQuorvan_DMX m_dmx{host};
};

// A level that could not reach the interface stays its channel's across a
// re-initialisation and goes out once the interface is back; one that is
// still waiting at the program's stop is counted, and the close fails.
TEST(Dmx, ALevelThatDidNotReachTheInterfaceIsKeptAndCountedAtTheStop) {
  DmxRig rig;
  rig.Start();
  rig.Device_Away();
  rig.Daemon().OnNetvar(rig.Write(7));
  ASSERT_TRUE(WaitFor([&] { return rig.Daemon().Send_Stage()->Done() == 1; }));
  EXPECT_EQ(rig.log.Contains("DMX::ERROR WRITE"), !qvtest::kRelease5308);
  rig.Daemon().start();  // a re-initialisation: every channel starts again
  rig.Device_Back();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<int> t = rig.Taken();
    return !t.empty() && t.back() == 7;
  }));

  rig.Device_Away();
  rig.Daemon().OnNetvar(rig.Write(8));
  ASSERT_TRUE(WaitFor([&] { return rig.Daemon().Send_Stage()->Done() == 2; }));
  rig.host.stopping = true;
  EXPECT_EQ(rig.Daemon().close(), 0);
  EXPECT_TRUE(rig.log.Contains("DMX::close - channels whose level never reached the DMX interface"));
  EXPECT_TRUE(rig.log.Contains(": 1\n"));
}

// Levels that never reached the interface and now never will are counted
// in one line wherever they go: at a start that switches the driver off,
// at one that moves their channels (another address in the place, or a
// list that ends before it; a channel that keeps both keeps its level), and
// at the program's stop, which fails with them.
TEST(Dmx, LevelsThatWillNeverReachTheInterfaceAreCountedInOneLine) {
  struct Case {
    const char* what;
    std::function<void(DmxConfig&)> change;  // none: the program's stop
    std::size_t dropped;
  };
  const Case cases[] = {
      {"switched off", [](DmxConfig& c) { c.m_use_it = 0; }, 3},
      {"channels moved",
       [](DmxConfig& c) {
         c.channels[7].Addr_Write[2] = 77;
         c.channels.resize(8);
       },
       2},
      {"the stop", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DmxRig rig;
    rig.Start();
    rig.Device_Away();
    for (int i : {3, 7, 8}) rig.Daemon().OnNetvar(rig.Write(i));
    ASSERT_TRUE(WaitFor([&] { return rig.Daemon().Send_Stage()->Done() == 3; }));
    const std::string line = std::string("DMX::close - channels whose level never reached the DMX interface ") +
                             rig.host.settings.m_dmx_config.Get()->m_comm_port + ": ";
    EXPECT_EQ(rig.log.Count(line), 0);
    if (c.change) {
      DmxConfig next = *rig.host.settings.m_dmx_config.Get();
      c.change(next);
      rig.host.settings.m_dmx_config.Set(next);
      EXPECT_EQ(rig.Daemon().start(), 1);
    } else {
      rig.host.stopping = true;
      EXPECT_EQ(rig.Daemon().close(), 0);
    }
    EXPECT_EQ(rig.log.Count(line), 1);
    EXPECT_EQ(rig.log.Count(line + std::to_string(c.dropped) + "\n"), 1);
  }
}

// The interface pulled while every channel has a level, new levels set
// meanwhile (and, at release 5.308, the resend of every second): the driver
// closes the line at the first write that finds the device gone, instead of
// writing every level into a dead line with a line each, and opens it anew
// once the interface is back, which then gets the last level of every
// channel.
TEST(Dmx, APulledInterfaceIsOpenedAgainAndGetsTheLastLevels) {
  DmxRig rig;
  rig.Start();
  // Levels below 82 that the unit's 2-byte float holds exactly.
  auto level = [](int channel, int value) {
    TelegramRecord t;
    const uint8_t dst[3] = {4, 0, static_cast<uint8_t>(channel)}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, CMD_WRITE, dst, src, value, 5);
    return t;
  };
  for (int i = 0; i < 30; ++i) rig.Daemon().OnNetvar(level(i, 10 + i));
  ASSERT_TRUE(WaitFor([&] { return rig.Levels_Since_Opening()[29] == 39; }));

  rig.Device_Away();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) rig.Daemon().OnNetvar(level(i, 40 + 10 * round + i % 10));
    ASSERT_TRUE(WaitFor([&] { return rig.Daemon().Send_Stage()->Done() == 60u + 30u * round; }));
    rig.Daemon().Thread_OnTimer_1s();  // release 5.308: every level again
  }
  EXPECT_LE(rig.log.Count("DMX::SERIAL::WRITE - ERROR"), 1);
  // The device gone is said once, by the write or the read that found it.
  EXPECT_EQ(rig.log.Count("DMX::SERIAL::WRITE - DEVICE FAILED") + rig.log.Count("DMX::SERIAL::READ - DEVICE FAILED"),
            1);

  const std::size_t openings = rig.Openings();
  rig.Device_Back();
  ASSERT_TRUE(WaitFor([&] { return rig.Openings() > openings; }));
  std::vector<int> expected(30);
  for (int i = 0; i < 30; ++i) expected[static_cast<std::size_t>(i)] = 60 + i % 10;
  ASSERT_TRUE(WaitFor([&] { return rig.Levels_Since_Opening() == expected; }));
}

INSTANTIATE_TEST_SUITE_P(Dmx, LineStage,
                         ::testing::Values(LineRowFor<DmxRig>("DMX", "the DMX channels", "the DMX interface",
                                                              WhileAway::kIsState)),
                         LineRowName);

}  // namespace
