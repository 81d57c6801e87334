// Values the counter, the remaining-time block and the meters keep in the
// counter file survive a restart of the logic daemon, one fixture graph of
// all of them; a block locked by a constant leaves its stored value alone.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "logic/blocks/counter_file.h"
#include "tests/logic/support/daemon_harness.h"

using namespace logic_test;

namespace {

const Ga kPulse{1, 0, 1}, kPump{1, 0, 2}, kMeter{1, 0, 3}, kFilterStart{1, 0, 4}, kTemp{1, 0, 5};

const char kPersistentUnits[] =
    "[pulse]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
    "[pump]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
    "[meter]\nEis_Typ=9\nAddr_Write=1:0:3\n\n"
    "[filter_start]\nEis_Typ=1\nAddr_Write=1:0:4\n\n"
    "[temp]\nEis_Typ=9\nAddr_Write=1:0:5\n\n";

std::string Fixture() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/logic/blocks/fixtures/persistent_logic.ini");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PersistentBlocks, StoredValuesSurviveARestartOfTheLogic) {
  DaemonHarness d;
  d.WriteUnits(kPersistentUnits);
  const std::string logic = Fixture();
  ASSERT_NE(logic.find("[Control_8]"), std::string::npos);
  d.WriteLogic(logic);
  std::ofstream(d.ConfigPath(kLogicCounterFileName)) << "[Actual]\nfilter_locked=5000\n";
  ASSERT_EQ(d.Start(), 1);
  d.Run(11 * 1000);  // past the period meter's start delay

  for (double v : {1, 0, 1, 0, 1}) d.Write(kPulse, v, EIS_1);
  d.Write(kPump, 1, EIS_1);
  d.Run(100 * 1000);
  d.Write(kPump, 0, EIS_1);
  d.Write(kMeter, 1500, EIS_9);
  d.Write(kFilterStart, 1, EIS_1);
  d.Write(kTemp, 21, EIS_9);
  d.Run(10 * 1000);

  const double pulses = d.Block(0).ValueOut[1];
  const double pump = d.Block(1).ValueOut[1];
  const double filter = d.Block(3).ValueOut[1];
  const double average = d.Block(5).ValueOut[0];
  const double water = d.Block(2).ValueOut[0];
  const double year = d.Block(6).ValueOut[4];
  const double energy = d.Block(7).ValueOut[1];
  const double maximum = d.Block(8).ValueOut[0];
  EXPECT_EQ(pulses, 3);
  EXPECT_EQ(water, 1500);  // the whole reading until the first day ends
  EXPECT_EQ(pump, 100);
  EXPECT_EQ(filter, 30 * 86400 - 10);
  EXPECT_GT(average, 0);
  EXPECT_GT(energy, 0);
  EXPECT_EQ(maximum, 21);
  EXPECT_STREQ(d.Block(8).Name, "page_3_id_8");

  ASSERT_EQ(d.Start(), 1);  // the old blocks write, the new ones read
  EXPECT_EQ(d.Block(0).ValueOut[1], pulses);
  EXPECT_EQ(d.Block(1).ValueOut[1], pump);
  EXPECT_EQ(d.Block(2).ValueOut[0], water);
  EXPECT_EQ(d.Block(3).ValueOut[1], filter);
  EXPECT_EQ(d.Block(5).ValueOut[0], counter_file_round(average));
  EXPECT_EQ(d.Block(6).ValueOut[4], year);
  EXPECT_EQ(d.Block(7).ValueOut[1], counter_file_round(energy));
  d.Run(11 * 1000);
  EXPECT_EQ(d.Block(3).ValueOut[1], filter);  // in0 is not known yet: the time stands

  CMyIniFileMem ini(d.ConfigPath("").c_str(), "", kLogicCounterFileName);
  EXPECT_EQ(ini.GetDouble("Actual", "filter_locked", -1), 5000);
  EXPECT_GT(ini.GetDouble("Param_1", "water_day", -1), 0);  // the seconds of the day so far
  EXPECT_EQ(ini.GetDouble("Actual_0", "page_3_id_8", -1), 21);
}

}  // namespace
