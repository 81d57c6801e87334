// Scenes: which telegrams are scene commands, play order and pauses on a
// virtual monotonic clock, a second call of a playing scene, stop (also
// with a command right behind it) and store into the scene file.
#include "services/scened/scene_player.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "settings/unit_table.h"
#include "tests/services/scened/fake_clock.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

// The scene address the player is given in each test; a write to it carries a scene command, and
// kSender is the source every routed telegram must show.
constexpr uint8_t kSceneAddr[3] = {100, 0, 200};
constexpr uint8_t kSender[3] = {1, 1, 250};

// The scene daemon's host: routed telegrams go to `on_route`, time to the
// fake clock.
class SceneHost : public RecordingHost {
 public:
  explicit SceneHost(std::shared_ptr<FakeClock> clock) : m_clock(std::move(clock)) {}
  // Every telegram the player routes must come with origin FROM_SCENED; while on_route is unset,
  // routed telegrams are only checked and then dropped.
  void Route(const TelegramRecord& t, int32_t origin) override {
    EXPECT_EQ(origin, FROM_SCENED);
    if (on_route) on_route(t);
  }
  void SenderAddress(uint8_t (&out)[3]) const override { std::memcpy(out, kSender, 3); }
  const CClock& Clock() const override { return *m_clock; }

  std::function<void(const TelegramRecord&)> on_route;

 private:
  std::shared_ptr<FakeClock> m_clock;
};

std::mutex g_log_mutex;
std::vector<std::string> g_log;
// Trace sink for the player's log; the mutex is needed because the scene thread logs while the
// test counts lines.
void capture(const char* line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(line);
}
int log_count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  int n = 0;
  // Counts lines, not matches: a line holding the text twice still adds one.
  for (const auto& l : g_log) n += l.find(text) != std::string::npos;
  return n;
}

// The unit is zero-initialised, so a nonzero sub gives the write address 1/0/sub, and sub 0 leaves
// the address all zero.
EibUnit make_unit(const char* name, uint8_t sub, uint8_t eis, double value) {
  EibUnit u{};
  EibUnit_Set_Name(u, name);
  u.Addr_Write[0] = sub != 0 ? 1 : 0;  // sub 0: a unit without address
  u.Addr_Write[2] = sub;
  u.Eis_Typ = eis;
  u.Valid = 1;
  EibUnit_Set_Value(u, value);
  return u;
}

// The EIS type picks the value's coding: the default 14 for whole numbers, 9 for a fraction such
// as 3.7, or 10 for values above 255.
TelegramRecord scene_write(double value, unsigned eis = 14, uint8_t cmd = CMD_WRITE) {
  TelegramRecord t;
  Netvar_From_Value(t, cmd, kSceneAddr, kSender, value, eis);
  return t;
}

struct SentTelegram {
  // Virtual milliseconds since the fake clock's start at 1000, so a send before any sleep has at
  // 0.
  uint64_t at;
  uint8_t sub;
  double value;
};

class ScenePlayerTest : public ::testing::Test {
 protected:
  // Units: A is 1/0/1 EIS 1 at 1, B is 1/0/2 EIS 5 at 21.5, C is 1/0/3 EIS 6 at 50, and NoAddr has
  // no address; the scene file lives in the settings directory.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    log_set_trace_sink(&capture);
    m_units.Replace({make_unit("A", 1, 1, 1), make_unit("B", 2, 5, 21.5), make_unit("C", 3, 6, 50),
                     make_unit("NoAddr", 0, 1, 0)});
    m_path = m_dir.config(kSceneFileName);
    m_clock = std::make_shared<FakeClock>();
    m_host = std::make_unique<SceneHost>(m_clock);
    m_host->on_route = [this](const TelegramRecord& t) {
      std::lock_guard<std::mutex> lock(m_mutex);
      EXPECT_EQ(t.cmd, CMD_WRITE);
      EXPECT_EQ(t.from, FROM_SCENED);
      EXPECT_EQ(0, std::memcmp(t.src_addr, kSender, 3));
      m_sent.push_back({static_cast<uint64_t>(m_clock->MonotonicMs()) - 1000, t.dst_addr[2],
                        eis_decode(t.eis_typ, t.data, 0)});
      // Runs inside the routing callback with m_mutex held, so a hook sees the scene thread
      // halfway through a send.
      if (m_on_send) m_on_send();
    };
    CSceneIo io;
    // Counts reads and keeps the last index, so tests can tell whether a telegram started a scene
    // without the file being touched.
    io.read = [this](int index, Scene& s) {
      m_reads.fetch_add(1);
      m_last_read = index;
      Read_Scenes(m_path.c_str(), m_units, index, &s, 1);
    };
    io.write = [this](int index, const Scene& s) { return Write_Scenes(m_path.c_str(), index, &s, 1); };
    io.units = &m_units;
    m_player = std::make_shared<CScenePlayer>(*m_host, io);
  }
  void TearDown() override {
    // Releases the clock first: a scene still sleeping on a held clock would otherwise keep
    // Wait_Idle waiting until its timeout.
    m_clock->Hold(false);
    EXPECT_TRUE(m_player->Wait_Idle(10000));
    log_set_trace_sink(nullptr);
  }

  std::vector<SentTelegram> Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }

  SettingsDir m_dir;
  std::string m_path;
  EibUnitTable m_units;
  std::shared_ptr<FakeClock> m_clock;
  std::unique_ptr<SceneHost> m_host;
  std::shared_ptr<CScenePlayer> m_player;
  std::mutex m_mutex;
  std::vector<SentTelegram> m_sent;
  std::function<void()> m_on_send;
  std::atomic<int> m_reads{0};
  std::atomic<int> m_last_read{-1};
};

