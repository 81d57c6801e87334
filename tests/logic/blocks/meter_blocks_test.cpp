// Meter blocks: the moving average, the period meter, power from an energy
// reading, the heat meter and the up/down counter, with the counter-file
// entries of those that keep values.
#include "logic/blocks/meter_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "logic/blocks/counter_file.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypAvr = 96;
constexpr int kTypStwm = 74;
constexpr int kTypKwh = 103;
constexpr int kTypHeat = 9;
constexpr int kTypUpDown = 89;

const Ga kIn0{1, 0, 1}, kIn1{1, 0, 2}, kIn2{1, 0, 3}, kIn3{1, 0, 4}, kIn4{1, 0, 5};

double Stored(const BlockHarness& h, const char* section, const char* key) {
  CMyIniFileMem ini(h.Dir().path().c_str(), "", kLogicCounterFileName);
  return ini.GetDouble(section, key, -1);
}

// ---------------------------------------------------------------- AVR_TEMP

TEST(AverageBlock, WindowFillsAndDropsItsOldestSample) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypAvr).Name("avg").Param(0, 3).Param(1, 60).In(0, "t", kIn0, EIS_9).InConst(1, 1)
                      .In(2, "reset", kIn2, EIS_1));
  h.Start();
  const double* out = b.Record().ValueOut;
  EXPECT_EQ(out[2], 1);  // the stored average (none: 0) is the first sample
  h.Write(kIn0, 20, EIS_9);
  h.Tick1s();
  if (qvtest::kRelease5308) {
    EXPECT_EQ(out[2], 1);  // the first sample waits one interval
    h.Tick1s(59);
  }
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[0], 10);
  h.Write(kIn0, 40, EIS_9);
  h.Tick1s(60);
  h.Tick1s(60);
  // Averaged before the oldest goes: four samples, then three are kept.
  EXPECT_EQ(out[2], 4);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[0], (0 + 20 + 40 + 40) / 4.0);
  h.Tick1s(60);
  EXPECT_EQ(out[0], (20 + 40 + 40 + 40) / 4.0);

  h.Write(kIn2, 1, EIS_1);  // reset holds the window at the current value
  h.Tick1s(120);
  EXPECT_EQ(out[0], 40);
  EXPECT_EQ(out[2], 1);
}

TEST(AverageBlock, ParameterRulesAndTheStoredAverage) {
  BlockHarness h;
  h.Dir().write(kLogicCounterFileName, "[Actual]\navg=21.5\n");
  auto& b = h.Add(Rec(kTypAvr).Name("avg").InConst(0, 30).InConst(1, 0));
  EXPECT_EQ(b.Record().Param[0], 2);
  EXPECT_EQ(b.Record().Param[1], 60);
  h.Start();
  EXPECT_EQ(b.Record().ValueOut[0], 21.5);
  h.Tick1s(3601);  // disabled: the hourly write keeps the stored average
  EXPECT_EQ(Stored(h, "Actual", "avg"), 21.5);

  BlockHarness locked;
  locked.Dir().write(kLogicCounterFileName, "[Actual]\navg=21.5\n");
  locked.Add(Rec(kTypAvr).Name("avg").Lock("#1"));
  locked.Start();
  locked.List().Clear();
  EXPECT_EQ(Stored(locked, "Actual", "avg"), 21.5);
}

// ---------------------------------------------------------------- COUNTER_STWM

