// Power stage block: shed and release order with the hysteresis, blocked
// stages, the hold-off after a period change, power from the pulse
// intervals, and the stage telegrams on the bus.
#include "logic/building/power_stage_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/building/bus_block.h"

using namespace logic_test;

namespace {

constexpr int kTypPowerStage = 36;

Ga BlockAddr(int i) { return {5, 1, static_cast<uint8_t>(i)}; }
Ga StageAddr(int i) { return {5, 2, static_cast<uint8_t>(i)}; }

// 1 kWh per pulse, 50 % hysteresis, four stages on 5/2/i blocked from 5/1/i;
// 36 kW allowed, so the allowance grows by 0.01 kWh a second.
struct PowerStage : BusBlock {
  PowerStage() : BusBlock(kTypPowerStage, 4, 7) {
    rec.Param(1, 1000).Param(3, 50).Param(4, 4).Param(5, 5).Param(6, 1).Param(7, 5).Param(8, 2);
    rec.InConst(2, 36).InConst(3, 1);
  }
  CLogic_GUI_Control_DUO_MAX& Start() {
    stage = &static_cast<CLogic_GUI_Control_DUO_MAX&>(Build());
    return *stage;
  }
  void Pulse() {
    Set(0, 1);
    Set(0, 0);
  }
  // Runs the server's schedule up to `s` seconds after the start.
  void RunTo(int s) {
    h.Run((s - now) * 1000);
    now = s;
  }
  std::vector<int> Stages() const {
    std::vector<int> set;
    for (int i = 0; i < 4; ++i) set.push_back(stage->StageSet(i) ? 1 : 0);
    return set;
  }
  // The last state each stage was sent with (-1: never sent).
  std::vector<int> OnBus() const {
    std::vector<int> sent;
    for (int i = 0; i < 4; ++i) {
      const std::vector<double> v = h.Sent(StageAddr(i));
      sent.push_back(v.empty() ? -1 : static_cast<int>(v.back()));
    }
    return sent;
  }

  CLogic_GUI_Control_DUO_MAX* stage = nullptr;
  int now = 0;
};

TEST(PowerStage, ShedsInOrderAndReleasesLastFirstBelowTheHysteresis) {
  struct Row {
    int at;  // seconds after the first pulse
    std::vector<int> stages;
    double step;  // out6
  };
  const Row rows[] = {
      {150, {1, 0, 0, 0}, 1},   // 2 kWh against 1.5
      {151, {1, 1, 0, 0}, 2},   // 3 against 1.51
      {250, {1, 1, 1, 0}, 3},   // 4 against 2.5
      {500, {1, 1, 1, 1}, 4},   // 5 against 5: at the allowance sheds too
      {501, {1, 1, 1, 1}, 4},   // nothing left to shed
      {1000, {1, 1, 1, 1}, 0},  // 7 within 5 .. 10: nothing due
      {1700, {1, 1, 1, 0}, 2},  // 8 below 17 - 50 %: the last one back
      {1900, {1, 1, 0, 0}, 1},
  };
  PowerStage p;
  p.Start();
  p.Pulse();
  for (const Row& r : rows) {
    p.RunTo(r.at);
    p.Pulse();
    EXPECT_EQ(p.Stages(), r.stages) << r.at;
    EXPECT_EQ(p.Out(6), r.step) << r.at;
    EXPECT_EQ(p.OnBus(), r.stages) << r.at;
  }
  EXPECT_EQ(p.Out(1), 9);
  EXPECT_DOUBLE_EQ(p.Out(0), 19);
  const std::vector<TelegramRecord> sent = p.h.SentTo(StageAddr(3));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().cmd, CMD_WRITE);
  EXPECT_EQ(sent.back().eis_typ, EIS_1);
  EXPECT_EQ(sent.back().len, 1);
  EXPECT_EQ(sent.back().from, FROM_LOGIC);
}