TEST_F(ScenePlayerTest, WhichWritesAreSceneCommands) {
  struct Case {
    TelegramRecord tgm;
    int32_t last_command;  // -1: not a command
    int read_index;        // scene index read, -1: none
  } cases[] = {
      {scene_write(3), 3, 2},
      {scene_write(3.7, 9), 3, 2},       // truncated toward zero
      {scene_write(128, 10), 128, 127},
      {scene_write(0), -1, -1},
      {scene_write(256, 10), -1, -1},
      {scene_write(-1, 9), -1, -1},
      {scene_write(3, 14, CMD_RESPONSE), -1, -1},
      {scene_write(3, 14, CMD_READ), -1, -1},
  };
  for (const auto& c : cases) {
    // Folds both expectations into one number, e.g. 3 and 2 give 3002, and a non-command gives
    // -1001.
    SCOPED_TRACE(c.last_command * 1000 + c.read_index);
    auto player =
        std::make_shared<CScenePlayer>(*m_host, CSceneIo{[&](int i, Scene&) { m_last_read = i; }, nullptr, &m_units});
    m_last_read = -1;
    // A command of 3 reads scene index 2, and 128 reads 127; 0, 256, -1, a response and a read
    // start nothing.
    player->On_Telegram(c.tgm, kSceneAddr);
    EXPECT_TRUE(player->Wait_Idle(10000));
    EXPECT_EQ(player->Last_Command(), c.last_command);
    EXPECT_EQ(m_last_read.load(), c.read_index);
  }
}

TEST_F(ScenePlayerTest, OtherAddressesAndASwitchedOffSceneAddressAreIgnored) {
  const uint8_t off[3] = {0, 0, 0};
  const uint8_t other[3] = {100, 0, 201};
  // An all-zero scene address is switched off: it matches nothing, not even a telegram whose
  // destination is also all zero.
  m_player->On_Telegram(scene_write(3), off);
  m_player->On_Telegram(scene_write(3), other);
  TelegramRecord zero = scene_write(3);
  std::memset(zero.dst_addr, 0, 3);
  m_player->On_Telegram(zero, off);
  EXPECT_TRUE(m_player->Wait_Idle(10000));
  EXPECT_EQ(m_player->Last_Command(), -1);
  EXPECT_EQ(m_reads.load(), 0);
}

