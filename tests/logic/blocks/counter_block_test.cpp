// The multi-mode counter: each mode's counting, resets, periods and run
// times on the harness's clock, and its entries in the counter file.
#include "logic/blocks/counter_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "logic/blocks/counter_file.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/log_capture.h"

using namespace logic_test;

namespace {

constexpr int kTypCounter = 10;
const Ga kIn{1, 0, 1}, kReset{1, 0, 2}, kOut0{1, 0, 8}, kOut1{1, 0, 9};

// Fixture for the counter. in0 takes values on a bus address and in1 is the reset, while out0 and
// out1 are read straight from the record. rec may be changed before Build.
struct Counter {
  explicit Counter(int mode, const char* name = "cnt") {
    rec = Rec(kTypCounter).Logic(mode).Name(name).In(0, "in", kIn, EIS_9).In(1, "reset", kReset, EIS_1)
              .Out(0, "now", kOut0, EIS_9).Out(1, "total", kOut1, EIS_9);
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  void In(double v) { h.Write(kIn, v, EIS_9); }
  void Reset() {
    h.Write(kReset, 1, EIS_1);
    h.Write(kReset, 0, EIS_1);
  }
  double Out0() const { return block->Record().ValueOut[0]; }
  double Out1() const { return block->Record().ValueOut[1]; }
  // The block's entries as the file holds them.
  double Stored(const char* section) {
    CMyIniFileMem ini(h.Dir().path().c_str(), "", kLogicCounterFileName);
    return ini.GetDouble(section, block->Record().Name, -1);
  }
  Rec rec{kTypCounter};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(CounterBlock, PulsesCountRisingEdgesOfAKnownInput) {
  Counter c(CLogic_GUI_Control_COUNTER::kPulses);
  c.Build();
  // 1, 1, 0, 1 has two rising edges; the repeated 1 counts nothing.
  for (double v : {1, 1, 0, 1}) c.In(v);
  EXPECT_EQ(c.Out0(), 2);
  EXPECT_EQ(c.Out1(), 2);

  Counter unknown(CLogic_GUI_Control_COUNTER::kPulses);
  unknown.rec.InvertIn(0);  // reads 1 while the bus input is still unknown
  unknown.Build();
  EXPECT_EQ(unknown.Out0(), 0);
}

TEST(CounterBlock, PulsesPerPeriodDefaultsToAnHour) {
  Counter c(CLogic_GUI_Control_COUNTER::kPulsesPerPeriod);
  auto& b = c.Build();
  c.In(1);
  c.In(0);
  c.In(1);
  // The first tick replaces a period of 0 with 3600 s. That tick plus 3598 more makes 3599 s, one
  // short of the period's end, which the next tick reaches.
  c.h.Tick1s();
  EXPECT_EQ(b.Record().Param[0], 3600);
  c.h.Tick1s(3598);
  EXPECT_EQ(c.Out0(), 2);
  EXPECT_EQ(c.Out1(), 0);
  c.h.Tick1s();
  EXPECT_EQ(c.Out0(), 0);
  EXPECT_EQ(c.Out1(), 2);
}

TEST(CounterBlock, RunTimeGrowsEvery61TicksAndByTheWholeRun) {
  Counter c(CLogic_GUI_Control_COUNTER::kRunTimeSteps);
  c.Build();
  c.In(1);
  // out0 shows the running seconds of the current run, and out1 gains nothing before the 61st
  // tick.
  c.h.Run(60 * 1000);
  EXPECT_EQ(c.Out0(), 60);
  EXPECT_EQ(c.Out1(), 0);
  c.h.Run(1000);
  EXPECT_EQ(c.Out1(), 61);
  // Setting the wall clock back an hour neither shortens nor ends the run.
  c.h.SetTime(1969, 12, 31, 23, 0, 0);
  // 61 s plus 39.5 s makes a 100.5 s run. At its end out0 goes back to 0 and out1 holds 100.
  c.h.Run(39 * 1000 + 500);
  c.In(0);
  EXPECT_EQ(c.Out0(), 0);
  EXPECT_EQ(c.Out1(), 100);
  EXPECT_EQ(c.Stored("Actual"), 100);  // the end of a run writes the file
}

// The end of a run without steps writes nothing; the minute's save pass
// writes what changed.
TEST(CounterBlock, RunTimeWithoutStepsIsWrittenByTheMinuteNotAtTheEnd) {
  Counter c(CLogic_GUI_Control_COUNTER::kRunTime);
  c.Build();
  c.In(1);
  // After 70 s the minute's save pass has written out0's 60 seconds, while out1 is still 0.
  c.h.Run(70 * 1000);
  EXPECT_EQ(c.Out1(), 0);
  EXPECT_EQ(c.Stored("Actual_0"), 60);
  c.In(0);
  EXPECT_EQ(c.Out1(), 70);
  // The end of the run sets out1 to 70 but leaves the file at 0 until the next minute.
  EXPECT_EQ(c.Stored("Actual"), 0);
  c.h.Run(60 * 1000);
  EXPECT_EQ(c.Stored("Actual"), 70);
}

// Counts reach the file within a minute of changing, and a minute without
// a change writes nothing.
TEST(CounterBlock, ChangedCountsAreWrittenOnceAMinute) {
  Counter c(CLogic_GUI_Control_COUNTER::kPulsesPerPeriod);
  c.Build();
  c.h.Run(60 * 1000);  // the period's clock alone is no reason to write
  EXPECT_EQ(c.Stored("Actual_0"), -1);
  for (double v : {1, 0, 1, 0, 1}) c.In(v);
  c.h.Run(59 * 1000);
  EXPECT_EQ(c.Stored("Actual_0"), -1);
  // The save pass runs on the minute. 60 plus 59 s is too early, and at 120 s the entry is
  // written.
  c.h.Run(1000);
  EXPECT_EQ(c.Stored("Actual_0"), 3);
  EXPECT_EQ(c.Stored("Param_1"), 120);  // the clock goes along with the counts
  // With the file removed and no count changing, two more minutes do not create it again. One more
  // rising edge brings it back with 4.
  std::filesystem::remove(c.h.Dir().file(kLogicCounterFileName));
  c.h.Run(120 * 1000);
  EXPECT_FALSE(std::filesystem::exists(c.h.Dir().file(kLogicCounterFileName)));
  c.In(0);
  c.In(1);
  c.h.Run(60 * 1000);
  EXPECT_EQ(c.Stored("Actual_0"), 4);
}

TEST(CounterBlock, SumCountsEveryTelegramButEachLinkedValueOnce) {
  Counter bus(CLogic_GUI_Control_COUNTER::kSum);
  bus.Build();
  // Every bus telegram counts, repeats included: 5 + 5 + 3 = 13, and out0 shows the last value.
  for (double v : {5, 5, 3}) bus.In(v);
  EXPECT_EQ(bus.Out1(), 13);
  EXPECT_EQ(bus.Out0(), 3);

  BlockHarness h;
  // in0 is only named, with no address. The test sets its value directly and runs a 10 ms tick,
  // and only a change counts: 5 + 3 = 8.
  auto& b = h.Add(Rec(kTypCounter).Logic(CLogic_GUI_Control_COUNTER::kSum).Name("linked").In(0, "link"));
  h.Start();
  for (double v : {5.0, 5.0, 3.0}) {
    b.Record().ValueIn[0] = v;
    h.Tick10ms();
  }
  EXPECT_EQ(b.Record().ValueOut[1], 8);
}

TEST(CounterBlock, AveragePerHourClosesAtTheSecondHourChange) {
  Counter c(CLogic_GUI_Control_COUNTER::kAveragePeriod);
  c.rec.Param(0, 2).Param(1, 1);
  c.h.SetTime(2026, 3, 5, 10, 30, 0);
  c.Build();
  c.In(10);
  c.In(20);
  EXPECT_EQ(c.Out0(), 15);
  c.h.Run(1000);
  EXPECT_EQ(c.Out1(), 15);  // the first period shows its running average
  c.In(30);
  // Counting from 10:30:01, this reaches 11:00:00. The first hour change leaves the period open,
  // so out0 averages 10, 20 and 30.
  c.h.Run((29 * 60 + 59) * 1000);  // 11:00:00
  EXPECT_EQ(c.Out0(), 20);
  // The second hour change closes the period: out1 takes 20 and out0 starts again at 0.
  c.h.Run(3600 * 1000);  // 12:00:00
  EXPECT_EQ(c.Out1(), 20);
  EXPECT_EQ(c.Out0(), 0);
}

TEST(CounterBlock, AverageOverTelegrams) {
  Counter c(CLogic_GUI_Control_COUNTER::kAverageCount);
  c.rec.Param(0, 3);
  c.Build();
  std::vector<double> out0;
  for (double v : {1, 2, 6}) {
    c.In(v);
    out0.push_back(c.Out0());
  }
  // The running averages after each telegram are 1, (1 + 2) / 2 and (1 + 2 + 6) / 3. The third
  // telegram closes the three, and out1 takes 3.
  EXPECT_EQ(out0, (std::vector<double>{1, 1.5, 3}));
  EXPECT_EQ(c.Out1(), 3);
  c.In(4);
  EXPECT_EQ(c.Out0(), 4);
  EXPECT_EQ(c.Out1(), 3);
}

TEST(CounterBlock, MaximumAndMinimumResetToTheCurrentValue) {
  struct Case {
    int mode;
    std::vector<double> values;
    double extreme;
  };
  for (const Case& k : {Case{CLogic_GUI_Control_COUNTER::kMaximum, {4, 9, 2}, 9},
                        Case{CLogic_GUI_Control_COUNTER::kMinimum, {4, -1, 7}, -1}}) {
    SCOPED_TRACE(k.mode);
    Counter c(k.mode);
    c.Build();
    for (double v : k.values) c.In(v);
    EXPECT_EQ(c.Out0(), k.extreme);
    // A reset puts the extreme into out1 and the file, and restarts out0 from the last value
    // written.
    c.Reset();
    EXPECT_EQ(c.Out1(), k.extreme);
    EXPECT_EQ(c.Out0(), k.values.back());
    EXPECT_EQ(c.Stored("Actual"), k.extreme);
  }
}

TEST(CounterBlock, ConsumptionShowsTheWholeReadingUntilTheFirstPeriod) {
  Counter c(CLogic_GUI_Control_COUNTER::kConsumption);
  c.rec.Param(0, 1).Param(1, 1);  // one hour
  c.Build();
  c.In(1000);
  c.h.Tick1s();
  EXPECT_EQ(c.Out0(), 1000);
  c.Reset();
  // After the reset the reading 1000 is the base, so 1003.5 gives 3.5. Once the hour closes,
  // 1003.5 becomes the base and 1004 gives 0.5.
  c.In(1003.5);
  c.h.Tick1s();
  EXPECT_EQ(c.Out0(), 3.5);
  c.h.Tick1s(3599);
  EXPECT_EQ(c.Out1(), 3.5);  // the hour closed
  c.In(1004);
  c.h.Tick1s();
  EXPECT_EQ(c.Out0(), 0.5);
}

TEST(CounterBlock, EnergyIntegratesPowerEvery121Seconds) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypCounter).Logic(CLogic_GUI_Control_COUNTER::kEnergy).Name("kwh").InConst(0, 2));
  h.Start();
  // Power 2 comes on a constant input. Nothing is added before 121 s; each step then adds 2 * 121
  // / 3600, about 0.0672.
  h.Run(120 * 1000);
  EXPECT_EQ(b.Record().ValueOut[1], 0);
  h.Run(1000);
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[0], 2.0 * 121 / 3600);
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[1], 2.0 * 121 / 3600);
  h.SetTime(1969, 1, 1, 0, 0, 0);  // the wall clock plays no part
  h.Run(121 * 1000);
  EXPECT_DOUBLE_EQ(b.Record().ValueOut[1], 2 * 2.0 * 121 / 3600);
}

