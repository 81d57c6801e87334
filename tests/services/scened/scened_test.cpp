// The scene daemon on the real settings object: a routed write to the
// scene address plays the scene of the configuration directory into the
// routing, and a store rewrites the scene file.
#include "services/scened/scened.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/inifile.h"
#include "settings/scene_timer_files.h"
#include "tests/settings/settings_fixture.h"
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

}  // namespace