TEST_F(ScenePlayerTest, EntriesGoOutInOrderWithTheirPauses) {
  m_dir.write_config(kSceneFileName,
                     "[Scene_2]\nName=Abend\nDelay=0.1\n"
                     "UseIt_0=1\nEibUnitName_0=A\nTimer_0=0\nValue_0=1\n"
                     "UseIt_1=1\nEibUnitName_1=NoAddr\nValue_1=1\n"
                     "UseIt_2=1\nEibUnitName_2=B\nTimer_2=0\nValue_2=22.5\n"
                     "UseIt_3=1\nEibUnitName_3=Unknown\nValue_3=1\n"
                     "UseIt_4=1\nEibUnitName_4=C\nTimer_4=0\nValue_4=40\n"
                     "UseIt_5=0\n"
                     "UseIt_6=1\nEibUnitName_6=A\nValue_6=0\n");
  // Play returns only after the scene has ended, so Sent() already holds every send. Only A, B and
  // C go out: NoAddr, Unknown and UseIt_5=0 are skipped, and so is entry 6.
  m_player->Play(2, 0);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  const uint8_t subs[] = {1, 2, 3};
  const double values[] = {1, 22.5, 40};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].sub, subs[i]);
    EXPECT_DOUBLE_EQ(sent[i].value, values[i]);
    // Delay 0.1 gives 100 ms, so sends land at 0, 120 and 240.
    EXPECT_EQ(sent[i].at, 120u * i);  // the pause and one poll between sends
  }
  EXPECT_FALSE(m_player->Is_Playing(2));
  EXPECT_EQ(log_count("SCENED::load: 3 finished"), 1);
}

TEST_F(ScenePlayerTest, EntriesWaitForTheirOwnTime) {
  // Entries go out by their own Timer, not file order: C's -5 counts as 0, then B at 500 ms, then
  // A at 1000 ms.
  m_dir.write_config(kSceneFileName,
                     "[Scene_0]\nDelay=0\n"
                     "UseIt_0=1\nEibUnitName_0=A\nTimer_0=1\nValue_0=1\n"
                     "UseIt_1=1\nEibUnitName_1=B\nTimer_1=0.5\nValue_1=20\n"
                     "UseIt_2=1\nEibUnitName_2=C\nTimer_2=-5\nValue_2=10\n");
  m_player->Play(0, 0);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].sub, 3);  // a negative time is due at once
  EXPECT_EQ(sent[1].sub, 2);
  EXPECT_GE(sent[1].at, 500u);
  EXPECT_LT(sent[1].at, 520u);
  EXPECT_EQ(sent[2].sub, 1);
  EXPECT_GE(sent[2].at, 1000u);
}

TEST_F(ScenePlayerTest, DelaysAndTimesAreClamped) {
  // Seconds to milliseconds; a negative or NaN value gives 0, a delay is capped at 60000 (a
  // minute) and a timer at 86400000 (a day).
  EXPECT_EQ(CScenePlayer::Delay_Ms(0.1), 100u);
  EXPECT_EQ(CScenePlayer::Delay_Ms(-3), 0u);
  EXPECT_EQ(CScenePlayer::Delay_Ms(std::nan("")), 0u);
  EXPECT_EQ(CScenePlayer::Delay_Ms(1e300), 60000u);
  EXPECT_EQ(CScenePlayer::Timer_Ms(1e300), 86400000u);
  EXPECT_EQ(CScenePlayer::Timer_Ms(-1), 0u);
}

TEST_F(ScenePlayerTest, ASecondCallOfAPlayingSceneIsRefused) {
  m_dir.write_config(kSceneFileName, "[Scene_2]\nUseIt_0=1\nEibUnitName_0=A\nTimer_0=5\nValue_0=1\n");
  // With the clock held, the scene's first sleep blocks, so scene 2 is still playing when the
  // second call comes.
  m_clock->Hold(true);
  m_player->On_Telegram(scene_write(3), kSceneAddr);
  EXPECT_TRUE(m_player->Is_Playing(2));
  m_player->On_Telegram(scene_write(3), kSceneAddr);
  // The log text is matched as the player writes it, spelling included.
  EXPECT_EQ(log_count("SCENE: 3 allready running"), 1);
  m_clock->Hold(false);
  EXPECT_TRUE(m_player->Wait_Idle(10000));
  EXPECT_FALSE(m_player->Is_Playing(2));
  EXPECT_EQ(Sent().size(), 1u);
}

