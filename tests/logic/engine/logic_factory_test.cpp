// The type table, the factory and loading the block list from the logic file.
#include "logic/engine/logic_factory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "foundation/inifile.h"
#include "logic/engine/logic_block_list.h"
#include "settings/settings.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace logic_test;

namespace {

// The program's classes give the logic file's type table, each class
// registered with all its numbers.
TEST(LogicFactory, TypeTable) {
  CLogicBlockFactory factory;
  Register_Test_Blocks(factory);
  std::size_t count = 0;
  std::set<std::string> classes;
  for (int typ = 0; typ <= kLogicTypMax; ++typ) {
    if (factory.ClassName(typ) == nullptr) continue;
    ++count;
    classes.insert(factory.ClassName(typ));
    EXPECT_TRUE(factory.Has(typ)) << typ;
  }
  ASSERT_EQ(count, 100u);
  EXPECT_EQ(classes.size(), 94u);
  for (int skipped : {-1, 28, 60, 75, 76, 77, 86, 87, 88, 95, 109, 1000}) {
    EXPECT_EQ(factory.ClassName(skipped), nullptr) << skipped;
  }
  for (int typ : {0, 3, 24}) EXPECT_STREQ(factory.ClassName(typ), "CLogic_GUI_Control_AND");
  for (int typ : {4, 57, 58}) EXPECT_STREQ(factory.ClassName(typ), "CLogic_GUI_Control_ASSIGN_1N");
  EXPECT_STREQ(factory.ClassName(108), "CLogic_GUI_Control_TOR_TRENNW");
}

TEST(LogicFactory, CreatesOnlyRegisteredClasses) {
  CLogicBlockFactory factory;
  EXPECT_EQ(factory.Create(0), nullptr);  // no class registered for it
  EXPECT_EQ(factory.Create(60), nullptr);
  struct Gate : CLogic_GUI_Control {
    void OnCreate() override {}
    void OnPostCreate() override {}
  };
  EXPECT_TRUE(factory.Register("CLogic_GUI_Control_AND", LogicBlock_Create<Gate>, {0, 3, 24}));
  for (int typ : {0, 3, 24}) EXPECT_NE(factory.Create(typ), nullptr) << typ;
  EXPECT_EQ(factory.Create(1), nullptr);
  EXPECT_EQ(factory.Create(-5), nullptr);
  EXPECT_EQ(factory.Create(kLogicTypMax + 1), nullptr);

  // Refused whole: a number of another class, out of range, or none at all.
  LogCapture log;
  EXPECT_FALSE(factory.Register("CLogic_GUI_Control_OR", LogicBlock_Create<Gate>, {1, 3}));
  EXPECT_TRUE(log.Contains("CLogic_GUI_Control_OR: block type 3 belongs to CLogic_GUI_Control_AND"));
  EXPECT_FALSE(factory.Register("CLogic_GUI_Control_OR", LogicBlock_Create<Gate>, {1, kLogicTypMax + 1}));
  EXPECT_FALSE(factory.Register("CLogic_GUI_Control_OR", LogicBlock_Create<Gate>, {-1}));
  EXPECT_FALSE(factory.Register("CLogic_GUI_Control_OR", LogicBlock_Create<Gate>, {}));
  EXPECT_FALSE(factory.Register(nullptr, LogicBlock_Create<Gate>, {1}));
  EXPECT_EQ(factory.ClassName(1), nullptr);

  // Registered again without a creator: known, but not in the program.
  EXPECT_TRUE(factory.Register("CLogic_GUI_Control_AND", nullptr, {0, 3, 24}));
  EXPECT_EQ(factory.Create(0), nullptr);
  EXPECT_TRUE(log.Contains("block type 0 (CLogic_GUI_Control_AND) not available"));
}

class LogicLoad : public testing::Test {
 protected:
  void Load(const std::string& text, const CLogicBlockFactory* factory = nullptr) {
    CIniReader file(CIniReader::InMemory{}, text.data(), text.size());
    h.List().Load(file, settings, factory != nullptr ? *factory : h.Factory());
  }
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (std::size_t i = 0; i < h.List().Size(); ++i) ids.push_back(h.List().At(i)->Id());
    return ids;
  }
  CSettings settings;
  BlockHarness h;
};

