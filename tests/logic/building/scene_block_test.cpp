// Scene block: store and recall through its scene file, in the real logic
// daemon on a temporary configuration directory; names that are no plain
// file name or INI key are refused.
#include "logic/building/scene_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "tests/logic/support/daemon_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

const Ga kScene{1, 3, 0}, kSceneEnable{1, 3, 1}, kLightA{1, 3, 10}, kLightB{1, 3, 11};

const char kUnits[] =
    "[scene]\nEis_Typ=14\nAddr_Write=1:3:0\n\n"
    "[enable]\nEis_Typ=1\nAddr_Write=1:3:1\n\n"
    "[light_a]\nEis_Typ=9\nAddr_Write=1:3:10\n\n"
    "[light_b]\nEis_Typ=9\nAddr_Write=1:3:11\n\n";

// One scene block; out2 has no unit, out3 a unit name that is no INI key.
std::string Logic(const std::string& name) {
  return "[Control_0]\nUseIt=1\nTyp=79\nRereadOutputs=1\nName=" + name +
         "\nEibUnitIn_0=scene\nEibUnitIn_1=enable\nEibUnitOut_0=light_a\nEibUnitOut_1=light_b\n"
         "EibUnitOut_3=bad=key\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SceneBlock : public testing::Test {
 protected:
  void SetUp() override { d.WriteUnits(kUnits); }
  void StartWith(const std::string& name) {
    d.WriteLogic(Logic(name));
    ASSERT_EQ(d.Start(), 1);
  }
  // The outputs as the bus sets them (RereadOutputs).
  void Lights(double a, double b) {
    d.Write(kLightA, a, EIS_9);
    d.Write(kLightB, b, EIS_9);
  }
  void Scene(double n, uint8_t cmd = CMD_WRITE) { d.Write(kScene, n, EIS_14, cmd); }

  LogLines log;
  DaemonHarness d;
};

TEST_F(SceneBlock, StoresAndRecallsThroughItsFile) {
  StartWith("scenes_kitchen");
  d.Write(kSceneEnable, 1, EIS_1);
  Lights(21.5, 3);
  Scene(130);  // store scene 2
  const std::string file = ReadFile(d.ConfigPath("scenes_kitchen"));
  EXPECT_EQ(file, "[Szene_2]\nlight_a=21.500000\nlight_b=3.000000\n\n");
  EXPECT_TRUE(d.Sent(kLightA).empty());  // storing sends nothing

  // A recall sends every output, also an unchanged one; it survives a restart.
  d.Close();
  ASSERT_EQ(d.Start(), 1);
  d.Write(kSceneEnable, 1, EIS_1);
  Lights(5, 3);
  d.ClearSent();
  Scene(2);
  EXPECT_EQ(d.Sent(kLightA), std::vector<double>{21.5});
  EXPECT_EQ(d.Sent(kLightB), std::vector<double>{3});

  // A scene never stored recalls zeros; the file stays as it was.
  Scene(7);
  EXPECT_EQ(d.Sent(kLightA).back(), 0);
  EXPECT_EQ(ReadFile(d.ConfigPath("scenes_kitchen")), file);

  // No recall while in1 is 0, nor on a read request.
  d.Write(kSceneEnable, 0, EIS_1);
  d.ClearSent();
  Scene(2);
  d.Write(kSceneEnable, 1, EIS_1);
  Scene(2, CMD_READ);
  EXPECT_TRUE(d.Sent(kLightA).empty());
  if (!qvtest::kRelease5308) {
    Scene(2, CMD_RESPONSE);  // 5.308 takes every command but a read
    EXPECT_TRUE(d.Sent(kLightA).empty());
  }
}

TEST_F(SceneBlock, UnsafeNamesAndKeysAreRefused) {
  StartWith("../escape");
  EXPECT_TRUE(log.Contains("block 0: name not usable as a file name, ignored"));
  EXPECT_TRUE(log.Contains("block 0: unit name of output 3 not usable as a scene key, output left out"));
  Lights(1, 2);
  Scene(128);
  EXPECT_TRUE(log.Contains("SZENE::Store - block 0: no usable block name, no scene file"));
  const std::filesystem::path config = d.ConfigPath("");
  EXPECT_FALSE(std::filesystem::exists(config.parent_path().parent_path() / "escape"));

  // A block update may not point the file elsewhere either; the old name
  // stays, and the key that is no INI key is still left out.
  d.Close();
  d.WriteLogic(Logic("scenes_hall"));
  ASSERT_EQ(d.Start(), 1);
  LogicBlockRecord update = d.Block(0);
  std::snprintf(update.Name, sizeof update.Name, "%s", "../../etc/x");
  d.Message(netmsg::Logic_Gui_Block_Update, BlockUpdateBytes(update));
  EXPECT_TRUE(log.Contains("block 0: name not usable as a file name, old name kept"));
  EXPECT_STREQ(d.Block(0).Name, "scenes_hall");
  Lights(1, 2);
  Scene(128);
  EXPECT_EQ(ReadFile(d.ConfigPath("scenes_hall")), "[Szene_0]\nlight_a=1.000000\nlight_b=2.000000\n\n");
}

TEST_F(SceneBlock, AFileThatCannotBeReadIsNotOverwritten) {
  StartWith("scenes_kept");
  // A directory where the file should be cannot be read as a file.
  std::filesystem::create_directory(d.ConfigPath("scenes_kept"));
  Lights(1, 2);
  Scene(129);
  EXPECT_TRUE(log.Contains("cannot be read, scene 1 not stored"));
  EXPECT_TRUE(std::filesystem::is_directory(d.ConfigPath("scenes_kept")));
}

}  // namespace