// A stop drops the entries not yet sent, even when a new command follows
// before the scene thread looks again.
TEST_F(ScenePlayerTest, StopEndsPlayingScenesEvenWithACommandRightBehind) {
  m_dir.write_config(kSceneFileName,
                     "[Scene_2]\nDelay=0.5\n"
                     "UseIt_0=1\nEibUnitName_0=A\nValue_0=1\n"
                     "UseIt_1=1\nEibUnitName_1=B\nValue_1=2\n"
                     "UseIt_2=1\nEibUnitName_2=C\nValue_2=3\n");
  // Each round stops scene 2 from inside its first send; with command_behind, command 10 (empty
  // scene 9) follows the stop at once, and the stop must still drop B and C.
  for (bool command_behind : {false, true}) {
    SCOPED_TRACE(command_behind);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sent.clear();
    }
    bool stopped = false;
    m_on_send = [&] {
      // Stops only once per round, so any later send in the round cannot call the stop again.
      if (stopped) return;
      stopped = true;
      m_player->On_Telegram(scene_write(255), kSceneAddr);
      if (command_behind) m_player->On_Telegram(scene_write(10), kSceneAddr);  // scene 10: empty
    };
    m_player->On_Telegram(scene_write(3), kSceneAddr);
    ASSERT_TRUE(m_player->Wait_Idle(10000));
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(m_player->Last_Command(), command_behind ? 10 : 255);
  }
  // A scene called after the stop plays.
  m_on_send = nullptr;
  m_player->On_Telegram(scene_write(3), kSceneAddr);
  ASSERT_TRUE(m_player->Wait_Idle(10000));
  // The second round left one send, and a full play of scene 2 adds three: 1 + 3 = 4.
  EXPECT_EQ(Sent().size(), 4u);
}

// On the real clock a scene sleeps until its next entry is due, and a stop
// ends that sleep at once.
TEST_F(ScenePlayerTest, AStopEndsTheWaitForALaterEntryAtOnce) {
  // A Timer of 86400 s is one day, the cap, so on the real clock the scene thread sleeps far past
  // Wait_Idle's 10 s unless the stop wakes it.
  m_dir.write_config(kSceneFileName, "[Scene_2]\nDelay=0\nUseIt_0=1\nEibUnitName_0=A\nTimer_0=86400\nValue_0=1\n");
  RecordingHost real_time;
  real_time.system_clock = true;
  std::atomic<pid_t> scene_thread{0};
  CSceneIo io;
  io.read = [&](int index, Scene& s) {
    Read_Scenes(m_path.c_str(), m_units, index, &s, 1);
    // Recorded from inside read, so it names the thread that plays the scene, which the wait below
    // watches until it blocks in its sleep.
    scene_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  };
  auto player = std::make_shared<CScenePlayer>(real_time, io);
  player->On_Telegram(scene_write(3), kSceneAddr);
  ASSERT_TRUE(WaitFor([&] { return scene_thread.load() != 0 && ThreadIsBlocked(scene_thread.load()); }));
  player->On_Telegram(scene_write(255), kSceneAddr);
  EXPECT_TRUE(player->Wait_Idle(10000));
  EXPECT_FALSE(player->Is_Playing(2));
  EXPECT_EQ(real_time.RoutedCount(), 0u);
}

TEST_F(ScenePlayerTest, StoreTakesTheCurrentUnitValues) {
  m_dir.write_config(kSceneFileName,
                     "[Scene_2]\nName=Abend\nDelay=0.3\n"
                     "UseIt_0=1\nEibUnitName_0=B\nTimer_0=2\nValue_0=0\n"
                     "UseIt_1=1\nEibUnitName_1=Unknown\nValue_1=7\n"
                     "UseIt_2=1\nEibUnitName_2=C\nValue_2=0\n");
  // 131 with EIS 10 stores scene index 2, the one command 3 plays; the file is read right after
  // the call, with no wait.
  m_player->On_Telegram(scene_write(131, 10), kSceneAddr);
  EXPECT_EQ(m_player->Last_Command(), 131);
  CMyIniFileMem ini;
  ASSERT_EQ(ini.Load("", m_path.c_str()), 1);
  // B's current 21.5 replaces the stored 0; Unknown has no unit, so its 7 stays, and Timer, Delay
  // and Name are kept.
  EXPECT_DOUBLE_EQ(ini.GetDouble("Scene_2", "Value_0", -1), 21.5);
  EXPECT_DOUBLE_EQ(ini.GetDouble("Scene_2", "Value_1", -1), 7);
  EXPECT_NEAR(ini.GetDouble("Scene_2", "Value_2", -1), 50, 0.5);  // percent as 0..255
  EXPECT_DOUBLE_EQ(ini.GetDouble("Scene_2", "Timer_0", -1), 2);
  EXPECT_DOUBLE_EQ(ini.GetDouble("Scene_2", "Delay", -1), 0.3);
  EXPECT_STREQ(ini.GetString("Scene_2", "Name", ""), "Abend");
  EXPECT_EQ(Sent().size(), 0u);
}

}  // namespace
