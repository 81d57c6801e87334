// Sun position block: positions against an independent ephemeris, sunrise
// and sunset, the day/night value, and polar day and night.
#include "logic/building/sun_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypSun = 17;
constexpr double kDay = 10, kNight = 20;

uint32_t TimeValue(int h, int m) { return h * 65536u + m * 256u; }

// A sun block at a place; local time is what the test clock shows, with the
// daylight-saving flag set as asked. Param_4 is the zone's offset in summer.
struct Sun {
  Sun(double lon, double lat, double summer_offset) {
    rec.Param(0, lon)
        .Param(1, lat)
        .Param(4, summer_offset)
        .Param(5, kDay)
        .Param(6, kNight)
        .In(0, "night", {1, 2, 0}, EIS_1);
    for (int i = 0; i <= 4; ++i) rec.Out(i, ("o" + std::to_string(i)).c_str(), {5, 0, uint8_t(i)}, EIS_9);
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  // Evaluates at a local time.
  void At(int y, int mo, int d, int hh, int mm, bool dst) {
    h.SetTime(y, mo, d, hh, mm, 0);
    h.Host().clock.dst = dst;
    block->DoVKE();
  }
  double Out(int i) const { return block->Record().ValueOut[i]; }

  Rec rec{kTypSun};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(SunBlock, PositionMatchesAnIndependentEphemeris) {
  // References: PyEphem 4.1.4 (Debian python3-ephem), observer at sea level,
  // 1013.25 hPa and 15 C for the apparent elevation; below -1 degree the
  // block corrects nothing, so there the geometric elevation (pressure 0).
  //   Vienna 2023-03-20 11:02 UTC (transit 11:02:03):   az 179.982 el 41.645
  //   Vienna 2023-06-21 13:30 UTC:                      az 244.601 el 50.873
  //   Tromso 2023-06-20 22:30 UTC (midnight sun):       az 356.368 el 3.346
  //   Tromso 2023-06-21 10:00 UTC:                      az 165.474 el 43.299
  //   Longyearbyen 2023-12-21 11:00 UTC (geometric):    az 181.079 el -11.661
  //   89.999 N 0 E 2023-06-21 12:00 UTC:                el 23.474
  struct Case {
    const char* what;
    double lon, lat, summer_offset;
    int y, mo, d, hh, mm;
    bool dst;
    double azimuth, elevation;  // azimuth < 0: not compared (at the pole)
  };
  const Case cases[] = {
      {"solar noon at the March equinox", 16.37, 48.2, 2, 2023, 3, 20, 12, 2, false, 179.982, 41.645},
      {"a summer afternoon", 16.37, 48.2, 2, 2023, 6, 21, 15, 30, true, 244.601, 50.873},
      {"midnight sun", 18.96, 69.65, 2, 2023, 6, 21, 0, 30, true, 356.368, 3.346},
      {"polar day at noon", 18.96, 69.65, 2, 2023, 6, 21, 12, 0, true, 165.474, 43.299},
      {"polar night at noon", 15.63, 78.22, 2, 2023, 12, 21, 12, 0, false, 181.079, -11.661},
      {"the north pole", 0, 90, 1, 2023, 6, 21, 13, 0, true, -1, 23.474},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sun s(c.lon, c.lat, qvtest::kRelease5308 ? (c.dst ? c.summer_offset : c.summer_offset - 1) : c.summer_offset);
    s.Build();
    s.At(c.y, c.mo, c.d, c.hh, c.mm, c.dst);
    if (c.azimuth >= 0) {
      EXPECT_NEAR(s.Out(1), c.azimuth, 0.5);
    }
    EXPECT_NEAR(s.Out(2), c.elevation, 0.5);
  }
}

TEST(SunBlock, SunriseAndSunsetOfTheDayWithOffsets) {
  // Vienna on 21 June 2023 in summer time: 04:53 and 20:58 (the ephemeris
  // gives 04:53:33 and 20:59:01).
  Sun s(16.37, 48.2, 2);
  s.Build();
  s.At(2023, 6, 21, 12, 0, true);
  EXPECT_EQ(s.Out(3), TimeValue(4, 53));
  EXPECT_EQ(s.Out(4), TimeValue(20, 58));
  EXPECT_EQ(s.Out(0), kDay);

  if (!qvtest::kRelease5308) {
    // Without daylight saving the zone is an hour less.
    s.At(2023, 6, 21, 12, 0, false);
    EXPECT_EQ(s.Out(3), TimeValue(3, 53));
    EXPECT_EQ(s.Out(4), TimeValue(19, 58));
  }

  s.block->Record().Param[2] = -15;
  s.block->Record().Param[3] = 30;
  s.At(2023, 6, 21, 21, 20, true);
  EXPECT_EQ(s.Out(3), TimeValue(4, 38));
  EXPECT_EQ(s.Out(4), TimeValue(21, 28));
  EXPECT_EQ(s.Out(0), kDay);  // still day: the sunset is shifted
  s.At(2023, 6, 21, 21, 29, true);
  EXPECT_EQ(s.Out(0), kNight);
}

TEST(SunBlock, DayNightChangeSendsEveryOutputAndTheOverrideForcesNight) {
  Sun s(16.37, 48.2, 2);
  s.Build();
  s.At(2023, 6, 21, 3, 0, true);
  ASSERT_EQ(s.Out(0), kNight);
  s.At(2023, 6, 21, 3, 1, true);  // a minute later: nothing changes but the position
  s.h.ClearSent();
  s.At(2023, 6, 21, 5, 0, true);
  EXPECT_EQ(s.Out(0), kDay);
  // Sunrise and sunset did not change, yet go out with the change to day.
  EXPECT_EQ(s.h.Sent({5, 0, 3}).size(), 1u);
  EXPECT_EQ(s.h.Sent({5, 0, 4}).size(), 1u);

  s.h.Write({1, 2, 0}, 1, EIS_1);  // the override evaluates at once
  EXPECT_EQ(s.Out(0), kNight);
  EXPECT_GT(s.Out(2), 0);  // the position is still computed
}

TEST(SunBlock, PolarDayAndNightAreDefinedAndNothingIsEverNaN) {
  {
    SCOPED_TRACE("polar day: day around the clock");
    Sun s(18.96, 69.65, 2);
    s.Build();
    for (int hh : {0, 12, 23}) {
      s.At(2023, 6, 21, hh, 59, true);
      EXPECT_EQ(s.Out(0), kDay);
      EXPECT_EQ(s.Out(3), TimeValue(0, 0));
      EXPECT_EQ(s.Out(4), TimeValue(23, 59));
    }
  }
  {
    SCOPED_TRACE("polar night: night around the clock, both times at the sun's highest point");
    Sun s(15.63, 78.22, 2);
    s.Build();
    for (int hh : {0, 12, 23}) {
      s.At(2023, 12, 21, hh, 0, false);
      EXPECT_EQ(s.Out(0), kNight);
      EXPECT_EQ(s.Out(3), s.Out(4));
    }
    const int noon_hour = static_cast<int>(s.Out(3)) / 65536;
    EXPECT_TRUE(noon_hour == 11 || noon_hour == 12) << noon_hour;
  }
  {
    SCOPED_TRACE("every hour of a year at the poles, in the far north and on the equator");
    for (double lat : {90.0, 89.9999, 80.0, 66.5, 0.0, -66.5, -90.0, 1000.0}) {
      Sun s(179.0, lat, 14);
      s.Build();
      for (int day = 1; day <= 365; day += 4) {
        for (int hh = 0; hh < 24; hh += 5) {
          s.h.SetTime(2023, 1, 1, hh, 59, 0);
          s.h.Host().clock.now += 86400LL * (day - 1);
          s.block->DoVKE();
          for (int i = 0; i <= 4; ++i) ASSERT_TRUE(std::isfinite(s.Out(i))) << lat << " day " << day << " out" << i;
          for (int i : {3, 4}) {
            const uint32_t v = static_cast<uint32_t>(s.Out(i));
            ASSERT_LT(v / 65536, 24u) << lat << " day " << day;
            ASSERT_LT((v / 256) % 256, 60u) << lat << " day " << day;
          }
          ASSERT_GE(s.Out(1), 0);
          ASSERT_LT(s.Out(1), 360);
        }
      }
    }
  }
}

TEST(SunBlock, TimeValuesAreNormalisedIntoTheDay) {
  int32_t seconds = -1;
  EXPECT_EQ(Sun_TimeValue(-0.5, &seconds), TimeValue(23, 30));
  EXPECT_EQ(seconds, 23 * 3600 + 30 * 60);
  EXPECT_EQ(Sun_TimeValue(25.25, nullptr), TimeValue(1, 15));
  EXPECT_EQ(Sun_TimeValue(-1e-17, nullptr), TimeValue(0, 0));
  EXPECT_EQ(Sun_TimeValue(std::nan(""), nullptr), TimeValue(0, 0));
}

TEST(SunBlock, EvaluatesEverySecondFromTheSixtySecondSecondOn) {
  Sun s(16.37, 48.2, 2);
  s.Build();
  s.At(2023, 6, 21, 12, 0, true);
  s.h.ClearSent();
  s.h.Run(61000);
  EXPECT_TRUE(s.h.Sent({5, 0, 1}).empty());
  s.h.Run(1000);
  EXPECT_EQ(s.h.Sent({5, 0, 1}).size(), 1u);
}

}  // namespace
