// Summer/winter switch: the sampling ring on simulated ticks, and its state
// file across restarts of the logic daemon.
#include "logic/building/summer_winter_block.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "tests/logic/support/block_harness.h"
#include "tests/logic/support/daemon_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypSoWint = 45;
constexpr int kSample = 61;          // seconds between samples
constexpr int kHour = 60 * kSample;  // 60 samples make an hour

const Ga kTemp{1, 0, 0}, kDays{1, 0, 1}, kRing{1, 1, 3};

// The block in the block harness (no state file): E0 and E1 on the bus,
// threshold 15, A3 on the bus and read back from it.
struct Switch {
  Switch() : rec(kTypSoWint) {
    rec.In(0, "temp", kTemp, EIS_9).In(1, "days", kDays, EIS_9).InConst(2, 15).Reread(1)
        .Out(0, "summer", {1, 1, 0}, EIS_1).Out(1, "hour", {1, 1, 1}, EIS_9).Out(2, "avg", {1, 1, 2}, EIS_9)
        .Out(3, "pos", kRing, EIS_9).Out(4, "full", {1, 1, 4}, EIS_1);
  }
  CLogic_GUI_Control_SO_WINT_UMSCH& Build() {
    block = &h.AddAs<CLogic_GUI_Control_SO_WINT_UMSCH>(rec);
    h.Start();
    return *block;
  }
  void Temp(double t) { h.Write(kTemp, t, EIS_9); }
  void Days(double d) { h.Write(kDays, d, EIS_9); }
  double Out(int i) const { return block->Record().ValueOut[i]; }

  Rec rec;
  BlockHarness h;
  CLogic_GUI_Control_SO_WINT_UMSCH* block = nullptr;
};

TEST(SummerWinter, SamplesEvery61SecondsAndAveragesTheHours) {
  Switch s;
  s.Build();
  s.Temp(20);
  s.h.Tick1s(kSample - 1);
  EXPECT_EQ(s.Out(1), 0);
  s.h.Tick1s();
  EXPECT_EQ(s.Out(1), 20);
  s.h.Tick1s(kHour - kSample);
  EXPECT_EQ(s.block->HourValue(0), 20);
  EXPECT_EQ(s.Out(3), 1);
  EXPECT_EQ(s.Out(2), 20);
  EXPECT_EQ(s.Out(0), 1);  // 20 >= 15 and P0 = 0: summer at once
  s.Temp(10);
  s.h.Tick1s(kHour);
  EXPECT_EQ(s.Out(2), 15);
  EXPECT_EQ(s.Out(3), 2);
  EXPECT_EQ(s.h.Sent(kRing), (std::vector<double>{1, 2}));
}

TEST(SummerWinter, FullRingFlagAndWaitingForIt) {
  for (double wait : {0.0, 1.0}) {
    SCOPED_TRACE(wait);
    Switch s;
    s.rec.Param(0, wait);
    s.Build();
    s.Days(1);
    s.Temp(20);
    s.h.Tick1s(23 * kHour);
    EXPECT_EQ(s.Out(3), 23);
    EXPECT_EQ(s.Out(4), 0);
    EXPECT_EQ(s.Out(0), wait != 0.0 ? 0 : 1);
    s.h.Tick1s(kHour);
    EXPECT_EQ(s.Out(3), 0);
    EXPECT_EQ(s.Out(4), 1);
    EXPECT_EQ(s.Out(0), 1);
  }
}

TEST(SummerWinter, DaysAreLimitedToOneToSeven) {
  struct Row {
    double in, limited;
  };
  for (const Row& r : {Row{0, 1}, Row{10, 7}, Row{3, 3}, Row{-2, 1}, Row{std::numeric_limits<double>::quiet_NaN(), 1}}) {
    Switch s;
    auto& b = s.Build();
    s.Days(r.in);
    EXPECT_EQ(b.Record().ValueIn[1], r.limited) << r.in;
  }
}

// A3 read back from the bus (RereadOutputs) indexes the ring: a position
// outside the ring in use, or not a number, restarts the ring at 0 instead
// of writing past it.
TEST(SummerWinter, RingPositionFromTheBusIsCheckedBeforeUse) {
  const double positions[] = {500, -3, 24, 167.5, std::numeric_limits<double>::quiet_NaN()};
  for (double pos : positions) {
    SCOPED_TRACE(pos);
    Switch s;
    s.Build();
    s.Days(1);
    s.Temp(12);
    s.h.Write(kRing, pos, EIS_9);
    s.h.Tick1s(kHour);
    EXPECT_EQ(s.block->HourValue(0), 12);
    EXPECT_EQ(s.Out(3), 1);
  }
  Switch s;  // a position inside the ring is taken
  s.Build();
  s.Days(2);
  s.Temp(12);
  s.h.Write(kRing, 30, EIS_9);
  s.h.Tick1s(kHour);
  EXPECT_EQ(s.block->HourValue(30), 12);
  EXPECT_EQ(s.Out(3), 31);
}

// ---------------------------------------------------------------- state file

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string LogicFile(const std::string& name, int page = 0) {
  return "[Control_0]\nUseIt=1\nTyp=45\nPage=" + std::to_string(page) + "\nName=" + name +
         "\nEibUnitIn_0=#20\nEibUnitIn_1=#1\nEibUnitIn_2=#15\nEibUnitOut_0=summer\nEibUnitOut_1=hour\n"
         "EibUnitOut_2=avg\nEibUnitOut_3=pos\nEibUnitOut_4=full\n";
}