struct PeriodMeter {
  explicit PeriodMeter(int mode, double negative = 0) {
    rec = Rec(kTypStwm).Name("meter").Logic(mode).Param(1, negative).In(0, "reading", kIn0, EIS_9)
              .In(1, "reset", kIn1, EIS_1);
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  const double* Out() const { return block->Record().ValueOut; }
  Rec rec{kTypStwm};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(PeriodMeterBlock, ConsumptionPerHourAndDay) {
  PeriodMeter m(0);
  m.h.SetTime(2026, 3, 5, 10, 0, 0);
  m.Build();
  m.h.Write(kIn0, 1000, EIS_9);
  m.h.Run(10 * 1000);  // the start delay: nothing yet
  EXPECT_EQ(m.Out()[0], 0);
  m.h.Run((59 * 60 - 10) * 1000);
  m.h.Write(kIn0, 1003.5, EIS_9);
  m.h.Run(60 * 1000);  // 11:00:00
  EXPECT_EQ(m.Out()[5], 3.5);
  EXPECT_EQ(m.Out()[1], 3.5);
  m.h.Run(1000);
  EXPECT_EQ(m.Out()[0], 0);
  EXPECT_EQ(m.Out()[1], 3.5);
  CMyIniFileMem ini(m.h.Dir().path().c_str(), "", kLogicCounterFileName);
  EXPECT_EQ(ini.GetDouble("meter", "Stunde_Start", -1), 1003.5);
  EXPECT_EQ(ini.GetInt("meter", "Date_Old_Stunde", -1), 11);

  m.h.Write(kIn0, 1000, EIS_9);  // the meter was exchanged
  m.h.Run(1000);
  EXPECT_EQ(m.Out()[0], 0);
}

TEST(PeriodMeterBlock, NegativeConsumptionByOption) {
  PeriodMeter m(0, 1);
  m.h.SetTime(2026, 3, 5, 10, 0, 0);
  m.Build();
  m.h.Write(kIn0, 1000, EIS_9);
  m.h.Run(11 * 1000);
  m.h.Write(kIn0, 990, EIS_9);
  m.h.Run(1000);
  // 5.308 has no option: negative values always show as 0.
  EXPECT_EQ(m.Out()[0], qvtest::kRelease5308 ? 0 : -10);
}

TEST(PeriodMeterBlock, PeaksWeekOnMondayAndYearOnNewYear) {
  PeriodMeter m(1);
  m.h.SetTime(2026, 12, 27, 23, 59, 0);  // Sunday
  m.Build();
  m.h.Write(kIn0, 5, EIS_9);
  m.h.Run(11 * 1000);
  m.h.Write(kIn0, 8, EIS_9);  // peaks are taken on the 1 s tick
  m.h.Run(1000);
  m.h.Write(kIn0, 6, EIS_9);
  m.h.Run(48 * 1000);  // Monday 28.12. 00:00:00
  EXPECT_EQ(m.Out()[6], 8);  // the day's peak
  EXPECT_EQ(m.Out()[7], 8);  // the week's
  EXPECT_EQ(m.Out()[9], 0);  // not a new year
  EXPECT_EQ(m.Out()[1], 6);  // the new day starts at the current value
  m.h.SetTime(2026, 12, 31, 23, 59, 59);  // Thursday
  m.h.Run(1000);
  EXPECT_EQ(m.Out()[9], 8);
  EXPECT_EQ(m.Out()[7], 8);  // no new week on a Friday
  EXPECT_EQ(m.Out()[4], 6);
}

TEST(PeriodMeterBlock, ResetClearsAndStoredFieldsStartMissedPeriods) {
  PeriodMeter m(0);
  m.h.SetTime(2026, 3, 5, 10, 30, 0);
  m.h.Dir().write(kLogicCounterFileName,
                  "[meter]\nStunde_Start=100\nStunde_Aktuell=4\nDate_Old_Stunde=9\nDate_Old_Tag=63\n"
                  "Date_Old_Woche=4\nDate_Old_Monat=2\nDate_Old_Jahr=63\n");
  m.Build();
  EXPECT_EQ(m.Out()[0], 4);
  m.h.Write(kIn0, 107, EIS_9);
  m.h.Run(11 * 1000);
  // Stored at 9 o'clock: the hour that changed in between starts once.
  EXPECT_EQ(m.Out()[5], 7);
  m.h.Write(kIn1, 1, EIS_1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.Out()[i], 0) << i;
  CMyIniFileMem ini(m.h.Dir().path().c_str(), "", kLogicCounterFileName);
  EXPECT_EQ(ini.GetDouble("meter", "Jahr_Start", -1), 107);
}

// ---------------------------------------------------------------- COUNT_KWH_KW

TEST(PowerFromEnergyBlock, PowerFromTheThirdRisingReading) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypKwh).In(0, "reading", kIn0, EIS_9).InConst(1, 1));
  h.Start();
  std::vector<double> power;
  for (double reading : {100.0, 101.0, 103.0}) {
    h.Write(kIn0, reading, EIS_9);
    power.push_back(b.Record().ValueOut[0]);
    h.Run(3600 * 1000);
  }
  EXPECT_EQ(power, (std::vector<double>{0, 0, 2}));
  EXPECT_EQ(b.Record().ValueOut[1], 103);
  // A falling reading gives a negative power, as the steps compute it.
  h.Write(kIn0, 102, EIS_9);
  EXPECT_EQ(b.Record().ValueOut[0], -1);
}

