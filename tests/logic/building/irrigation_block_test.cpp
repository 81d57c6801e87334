// Irrigation block: zones in turn, pause, release and watering times on
// their group addresses.
#include "logic/building/irrigation_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypRain = 32;
const Ga kIrrigationRun{1, 4, 0}, kPause{1, 4, 1}, kRunning{1, 4, 2};

// Zone z: release 10/1/z, remaining minutes 10/2/z, seconds 10/3/z,
// watering time 10/4/z, valve 10/5/z.
Ga Release(int z) { return {10, 1, uint8_t(z)}; }
Ga Minutes(int z) { return {10, 2, uint8_t(z)}; }
Ga Seconds(int z) { return {10, 3, uint8_t(z)}; }
Ga WateringTime(int z) { return {10, 4, uint8_t(z)}; }
Ga ValveGa(int z) { return {10, 5, uint8_t(z)}; }

// A valve telegram: in which second of the watch, which zone, open or shut.
struct ValveChange {
  int second, zone, open;
  bool operator==(const ValveChange& o) const { return second == o.second && zone == o.zone && open == o.open; }
};

std::ostream& operator<<(std::ostream& os, const ValveChange& v) {
  return os << "{" << v.second << " s: zone " << v.zone << (v.open ? " open" : " shut") << "}";
}

struct Rain {
  explicit Rain(double zones) {
    rec.Param(0, zones).In(0, "run", kIrrigationRun, EIS_1).In(1, "pause", kPause, EIS_1).Out(0, "running", kRunning, EIS_1);
    const double groups[] = {10, 1, 10, 2, 10, 3, 10, 4, 10, 5};
    for (int i = 0; i < 10; ++i) rec.Param(1 + i, groups[i]);
  }
  CLogic_GUI_Control& Build() {
    block = &h.Add(rec);
    h.Start();
    return *block;
  }
  // Runs whole seconds and notes every valve telegram.
  std::vector<ValveChange> Watch(int seconds) {
    std::size_t seen = h.Host().RoutedCount();
    std::vector<ValveChange> changes;
    for (int s = 1; s <= seconds; ++s) {
      h.Run(1000);
      const std::vector<TelegramRecord> sent = h.Host().Telegrams();
      for (; seen < sent.size(); ++seen) {
        const TelegramRecord& t = sent[seen];
        if (t.dst_addr[0] == 10 && t.dst_addr[1] == 5)
          changes.push_back({s, t.dst_addr[2], static_cast<int>(eis_decode(t.eis_typ, t.data, 0))});
      }
    }
    return changes;
  }
  double Running() const { return block->Record().ValueOut[0]; }

  Rec rec{kTypRain};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(IrrigationBlock, ZonesRunInTurnAndTheProgramEndsItself) {
  Rain r(3);
  r.Build();
  for (int z = 1; z <= 3; ++z) r.h.Write(Release(z), 1, EIS_1);
  r.h.Write(WateringTime(1), 2, EIS_14);
  r.h.Write(WateringTime(2), 0, EIS_14);  // counts as 1
  r.h.Write(WateringTime(3), 1, EIS_14);
  r.h.Write(kIrrigationRun, 1, EIS_1);
  r.h.ClearSent();

  EXPECT_EQ(r.Watch(250), (std::vector<ValveChange>{
                                 {1, 1, 1}, {121, 1, 0}, {121, 2, 1}, {181, 2, 0}, {181, 3, 1}, {241, 3, 0}}));
  EXPECT_EQ(r.Running(), 0);
  EXPECT_EQ(r.block->Record().ValueIn[0], 0);
  EXPECT_EQ(r.h.Sent(kIrrigationRun), std::vector<double>{0});  // the switch goes off on the bus
  // The remaining time of the running zone went out every second.
  const std::vector<double> minutes = r.h.Sent(Minutes(1));
  const std::vector<double> seconds = r.h.Sent(Seconds(1));
  ASSERT_GE(minutes.size(), 120u);
  EXPECT_EQ(minutes[0], 1);
  EXPECT_EQ(seconds[0], 59);
  EXPECT_EQ(seconds[1], 58);
}

TEST(IrrigationBlock, PauseHoldsTheTimeAndAReleaseJoinsInZoneOrder) {
  Rain r(2);
  r.Build();
  r.h.Write(Release(2), 1, EIS_1);
  r.h.Write(kIrrigationRun, 1, EIS_1);
  r.h.ClearSent();
  EXPECT_EQ(r.Watch(10), (std::vector<ValveChange>{{1, 2, 1}}));  // zone 1 is passed over

  r.h.Write(kPause, 1, EIS_1);
  EXPECT_EQ(r.Watch(5), (std::vector<ValveChange>{{1, 2, 0}}));
  EXPECT_EQ(r.Running(), 0);
  EXPECT_EQ(r.h.Sent(Seconds(2)).back(), 50);  // the time stood still

  r.h.Write(kPause, 0, EIS_1);
  EXPECT_EQ(r.Watch(5), (std::vector<ValveChange>{{1, 2, 1}}));
  EXPECT_EQ(r.Running(), 1);

  // Zone 1 released now: it comes first in order, zone 2 waits with its time.
  r.h.Write(Release(1), 1, EIS_1);
  EXPECT_EQ(r.Watch(100), (std::vector<ValveChange>{{1, 1, 1}, {1, 2, 0}, {61, 1, 0}, {61, 2, 1}}));
  EXPECT_EQ(r.h.Sent(Seconds(2)).back(), 5);
}

TEST(IrrigationBlock, WateringTimeOfARunningZoneAndWhatTelegramsAreTaken) {
  Rain r(40);  // more than 32 zones: 32
  r.Build();
  r.h.Write(Release(32), 1, EIS_1);
  r.h.Write(Release(33), 1, EIS_1);
  r.h.Write(WateringTime(32), 10, EIS_14);
  // Read requests carry no value and change nothing.
  r.h.Write(Release(32), 0, EIS_1, CMD_READ);
  r.h.Write(WateringTime(32), 0, EIS_14, CMD_READ);
  r.h.Write(kIrrigationRun, 1, EIS_1);
  r.h.ClearSent();
  EXPECT_EQ(r.Watch(360), (std::vector<ValveChange>{{1, 32, 1}}));
  EXPECT_EQ(r.h.Sent(Minutes(32)).back(), 4);

  r.h.Write(ValveGa(32), 0, EIS_1, CMD_READ);
  // 10 -> 5 minutes after 6 minutes: that zone is done at once.
  r.h.Write(WateringTime(32), 5, EIS_14);
  EXPECT_EQ(r.h.Sent(Minutes(32)).back(), 0);
  EXPECT_EQ(r.Watch(2), (std::vector<ValveChange>{{1, 32, 0}}));
  EXPECT_EQ(r.Running(), 0);
}

}  // namespace