TEST_F(LogicLoad, SectionNumbersBecomeIdsAndAGapEndsTheList) {
  // Every class of the program but CMP_1 (type 2).
  CLogicBlockFactory factory;
  Register_Test_Blocks(factory);
  factory.Register("CLogic_GUI_Control_CMP_1", nullptr, {2});
  Load(
      "[Global]\nLogic_Realtime=1\nVerzAktiv=5000\n"
      "[Control_0]\nUseIt=1\nTyp=0\n"
      "[Control_1]\nUseIt=1\nTyp=60\n"     // no class: skipped, its number is used up
      "[Control_2]\nUseIt=1\nTyp=2\n"      // a class this program does not hold
      "[Control_3]\nUseIt=1\nTyp=94\n"
      "[Control_4]\nUseIt=1\nTyp=-3\n"
      "[Control_5]\nUseIt=1\nTyp=24\n"
      "[Control_7]\nUseIt=1\nTyp=1\n",     // after the gap: never read
      &factory);
  EXPECT_EQ(Ids(), (std::vector<int>{0, 3, 5}));
  EXPECT_TRUE(h.List().Loaded());
  EXPECT_EQ(h.List().Logic_Realtime, 1);
  EXPECT_EQ(h.List().VerzAktiv, 5000);
  EXPECT_EQ(h.List().At(2)->Typ(), 24);
  EXPECT_EQ(h.List().FindById(3), h.List().At(1));
  EXPECT_EQ(h.List().FindById(1), nullptr);

  // A file without [Global] keeps the start delay and resets the mode.
  Load("[Control_0]\nUseIt=1\nTyp=1\n");
  EXPECT_EQ(Ids(), std::vector<int>{0});
  EXPECT_EQ(h.List().Logic_Realtime, 0);
  EXPECT_EQ(h.List().VerzAktiv, 5000);

  Load("");
  EXPECT_EQ(h.List().Size(), 0u);
}

TEST_F(LogicLoad, UnitsAreResolvedFromTheUnitTable) {
  std::vector<EibUnit> units;
  units.push_back(MakeUnit("lamp", {1, 2, 3}, 1));
  units.push_back(MakeUnit("lamp", {4, 5, 6}, 1));  // the first of a name counts
  settings.m_eib_units.Replace(std::move(units));
  Load("[Control_0]\nUseIt=1\nTyp=0\nEibUnitIn_0=lamp\nEibUnitIn_1=#1\nEibUnitIn_2=unknown\nEibUnitOut_0=lamp\n");
  ASSERT_EQ(h.List().Size(), 1u);
  const LogicBlockRecord& r = h.List().At(0)->Record();
  EXPECT_EQ(r.EibUnitIn[0].Addr_Write[0], 1);
  EXPECT_EQ(r.EibUnitIn[0].Eis_Typ, 1);
  EXPECT_EQ(r.ValueInValid[0], 0);  // a bus address waits for its value
  EXPECT_DOUBLE_EQ(r.ValueIn[1], 1.0);
  EXPECT_EQ(r.ValueInValid[2], 1);  // not in the table: linked by name only
  EXPECT_EQ(r.EibUnitOut[0].Addr_Write[2], 3);
}

TEST_F(LogicLoad, ReadsTheLogicFileWithoutRewritingIt) {
  TempDir dir("qv_logic_test_");
  const std::string base = dir.path();
  const std::string path = base + "cfg/quorvan_logic_gui.ini";
  ASSERT_EQ(mkdir((base + "cfg").c_str(), 0755), 0);
  const std::string content = "[Control_0]\nUseIt=1\nTyp=94\n\n";
  std::ofstream(path) << content;
  settings.m_main_config.Edit(
      [&](MainConfig& m) { std::snprintf(m.m_base_dir, sizeof m.m_base_dir, "%s", base.c_str()); });
  settings.m_main_config.Edit([&](MainConfig& m) { std::snprintf(m.m_path_config, sizeof m.m_path_config, "cfg/"); });

  h.List().Load(settings, h.Factory());
  EXPECT_EQ(Ids(), std::vector<int>{0});
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  std::remove(path.c_str());
  rmdir((base + "cfg").c_str());
  h.List().Load(settings, h.Factory());  // a missing file: an empty list
  EXPECT_EQ(h.List().Size(), 0u);
}

// The file is read section by section, yet the list is what the section
// numbers say wherever the sections stand.
TEST_F(LogicLoad, SectionsOutOfOrderAndGlobalAfterTheBlocks) {
  Load(
      "[Control_2]\nUseIt=1\nTyp=24\n"
      "[Control_0]\nUseIt=1\nTyp=0\n"
      "[Control_0]\nUseIt=1\nTyp=94\n"  // a second section of a name: never read
      "[Control_5]\nUseIt=1\nTyp=0\n"   // after the end below: never read
      "[Control_01]\nUseIt=1\nTyp=1\n"  // no section number the list asks for
      "[Control_1]\nUseIt=1\nTyp=3\n"
      "[Control_3]\nTyp=0\n"  // no UseIt: the list ends here
      "[Control_4]\nUseIt=1\nTyp=0\n"
      "[Global]\nLogic_Realtime=2\nVerzAktiv=700\n"
      "[Global]\nLogic_Realtime=1\n");
  EXPECT_EQ(Ids(), (std::vector<int>{0, 1, 2}));
  std::vector<int> types;
  for (std::size_t i = 0; i < h.List().Size(); ++i) types.push_back(h.List().At(i)->Typ());
  EXPECT_EQ(types, (std::vector<int>{0, 3, 24}));
  EXPECT_EQ(h.List().Logic_Realtime, 2);
  EXPECT_EQ(h.List().VerzAktiv, 700);
}

}  // namespace