// ---------------------------------------------------------------- COUNT_WAERMELEIST

TEST(HeatMeterBlock, PowerEnergyAndReset) {
  BlockHarness h;
  h.Dir().write(kLogicCounterFileName, "[Actual]\nheat=10\n");
  auto& b = h.Add(Rec(kTypHeat).Name("heat").In(0, "flow", kIn0, EIS_9).In(1, "back", kIn1, EIS_9)
                      .In(2, "rate", kIn2, EIS_9).In(3, "pump", kIn3, EIS_1).In(4, "reset", kIn4, EIS_1));
  h.Start();
  const double* out = b.Record().ValueOut;
  EXPECT_EQ(out[1], 10);
  h.Write(kIn0, 60, EIS_9);
  h.Write(kIn1, 40, EIS_9);
  h.Write(kIn2, 1000, EIS_9);
  h.Write(kIn3, 1, EIS_1);
  h.Tick1s();
  const double power = 1000 * static_cast<double>(4.19f) * 20 / 3600;
  EXPECT_DOUBLE_EQ(out[0], power);
  EXPECT_NEAR(out[0], 23.28, 0.01);
  h.Tick1s(61);  // the first second when the power came, then the 62-s step
  EXPECT_DOUBLE_EQ(out[1], 10 + power * 62 / 3600);
  h.Write(kIn3, 0, EIS_1);  // the pump stops: power 0, energy stands
  h.Tick1s(200);
  EXPECT_EQ(out[0], 0);
  EXPECT_DOUBLE_EQ(out[1], 10 + power * 62 / 3600);
  h.Tick1s(3600);
  EXPECT_DOUBLE_EQ(Stored(h, "Actual", "heat"), counter_file_round(out[1]));
  h.Write(kIn4, 1, EIS_1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(Stored(h, "Actual", "heat"), 0);
}

// ---------------------------------------------------------------- COUNT_UP_DOWN

TEST(UpDownCounterBlock, StepsLimitsThresholdAndPreset) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypUpDown).OnOff(1, 0).In(1, "up", kIn0, EIS_9).In(2, "down", kIn1, EIS_9)
                      .InConst(3, 10).InConst(4, 0).In(5, "preset", kIn2, EIS_1).InConst(6, -2).InConst(7, 10)
                      .Param(0, 1));
  h.Start();
  const double* out = b.Record().ValueOut;
  auto up = [&](double v) {
    h.Write(kIn0, v, EIS_9);
    h.Write(kIn0, 0, EIS_9);
  };
  up(5);
  up(4);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(out[0], 0);
  h.Write(kIn0, 5, EIS_9);  // clamped at 10: the threshold reloads 0
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  h.Write(kIn0, 5, EIS_9);  // no edge: counts once
  EXPECT_EQ(out[1], 0);
  h.Write(kIn1, 5, EIS_9);  // down to -2 (the lower limit), below the threshold
  EXPECT_EQ(out[1], 0);     // reached from above: reloaded with in4
  EXPECT_EQ(out[0], 1);
  h.Write(kIn2, 1, EIS_1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

}  // namespace