TEST(CounterBlock, FileEntriesByNameAndDefaults) {
  BlockHarness h;
  h.Dir().write(kLogicCounterFileName,
                "[Actual]\nstored=7,5\n\n[Actual_0]\nstored=2\n\n[Param_1]\nstored=11\n\n");
  Rec rec(kTypCounter);
  // Without a name, the block on page 3 is named page_3_id_0.
  rec.Get().Page = 3;
  auto& unnamed = h.Add(rec);
  auto& stored = h.Add(Rec(kTypCounter).Logic(CLogic_GUI_Control_COUNTER::kPulsesPerPeriod).Name("stored"));
  auto& missing = h.Add(Rec(kTypCounter).Name("missing"));
  EXPECT_STREQ(unnamed.Record().Name, "page_3_id_0");
  EXPECT_EQ(stored.Record().ValueOut[1], 7.5);  // a decimal comma reads as a point
  EXPECT_EQ(stored.Record().ValueOut[0], 2);
  EXPECT_EQ(missing.Record().ValueOut[0], 0);
  EXPECT_EQ(missing.Record().ValueOut[1], 0);
  h.Start();
  h.Tick1s();
  EXPECT_EQ(stored.Record().ValueOut[0], 2);  // S1 = 12 of 3600: no period end
  h.List().Clear();  // a restart deletes the blocks, which write the file
  CMyIniFileMem ini(h.Dir().path().c_str(), "", kLogicCounterFileName);
  // The period clock read as 11 has moved on one tick to 12 by the time the deleted blocks write
  // the file. The missing and unnamed blocks are written with 0.
  EXPECT_EQ(ini.GetDouble("Actual", "stored", -1), 7.5);
  EXPECT_EQ(ini.GetDouble("Param_1", "stored", -1), 12);
  EXPECT_EQ(ini.GetDouble("Actual", "page_3_id_0", -1), 0);
  EXPECT_EQ(ini.GetDouble("Actual_0", "missing", -1), 0);
}