TEST(PowerStage, BlockedStageIsClearedAndPassedOver) {
  PowerStage p;
  p.Start();
  p.Pulse();
  for (int at : {150, 151, 250}) {
    p.RunTo(at);
    p.Pulse();
  }
  ASSERT_EQ(p.Stages(), (std::vector<int>{1, 1, 1, 0}));

  p.h.Write(BlockAddr(2), 1, EIS_1);
  p.h.Write(BlockAddr(2), 0, EIS_1, CMD_READ);  // a read carries no state
  EXPECT_TRUE(p.stage->StageBlocked(2));
  p.RunTo(300);
  p.Pulse();
  EXPECT_EQ(p.Stages(), (std::vector<int>{1, 1, 0, 1}));
  EXPECT_EQ(p.Out(6), 4);
  p.RunTo(301);
  p.Pulse();
  EXPECT_EQ(p.Stages(), (std::vector<int>{1, 1, 0, 1}));  // never set while blocked
  EXPECT_EQ(p.OnBus(), (std::vector<int>{1, 1, 0, 1}));

  p.h.Write(BlockAddr(2), 0, EIS_1);
  p.RunTo(302);
  p.Pulse();
  EXPECT_EQ(p.Stages(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(p.Out(6), 3);
}

TEST(PowerStage, NoStageIsSetDuringTheHoldOffAfterAPeriodChange) {
  // 360 kW: the allowance grows by 0.1 kWh a second.
  PowerStage p;
  p.rec.InConst(2, 360);
  p.Start();
  p.Set(1, 1);  // a new period: 30 s hold-off
  p.Pulse();
  p.RunTo(20);
  p.Pulse();
  p.Pulse();
  EXPECT_EQ(p.Out(1), 3);
  EXPECT_DOUBLE_EQ(p.Out(0), 2);
  EXPECT_EQ(p.Stages(), (std::vector<int>{0, 0, 0, 0}));
  p.RunTo(29);
  p.Pulse();
  EXPECT_EQ(p.Stages(), (std::vector<int>{0, 0, 0, 0}));
  p.RunTo(30);
  p.Pulse();
  EXPECT_EQ(p.Stages(), (std::vector<int>{1, 0, 0, 0}));

  p.Set(1, 2);  // the measurements restart, the stages stay
  for (int k = 0; k <= 4; ++k) EXPECT_EQ(p.Out(k), 0) << k;
  EXPECT_EQ(p.Stages(), (std::vector<int>{1, 0, 0, 0}));
}

TEST(PowerStage, PowerAndTrendFromThePulseIntervals) {
  PowerStage p;
  p.rec.Param(1, 1);  // 1 Wh per pulse
  p.Start();
  p.Pulse();  // the first pulse only starts the period
  EXPECT_DOUBLE_EQ(p.Out(1), 0.001);
  EXPECT_EQ(p.Out(2), 0);
  EXPECT_TRUE(p.h.SentTo(StageAddr(0)).empty());

  struct Row {
    int at;
    double power, trend;
  };
  const Row rows[] = {{36, 0.1, 1}, {54, 0.2, 1}, {126, 0.05, -1}, {126, 3.6, 1}};  // same second: 1 s
  for (const Row& r : rows) {
    p.RunTo(r.at);
    p.Pulse();
    EXPECT_DOUBLE_EQ(p.Out(2), r.power) << r.at;
    EXPECT_EQ(p.Out(5), r.trend) << r.at;
  }
  EXPECT_DOUBLE_EQ(p.Out(1), 0.005);
  EXPECT_DOUBLE_EQ(p.Out(3), 0.1 + 0.2 + 0.05 + 3.6);
  EXPECT_DOUBLE_EQ(p.Out(4), 0.005 * 3600 / 126);
}

TEST(PowerStage, SettingTheDateChangesNoInterval) {
  PowerStage p;
  p.Start();
  p.Pulse();
  p.RunTo(150);
  p.h.Host().clock.now += 3600;
  p.RunTo(151);
  EXPECT_DOUBLE_EQ(p.Out(0), 36 * 151 / 3600.0);
  p.Pulse();
  EXPECT_DOUBLE_EQ(p.Out(2), 1000 * 3600 / 151.0 / 1000);
}

TEST(PowerStage, LockedBlockSendsNoStageAndSetsBackAfterwards) {
  PowerStage p;
  p.rec.Lock("lock", {1, 2, 0});
  p.Start();
  p.Pulse();
  p.RunTo(150);
  p.Pulse();
  ASSERT_EQ(p.OnBus(), (std::vector<int>{1, 0, 0, 0}));

  p.h.Write({1, 2, 0}, 1, EIS_1);
  p.h.ClearSent();
  p.Pulse();
  p.h.Write(StageAddr(0), 0, EIS_1);  // someone switches stage 0 off
  p.RunTo(160);
  EXPECT_EQ(p.OnBus(), (std::vector<int>{-1, -1, -1, -1}));

  p.h.Write({1, 2, 0}, 0, EIS_1);
  p.RunTo(161);
  EXPECT_EQ(p.h.Sent(StageAddr(0)), (std::vector<double>{1}));
  EXPECT_TRUE(p.h.Sent(StageAddr(1)).empty());
}

TEST(PowerStage, StagesRepeatEveryZyklSeconds) {
  PowerStage p;
  p.rec.Zykl(10);
  p.Start();
  p.RunTo(30);
  EXPECT_EQ(p.h.Sent(StageAddr(0)), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(p.h.Sent(StageAddr(3)), (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(p.h.Sent(StageAddr(4)).empty());
}

TEST(PowerStage, StageCountFollowsTheLimits) {
  struct Row {
    double configured, stages;
  };
  for (const Row& r : {Row{0, 8}, Row{-3, 8}, Row{300, 255}, Row{2, 2}}) {
    PowerStage p;
    p.rec.Param(4, r.configured).Zykl(1);
    p.Start();
    EXPECT_EQ(p.block->Record().Param[4], r.stages);
    p.RunTo(1);
    const int n = static_cast<int>(r.stages);
    EXPECT_EQ(p.h.Sent(StageAddr(n - 1)).size(), 1u) << r.configured;
    EXPECT_TRUE(p.h.Sent(StageAddr(n)).empty()) << r.configured;
  }
}

}  // namespace
