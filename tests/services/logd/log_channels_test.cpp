// Which telegrams a log channel turns into records, and when: the filters of
// a direct channel, the first channel of an address, cycles, periods and the
// 55 s write delay of timed channels.
#include "services/logd/log_channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "logd_fixture.h"

namespace {

// Channels plus a clock that ticks one second at a time.
class Channels {
 public:
  explicit Channels(const std::vector<ChannelSpec>& specs) {
    std::vector<LogChannelConfig> configs;
    for (const auto& s : specs) configs.push_back(make_channel(s));
    ch.Load(configs);
  }
  // Returns whether the telegram was queued at once.
  bool send(double value, uint8_t sub = 1) {
    LogRecord r;
    if (!ch.OnTelegram(make_tgm(1, 2, sub, value), clock.t, r)) return false;
    queue.push_back(r);
    return true;
  }
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      std::tm prev{}, now{};
      clock.Local(clock.t, prev);
      ++clock.t;
      clock.Local(clock.t, now);
      ch.OnTick(clock.t, now, prev, queue);
    }
  }
  std::vector<double> values() const {
    std::vector<double> v;
    for (const auto& r : queue) v.push_back(r.value);
    return v;
  }

  CLogChannels ch;
  TestClock clock;
  std::vector<LogRecord> queue;
};

struct DirectCase {
  const char* name;
  ChannelSpec setup;
  std::vector<double> in;
  std::vector<double> out;
};

