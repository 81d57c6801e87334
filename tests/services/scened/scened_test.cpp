// The scene daemon on the real settings object: a routed write to the
// scene address plays the scene of the configuration directory into the
// routing, a store rewrites the scene file, and a scene that plays when the
// daemon closes goes on, or at the program's stop ends and is said.
#include "services/scened/scened.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/inifile.h"
#include "settings/scene_timer_files.h"
#include "tests/services/scened/fake_clock.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

TelegramRecord scene_command(int value) {
  TelegramRecord t;
  const uint8_t scene[3] = {100, 0, 200};
  const uint8_t src[3] = {1, 1, 1};
  Netvar_From_Value(t, CMD_WRITE, scene, src, value, 14);
  return t;
}

TEST(SceneDaemon, PlaysAndStoresThroughTheSettings) {
  RecordingHost host;
  SettingsDir dir;
  dir.write_config("quorvan_eib_units.ini", "[Light]\nEis_Typ=1\nAddr_Write=1:0:1\n"
                                            "[Dimmer]\nEis_Typ=5\nAddr_Write=1:0:2\n");
  dir.write_config("quorvan_debit_values.ini", "[Value]\nDimmer=19.5\n");
  dir.write_config(kSceneFileName, "[Scene_2]\nDelay=0\nUseIt_0=1\nEibUnitName_0=Light\nValue_0=1\n"
                                   "UseIt_1=1\nEibUnitName_1=Dimmer\nValue_1=21\n");
  dir.write_config("quorvan_eibd.ini", "[EIBAddr]\nAddr_Scene_0=100\nAddr_Scene_1=0\nAddr_Scene_2=200\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Eib_Units();
  host.settings.Read_Eibd();

  ASSERT_EQ(host.settings.m_eibd_config.Get()->Addr_Scene[2], 200);
  host.system_clock = true;  // the scene thread plays in real time
  CQuorvan_SCENED scened(host);
  ASSERT_EQ(scened.start(), 1);
  // Telegrams are queued only once the worker runs.
  ASSERT_TRUE(WaitFor([&] { return scened.m_thread_running.load() != 0; }));
  scened.OnNetvar(scene_command(3));
  EXPECT_TRUE(WaitFor([&] { return host.RoutedCount() == 2; }));

  scened.OnNetvar(scene_command(131));
  EXPECT_TRUE(WaitFor([&] {
    CMyIniFileMem ini;
    ini.Load("", dir.config(kSceneFileName).c_str());
    return ini.GetDouble("Scene_2", "Value_1", 0) == 19.5;
  }));
  scened.close();
}

// Scenes 3 and 4 play, with long waits between their entries, when the
// daemon closes: a re-initialisation and the daemon's own restart let them
// play on to their end; the program's stop ends them where they are, has
// their threads ended before its close returns, says what they had not
// sent, and fails.
TEST(SceneDaemon, PlayingScenesGoOnThroughARestartAndAreSaidAtTheStop) {
  struct Case {
    const char* what;
    CloseKind kind;
    int result;
    std::size_t routed;  // at the end
  };
  const Case cases[] = {
      {"a re-initialisation", CloseKind::kReinit, 1, 5},
      {"the daemon's restart", CloseKind::kRestart, 1, 5},
      {"the program's stop", CloseKind::kStop, 1, 1},
  };
  const std::string lost = "SCENED::close - 2 scenes stopped before their end: 4 telegrams not sent, lost\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool stop = c.kind == CloseKind::kStop;
    SettingsDir dir;
    dir.write_config("quorvan_eib_units.ini", "[Light]\nEis_Typ=1\nAddr_Write=1:0:1\n");
    dir.write_config(kSceneFileName,
                     "[Scene_2]\nDelay=0\nUseIt_0=1\nEibUnitName_0=Light\nTimer_0=0\nValue_0=1\n"
                     "UseIt_1=1\nEibUnitName_1=Light\nTimer_1=600\nValue_1=0\n"
                     "UseIt_2=1\nEibUnitName_2=Light\nTimer_2=1200\nValue_2=1\n"
                     "[Scene_3]\nDelay=0\nUseIt_0=1\nEibUnitName_0=Light\nTimer_0=900\nValue_0=0\n"
                     "UseIt_1=1\nEibUnitName_1=Light\nTimer_1=1800\nValue_1=1\n");
    // The stop's scenes wait in real time, which the stop must cut short;
    // the others on a clock the test lets run once the daemon is open again.
    FakeClock held;
    held.Hold(true);
    struct Host : RecordingHost {
      const CClock* scene_clock = nullptr;
      const CClock& Clock() const override { return *scene_clock; }
    } host;
    host.scene_clock = stop ? &System_Clock() : &held;
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Eibd();  // the scene address: 100/0/200
    LogCapture log;
    CQuorvan_SCENED scened(host);
    ASSERT_EQ(scened.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return scened.m_thread_running.load() != 0; }));
    scened.OnNetvar(scene_command(3));
    scened.OnNetvar(scene_command(4));
    ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1 && log.Count("SCENED::load: ") == 2; }));

    scened.Tell_Close(c.kind);
    EXPECT_EQ(scened.close(), c.result);
    if (stop) {
      EXPECT_EQ(log.Count(lost), 1);
      // Their threads have ended: nothing more is routed for them.
      EXPECT_EQ(log.Count(" finished"), 2);
      EXPECT_EQ(host.RoutedCount(), c.routed);
      continue;
    }
    ASSERT_EQ(scened.start(), 1);
    held.Hold(false);
    EXPECT_TRUE(WaitFor([&] { return log.Count(" finished") == 2; }));
    EXPECT_EQ(host.RoutedCount(), c.routed);
    EXPECT_EQ(log.Count("SCENED::close - "), 0);
    scened.close();
  }
}

}  // namespace