// Another block's section and the ring of "Outdoor": position 5, hourly
// means 10, 12, 14, 16, 18 (one with a decimal comma).
const char kFixture[] =
    "[Cellar]\nA_Durchschnitt_Gesamt_Anzahl=3.000000\nA_Array_Ok=1.000000\nValue_0=7\n\n"
    "[Outdoor]\nA_Durchschnitt_Gesamt_Anzahl=5\nA_Array_Ok=0\nValue_0=10\nValue_1=12,0\nValue_2=14\n"
    "Value_3=16\nValue_4=18\n";

// The value text of a key of the state file, "(none)" when it is missing.
std::string StateKey(const DaemonHarness& d, const char* section, const char* key) {
  CMyIniFileMem ini;
  ini.Load(d.ConfigPath(kSummerWinterFile).c_str(), "");
  const CMyIniFileMem::Section* s = ini.FindSection(section);
  const std::string* v = s != nullptr ? s->Find(key) : nullptr;
  return v != nullptr ? *v : "(none)";
}

class SummerWinterFile : public testing::Test {
 protected:
  std::string StatePath() const { return d.ConfigPath(kSummerWinterFile); }
  void WriteState(const std::string& text) { std::ofstream(StatePath()) << text; }
  std::string Key(const char* section, const char* key) { return StateKey(d, section, key); }
  DaemonHarness d;
};

TEST_F(SummerWinterFile, RingSurvivesARestart) {
  WriteState(kFixture);
  d.WriteLogic(LogicFile("Outdoor"));
  ASSERT_EQ(d.Start(), 1);
  EXPECT_EQ(d.Block(0).ValueOut[3], 5);
  EXPECT_EQ(ReadText(StatePath()), kFixture);  // loading writes nothing

  d.Run(kHour * 1000);  // one hour of 20 degrees completes Value_5
  EXPECT_EQ(d.Block(0).ValueOut[3], 6);
  EXPECT_DOUBLE_EQ(d.Block(0).ValueOut[2], (10 + 12 + 14 + 16 + 18 + 20) / 6.0);
  EXPECT_EQ(Key("Outdoor", "A_Durchschnitt_Gesamt_Anzahl"), "6.000000");
  EXPECT_EQ(Key("Outdoor", "Value_1"), "12.000000");
  EXPECT_EQ(Key("Outdoor", "Value_5"), "20.000000");
  EXPECT_EQ(Key("Outdoor", "Value_23"), "0.000000");
  EXPECT_EQ(Key("Cellar", "Value_0"), "7");  // other sections stay as they were
  EXPECT_EQ(Key("Cellar", "A_Durchschnitt_Gesamt_Anzahl"), "3.000000");

  // A restart saves and reloads: the ring goes on where it was.
  ASSERT_EQ(d.Start(), 1);
  EXPECT_EQ(d.Block(0).ValueOut[3], 6);
  d.Run(kHour * 1000);
  EXPECT_EQ(d.Block(0).ValueOut[3], 7);
  EXPECT_EQ(Key("Outdoor", "Value_6"), "20.000000");
}

TEST(SummerWinterState, StoredPositionsOutsideTheRingRestartIt) {
  for (const char* stored : {"169", "-4", "nan", "abc"}) {
    SCOPED_TRACE(stored);
    DaemonHarness d;
    std::ofstream(d.ConfigPath(kSummerWinterFile))
        << "[Outdoor]\nA_Durchschnitt_Gesamt_Anzahl=" << stored << "\nValue_0=3\n";
    d.WriteLogic(LogicFile("Outdoor"));
    ASSERT_EQ(d.Start(), 1);
    EXPECT_EQ(d.Block(0).ValueOut[3], 0);
    d.Run(kHour * 1000);
    EXPECT_EQ(StateKey(d, "Outdoor", "Value_0"), "20.000000");
  }
}

TEST_F(SummerWinterFile, EmptyNameUsesPageAndId) {
  d.WriteLogic(LogicFile("", 3));
  ASSERT_EQ(d.Start(), 1);
  d.Run(kHour * 1000);
  EXPECT_EQ(Key("page_3_id_0", "A_Durchschnitt_Gesamt_Anzahl"), "1.000000");
  EXPECT_STREQ(d.Block(0).Name, "page_3_id_0");
}

// A name that would add or close a section is never used as the section
// name: from the logic file it is dropped for the page-and-id name, from a
// panel's block update the old name is kept.
TEST_F(SummerWinterFile, UnsafeNamesNeverReachTheFile) {
  WriteState(kFixture);
  LogLines lines;
  d.WriteLogic(LogicFile("Cellar]"));
  ASSERT_EQ(d.Start(), 1);
  EXPECT_TRUE(lines.Contains("name not usable as a file name"));
  EXPECT_STREQ(d.Block(0).Name, "page_0_id_0");

  LogicBlockRecord update = d.Block(0);
  std::snprintf(update.Name, sizeof update.Name, "x]\n[Cellar");
  d.Message(netmsg::Logic_Gui_Block_Update, BlockUpdateBytes(update));
  EXPECT_STREQ(d.Block(0).Name, "page_0_id_0");
  d.Run(kHour * 1000);
  d.Close();
  ASSERT_EQ(d.Start(), 1);  // the destructor's save as well
  const std::string text = ReadText(StatePath());
  EXPECT_EQ(text.find("x]"), std::string::npos);
  EXPECT_EQ(Key("Cellar", "Value_0"), "7");
  EXPECT_EQ(Key("page_0_id_0", "Value_0"), "20.000000");
}

}  // namespace