TEST(LogdChannels, DirectChannelFilters) {
  const DirectCase cases[] = {
      {"changes only", {1, 2, 1}, {21.0, 21.0, 22.0}, {21.0, 22.0}},
      {"every value", {1, 2, 1, 5, 0}, {21.0, 21.0, 22.0}, {21.0, 21.0, 22.0}},
      {"hysteresis", {1, 2, 1, 5, 1, 0.5}, {21.0, 21.3, 21.6}, {21.0, 21.6}},
      {"hysteresis by its amount", {1, 2, 1, 5, 1, -0.5}, {21.0, 21.3, 21.6}, {21.0, 21.6}},
      // The last written value starts at 0.0.
      {"first zero is no change", {1, 2, 1}, {0.0, 1.0}, {1.0}},
      {"inactive channel", {1, 2, 1, 5, 1, 0.0, 0, 0, 0}, {21.0, 22.0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channels t({c.setup});
    for (double v : c.in) t.send(v);
    ASSERT_EQ(t.queue.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(t.queue[i].value, c.out[i], 1e-9);
  }
}

TEST(LogdChannels, RecordCarriesTelegramAndUnitFields) {
  Channels t({{1, 2, 1, 9}});
  TelegramRecord tg = make_tgm(1, 2, 1, 4.5, 9, CMD_RESPONSE);
  LogRecord r;
  ASSERT_TRUE(t.ch.OnTelegram(tg, 1234, r));
  EXPECT_EQ(r.src_addr[0], 1);
  EXPECT_EQ(r.src_addr[2], 12);
  EXPECT_EQ(r.dst_addr[1], 2);
  EXPECT_EQ(r.eis_typ, 9);
  EXPECT_EQ(r.cmd, CMD_RESPONSE);
  EXPECT_DOUBLE_EQ(r.value, 4.5);
  EXPECT_EQ(r.time, 1234);
}

TEST(LogdChannels, OnlyTheFirstActiveChannelOfAnAddressRecords) {
  // Channel 0 is inactive, 1 and 2 share 1/2/1: only 1 decides (it drops
  // repeats; 2 would have taken them).
  Channels t({{1, 2, 1, 5, 1, 0.0, 0, 0, 0}, {1, 2, 1, 5, 1}, {1, 2, 1, 5, 0}, {1, 2, 7, 5, 0}});
  EXPECT_EQ(t.ch.Size(), 3u);
  t.send(5.0);
  t.send(5.0);
  t.send(6.0, 7);
  t.send(6.0, 9);  // no channel
  EXPECT_EQ(t.values(), (std::vector<double>{5.0, 6.0}));
}

TEST(LogdChannels, CycleWritesThePendingValue55sAfterFiring) {
  Channels t({{1, 2, 1, 5, 1, 0.0, 60}});
  EXPECT_FALSE(t.send(20.0));
  t.tick();  // fires at once: the countdown starts at 0
  t.tick(30);
  t.send(21.0);  // replaces the pending record, its time included
  const int64_t sent_at = t.clock.t;
  t.tick(23);
  EXPECT_TRUE(t.queue.empty());
  t.tick();  // 54 ticks after the firing one
  ASSERT_EQ(t.queue.size(), 1u);
  EXPECT_DOUBLE_EQ(t.queue[0].value, 21.0);
  EXPECT_EQ(t.queue[0].time, sent_at);
  // 21.0 arrived after the firing, so the next cycle (at 61 s) writes it
  // once more; after that nothing new came and changes-only writes nothing.
  t.tick(200);
  ASSERT_EQ(t.queue.size(), 2u);
  EXPECT_EQ(t.queue[1].time - sent_at, 30);
}

TEST(LogdChannels, CycleWithoutChangesOnlyRepeatsTheLastValue) {
  Channels t({{1, 2, 1, 5, 0, 0.0, 60}});
  t.send(20.0);
  t.tick(60 * 4);
  // Fired at 1, 61, 121, 181 s and queued 54 s later each time.
  ASSERT_EQ(t.queue.size(), 4u);
  for (const auto& r : t.queue) EXPECT_DOUBLE_EQ(r.value, 20.0);
  EXPECT_EQ(t.queue[1].time - t.queue[0].time, 60);
}

TEST(LogdChannels, PeriodModes) {
  auto tm_of = [](int year, int mon, int mday, int hour, int min) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_isdst = 0;
    const time_t tt = timegm(&t);
    gmtime_r(&tt, &t);
    return t;
  };
  struct Case {
    int mode;
    std::tm prev, now;
    bool fires;
  };
  const Case cases[] = {
      {1, tm_of(2023, 11, 14, 10, 0), tm_of(2023, 11, 14, 10, 1), true},
      {1, tm_of(2023, 11, 14, 10, 1), tm_of(2023, 11, 14, 10, 1), false},
      {2, tm_of(2023, 11, 14, 10, 59), tm_of(2023, 11, 14, 11, 0), true},
      {2, tm_of(2023, 11, 14, 10, 0), tm_of(2023, 11, 14, 10, 1), false},
      {3, tm_of(2023, 11, 14, 23, 59), tm_of(2023, 11, 15, 0, 0), true},
      {3, tm_of(2023, 11, 14, 22, 59), tm_of(2023, 11, 14, 23, 0), false},
      {4, tm_of(2023, 11, 12, 23, 59), tm_of(2023, 11, 13, 0, 0), true},   // Sunday -> Monday
      {4, tm_of(2023, 11, 13, 23, 59), tm_of(2023, 11, 14, 0, 0), false},  // Monday -> Tuesday
      {5, tm_of(2023, 11, 30, 23, 59), tm_of(2023, 12, 1, 0, 0), true},
      {5, tm_of(2023, 11, 14, 23, 59), tm_of(2023, 11, 15, 0, 0), false},
      {6, tm_of(2023, 12, 31, 23, 59), tm_of(2024, 1, 1, 0, 0), true},
      {6, tm_of(2024, 1, 1, 23, 59), tm_of(2024, 1, 2, 0, 0), false},
      {6, tm_of(2023, 11, 30, 23, 59), tm_of(2023, 12, 1, 0, 0), false},
      {0, tm_of(2023, 12, 31, 23, 59), tm_of(2024, 1, 1, 0, 0), false},
      {7, tm_of(2023, 12, 31, 23, 59), tm_of(2024, 1, 1, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(CLogChannels::PeriodFires(c.mode, c.now, c.prev), c.fires);
  }
}

TEST(LogdChannels, MinuteChannelWritesOneRecordPerMinuteWithTheLatestValue) {
  Channels t({{1, 2, 1, 5, 1, 0.0, 0, 1}});
  t.clock.t = 1700000000 - 20;  // 22:13:00
  std::vector<double> expected;
  double v = 10.0;
  for (int s = 0; s < 180; s += 5) {
    t.send(v);
    v += 1.0;
    t.tick(5);
  }
  // Minute changes at 22:14, 22:15 (22:16 is still in its delay); each
  // record holds the value sent last before 55 s after the change.
  ASSERT_EQ(t.queue.size(), 2u);
  EXPECT_DOUBLE_EQ(t.queue[0].value, 10.0 + (60 + 50) / 5);
  EXPECT_DOUBLE_EQ(t.queue[1].value, 10.0 + (120 + 50) / 5);
}

TEST(LogdChannels, TimedChannelsCompareWithZero) {
  // A timed channel's filters never see what it wrote: a steady value is
  // written once per cycle or period, and a changes-only timed channel never
  // writes 0.0.
  struct Case {
    const char* name;
    ChannelSpec setup;
    std::vector<double> values;  // sent in turn, one every `every` seconds
    int every, seconds;
    std::vector<double> out;
  };
  const Case cases[] = {
      // Fires at 1 s, 57 s and 113 s; each record 54 s later.
      {"2 s cycle, steady value", {1, 2, 1, 5, 1, 0.0, 2}, {21.5}, 1, 150, {21.5, 21.5}},
      // From 22:13:20 the minute changes at 40, 100, 160, 220 and 280 s.
      {"minute channel, steady value", {1, 2, 1, 5, 1, 0.0, 0, 1}, {21.5}, 5, 300, {21.5, 21.5, 21.5, 21.5}},
      // 21.6 lies within 1.0 of the 21.5 written before, not of 0.0.
      {"hysteresis against 0.0", {1, 2, 1, 5, 1, 1.0, 10}, {21.5, 21.6}, 60, 120, {21.5, 21.6}},
      {"changes only, a drop to 0.0", {1, 2, 1, 5, 1, 0.0, 10}, {21.0, 0.0, 0.0, 0.0}, 30, 240, {21.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channels t({c.setup});
    for (int s = 0, i = 0; s < c.seconds; s += c.every, ++i) {
      t.send(c.values[std::min<std::size_t>(static_cast<std::size_t>(i), c.values.size() - 1)]);
      t.tick(c.every);
    }
    EXPECT_EQ(t.values(), c.out);
  }
}

TEST(LogdChannels, TimedChannelWithoutAPassingValueWritesNothing) {
  // Every value so far fell inside the hysteresis: there is no record to
  // repeat, even though the cycle ignores changes.
  Channels t({{1, 2, 1, 5, 0, 5.0, 10}});
  t.send(1.0);
  t.tick(120);
  EXPECT_TRUE(t.queue.empty());
  t.send(7.0);
  t.tick(60);
  ASSERT_FALSE(t.queue.empty());
  EXPECT_DOUBLE_EQ(t.queue[0].value, 7.0);
  EXPECT_EQ(t.queue[0].dst_addr[2], 1);
}

TEST(LogdChannels, TimedChannelNeedsAUnitType) {
  Channels t({{1, 2, 1, 0, 0, 0.0, 10}});
  t.send(3.0);
  t.tick(120);
  EXPECT_TRUE(t.queue.empty());
}

}  // namespace