TEST(CounterBlock, NamesUnfitForTheFileFallBackToPageAndId) {
  for (const char* name : {"a=b", "x]", "[other", "new\nline", "semi;colon"}) {
    SCOPED_TRACE(name);
    Counter c(CLogic_GUI_Control_COUNTER::kPulses, name);
    c.Build();
    // Each of these names holds a character that INI files use for structure (=, [, ], ; or a line
    // break), so the block takes its page-and-id name instead.
    EXPECT_STREQ(c.block->Record().Name, "page_0_id_0");
    c.In(1);
    c.Reset();
    EXPECT_EQ(c.h.Dir().read(kLogicCounterFileName).find(name), std::string::npos);
    EXPECT_EQ(c.Stored("Actual"), 0);
  }
}

TEST(CounterBlock, ResetWritesTheFileAndSendsForced) {
  Counter c(CLogic_GUI_Control_COUNTER::kPulses);
  c.Build();
  c.In(1);
  c.h.ClearSent();
  c.Reset();
  EXPECT_EQ(c.h.Sent(kOut0), std::vector<double>{0});
  EXPECT_EQ(c.h.Sent(kOut1), std::vector<double>{0});
  EXPECT_EQ(c.Stored("Actual"), 0);
  EXPECT_EQ(c.Stored("Actual_0"), 0);
}

TEST(CounterBlock, AnUnreadableFileIsNotWrittenOver) {
  LogCapture lines;
  Counter c(CLogic_GUI_Control_COUNTER::kPulses);
  // A directory with the file's name makes the file unreadable. The counter logs this and leaves
  // the directory in place.
  std::filesystem::create_directory(c.h.Dir().file(kLogicCounterFileName));
  c.Build();
  c.In(1);
  c.Reset();
  EXPECT_TRUE(lines.Contains("counter file not readable, values not stored"));
  EXPECT_TRUE(std::filesystem::is_directory(c.h.Dir().file(kLogicCounterFileName)));
}

}  // namespace
