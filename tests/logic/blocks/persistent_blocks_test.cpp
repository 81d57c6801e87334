// Values the counter, the remaining-time block and the meters keep in the
// counter file survive a restart of the logic daemon, one fixture graph of
// all of them; a block locked by a constant leaves its stored value alone.
// The values the units hold when the logic starts, and the publication of
// every unit after it, change nothing that a block counts or keeps. Closing
// the logic (which the server's stop does) writes what the blocks keep, and
// a save on a full disk keeps the values for the next save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "logic/blocks/counter_file.h"
#include "tests/logic/support/daemon_harness.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"

using namespace logic_test;

namespace {

const Ga kPulse{1, 0, 1}, kPump{1, 0, 2}, kMeter{1, 0, 3}, kFilterStart{1, 0, 4}, kTemp{1, 0, 5};

const char kPersistentUnits[] =
    "[pulse]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
    "[pump]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
    "[meter]\nEis_Typ=9\nAddr_Write=1:0:3\n\n"
    "[filter_start]\nEis_Typ=1\nAddr_Write=1:0:4\n\n"
    "[temp]\nEis_Typ=9\nAddr_Write=1:0:5\n\n";

std::string Fixture(const char* name = "persistent_logic.ini") {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/logic/blocks/fixtures/" + name);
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

// A crash closes nothing: what the file holds a minute after the blocks
// counted is what a restart would find. The counts are there, and what
// runs on by the second is at most a minute behind.
TEST(PersistentBlocks, WhatTheBlocksKeepReachesTheFileWithinAMinute) {
  DaemonHarness d;
  d.WriteUnits(kPersistentUnits);
  d.WriteLogic(Fixture());
  ASSERT_EQ(d.Start(), 1);
  d.Run(11 * 1000);
  for (double v : {1, 0, 1, 0, 1}) d.Write(kPulse, v, EIS_1);
  d.Write(kFilterStart, 1, EIS_1);
  d.Write(kTemp, 21, EIS_9);
  d.Run(150 * 1000);

  CMyIniFileMem ini(d.ConfigPath("").c_str(), "", kLogicCounterFileName);
  EXPECT_EQ(ini.GetDouble("Actual", "pulses", -1), 3);
  const double filter = d.Block(3).ValueOut[1];
  EXPECT_GE(ini.GetDouble("Actual", "filter", -1), filter);
  EXPECT_LE(ini.GetDouble("Actual", "filter", -1), filter + 60);
  EXPECT_LT(ini.GetDouble("Actual", "filter", -1), 30 * 86400);  // written since the start, not only then
  EXPECT_EQ(ini.GetDouble("Actual", "avg", -1), d.Block(5).ValueOut[0]);
  const double heat = d.Block(7).ValueOut[1];
  EXPECT_GT(ini.GetDouble("Actual", "heat", -1), 0);
  EXPECT_LE(ini.GetDouble("Actual", "heat", -1), heat);
}

const char kPulseUnit[] = "[pulse]\nEis_Typ=1\nAddr_Write=1:0:1\n\n[temp]\nEis_Typ=9\nAddr_Write=1:0:5\n\n";
const char kPulseCounter[] = "[Control_0]\nUseIt=1\nTyp=10\nName=pulses\nTypLogic=0\nEibUnitIn_0=pulse\n\n";

void Pulses(DaemonHarness& d, int n) {
  for (int i = 0; i < n; ++i) {
    d.Write(kPulse, 1, EIS_1);
    d.Write(kPulse, 0, EIS_1);
  }
}

// The server's stop closes the logic, and nothing after it: that close
// writes the counts since the last write, and the summer/winter ring.
TEST(PersistentBlocks, ClosingTheLogicWritesWhatTheBlocksKeep) {
  DaemonHarness d;
  d.WriteUnits(kPulseUnit);
  d.WriteLogic(std::string(kPulseCounter) +
               "[Control_1]\nUseIt=1\nTyp=45\nName=outdoor\nEibUnitIn_0=temp\nEibUnitIn_1=#1\nEibUnitIn_2=#15\n");
  std::ofstream(d.ConfigPath("quorvan_logic_so_wint.ini")) << "[outdoor]\nA_Durchschnitt_Gesamt_Anzahl=2\nValue_0=7\n";
  ASSERT_EQ(d.Start(), 1);
  Pulses(d, 23);
  d.Close();

  CMyIniFileMem counter(d.ConfigPath("").c_str(), "", kLogicCounterFileName);
  EXPECT_EQ(counter.GetDouble("Actual", "pulses", -1), 23);
  CMyIniFileMem ring(d.ConfigPath("").c_str(), "", "quorvan_logic_so_wint.ini");
  EXPECT_STREQ(ring.GetString("outdoor", "Value_0", ""), "7.000000");  // written in the block's own notation
  EXPECT_STREQ(ring.GetString("outdoor", "A_Durchschnitt_Gesamt_Anzahl", ""), "2.000000");
}

// Every file of the configuration directory but the configuration's own,
// by name.
std::map<std::string, std::string> StateFiles(DaemonHarness& d) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(d.ConfigPath(""))) {
    const std::string name = entry.path().filename().string();
    if (name == "quorvan_eib_units.ini" || name == kLogicFileName) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out[name] = text.str();
  }
  return out;
}

// Every block that counts, or keeps files, and acts on edges or on every
// telegram of its inputs (fixtures/start_values_logic.ini; the intervals
// and periods are constants, and no two blocks act on one file, so no
// effect hides another). With every input unit at 1 the logic restarts
// twice, each start followed by the server's publication of every unit:
// no count moves, no interval restarts or expires, no log is deleted or
// rotated, no scene is stored (a publication is no scene command at 5.403
// anyway).
TEST(PersistentBlocks, StartValuesAndTheirPublicationAreNoEvents) {
  DaemonHarness d;
  d.WriteUnits(
      "[u0]\nEis_Typ=1\nAddr_Write=1:0:0\n\n[u1]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
      "[u2]\nEis_Typ=1\nAddr_Write=1:0:2\n\n[u3]\nEis_Typ=1\nAddr_Write=1:0:3\n\n"
      "[u4]\nEis_Typ=1\nAddr_Write=1:0:4\n\n[u5]\nEis_Typ=1\nAddr_Write=1:0:5\n\n"
      "[u6]\nEis_Typ=1\nAddr_Write=1:0:6\n\n[u7]\nEis_Typ=1\nAddr_Write=1:0:7\n\n"
      "[scene]\nEis_Typ=14\nAddr_Write=1:0:8\n\n[lamp]\nEis_Typ=5\nAddr_Write=1:0:9\n\n");
  d.WriteLogic(Fixture("start_values_logic.ini"));
  std::ofstream(d.ConfigPath(kLogicCounterFileName)) << "[Actual]\nheat=10\n\n[meter]\nTag_Aktuell=3\n";

  // A history with every unit at 0: pulses, a sum, a started interval, log
  // lines and a stored scene.
  ASSERT_EQ(d.Start(), 1);
  d.Run(6000);  // past the loggers' hold
  const Ga u0{1, 0, 0}, u2{1, 0, 2};
  d.Write(u2, 1, EIS_1);
  for (double v : {1, 0, 1, 0}) d.Write(u0, v, EIS_1);
  d.Write(u2, 0, EIS_1);
  d.Write({1, 0, 9}, 42, EIS_5);    // the lamp, read back into the scene's output
  d.Write({1, 0, 8}, 129, EIS_14);  // store scene 1
  d.Close();
  const std::map<std::string, std::string> kept = StateFiles(d);
  ASSERT_EQ(kept.count("log.csv"), 1u);
  ASSERT_EQ(kept.count("scenes.ini"), 1u);
  ASSERT_NE(kept.at(kLogicCounterFileName).find("pulses=2.000000"), std::string::npos);

  for (const char* unit : {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "lamp"}) d.SetUnit(unit, 1, true);
  d.SetUnit("scene", 129, true);  // a store command, as a command would read
  struct Row {
    int block, output;
    double value;
  };
  const Row rows[] = {
      {0, 1, 2},        // pulses
      {1, 1, 1},        // sum
      {2, 1, 2592000},  // remaining time: 30 days
      {3, 1, 3},        // the meter's running day
      {4, 1, 10},       // the heat meter's energy
      {5, 1, 5},        // the up/down count starts at in4
      {6, 0, 0},        // lines written since the load
      {7, 0, 0},        // the same of the multi-value logger
      {9, 0, 0},        // and of the combined one
      {10, 0, 0},       // files rotated
      {12, 1, 0},       // the energy metered since the load
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(d.Start(), 1);
    d.Publish();
    for (const Row& r : rows) EXPECT_EQ(d.Block(r.block).ValueOut[r.output], r.value) << "block " << r.block;
    d.Close();
    EXPECT_EQ(StateFiles(d), kept);
  }
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 49 pulses after one stored, then a re-initialisation on a full disk: the
// save fails, but the rebuilt block goes on from 50, not from the 1 on
// disk, and the first save that the disk takes writes it. A stop on a full
// disk cannot keep them: its close says so.
std::string SaveOnAFullDisk() {
  LogCapture log;
  DaemonHarness d;
  FullDisk disk;
  if (!disk.Mount(d.ConfigPath(""), 64 * 1024)) return "no tmpfs mounted";
  d.WriteUnits(kPulseUnit);
  d.WriteLogic(kPulseCounter);
  const std::string path = d.ConfigPath(kLogicCounterFileName);
  std::string problems;
  auto check = [&](bool ok, const char* what) {
    if (!ok) problems += std::string(what) + "; ";
  };

  d.Start();
  Pulses(d, 1);
  d.Close();
  const std::string one = ReadText(path);
  check(one.find("pulses=1.000000") != std::string::npos, "1 not stored");
  d.Start();
  Pulses(d, 49);
  if (!disk.Fill()) return "the disk did not fill";
  d.Start();  // closes (the save fails) and builds the blocks anew
  check(d.Block(0).ValueOut[1] == 50, "the rebuilt counter does not go on from 50");
  check(ReadText(path) == one, "the file on disk changed");
  check(log.Count("counter file not saved, its values are kept in memory") == 1, "no line about the failed save");
  Pulses(d, 1);
  check(d.Close() == 1, "a close that keeps the values reports a loss");  // fails again, without a second line
  check(log.Count("counter file not saved") == 1, "the failure logged twice");

  disk.Free();
  d.Start();
  check(d.Block(0).ValueOut[1] == 51, "the kept values were not read again");
  d.Close();
  check(log.Count("counter file saved again") == 1, "no line about the save that worked");
  check(ReadText(path).find("pulses=51.000000") != std::string::npos, "51 not on disk");

  // The server's stop on a full disk: the values end with the process.
  d.Start();
  Pulses(d, 1);
  if (!disk.Fill()) return "the disk did not fill again";
  d.Host().stopping = true;
  check(d.Close() == 0, "the stop's close reports success");
  check(log.Count("LOGIC_GUI::close - counter file " + path + " not saved, its values are lost") == 1,
        "no line naming the lost file");
  return problems;
}

TEST(PersistentBlocks, AFailedSaveKeepsTheValuesForTheRebuiltBlocks) {
  if (!FullDisk::Available()) GTEST_SKIP() << "no private mount namespace (root only)";
  EXPECT_EXIT(FullDisk::ExitWith(SaveOnAFullDisk()), testing::ExitedWithCode(0), "");
}

}  // namespace
