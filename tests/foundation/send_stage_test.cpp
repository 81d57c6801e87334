// The send stage of a line and the writers' queue under it: a flood fills
// only its own share and the writers take turns on the line (the issue's
// panel beside a web user who writes as fast as he can), what waits while
// the line is down goes first when it is back, a line that drops says what
// it dropped, and the program's stop sends within its deadline and counts
// the rest. The stage runs on the test's thread here; the daemon base
// drives it from its worker (daemon_test.cpp, the KNX daemon's tests).
#include "foundation/send_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/group_owners.h"
#include "foundation/telegram_writer.h"
#include "foundation/writer_queue.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"

namespace {

TelegramRecord StageTelegram(uint8_t main, uint8_t sub) {
  TelegramRecord t{};
  t.cmd = CMD_WRITE;
  t.dst_addr[0] = main;
  t.dst_addr[2] = sub;
  return t;
}

std::string StageAddress(const TelegramRecord& t) {
  return std::to_string(t.dst_addr[0]) + "/" + std::to_string(t.dst_addr[2]);
}

// A line the test sets up and down; it records what it took.
class StageLine : public CSendStage::Line {
 public:
  LineSend Send_One(const TelegramRecord& t) override {
    ++tries;
    // The program's stop begins while the line has the telegram in hand.
    if (stop_in_send) stopping = true;
    if (!link) return LineSend::kNoLink;
    if (fail) return LineSend::kFailed;
    sent.push_back(t);
    if (clock != nullptr) clock->Advance(ms_per_send);
    return LineSend::kSent;
  }
  bool Up() const override { return link; }
  bool Holds_While_Down() const override { return holds; }
  bool Stopped() const override { return stopping; }
  bool Stopping() const override { return stopping; }
  const char* Name() const override { return "LINE"; }

  bool link = true;
  bool fail = false;
  bool holds = true;
  bool stopping = false;
  bool stop_in_send = false;
  int tries = 0;
  ManualClock* clock = nullptr;
  int ms_per_send = 0;
  std::vector<TelegramRecord> sent;
};

const TelegramWriter kStageFlood{FROM_WEBAPP, 4};
const TelegramWriter kStagePanel{FROM_QVN, 12};

// A full queue takes from the writer with the most, in either kind; the
// items come in the order they came, or with the writers taking turns.
template <class Queue>
void StageQueueCase(const std::vector<int>& order_expected) {
  const TelegramWriter a{1, 1}, b{1, 2}, c{2, 0};
  Queue q(6);
  for (int i = 0; i < 4; ++i) q.push(i, a);
  q.push(10, b);
  q.push(20, c);
  // Full: a holds the most and gives up its oldest, for b's and its own.
  TelegramWriter dropped{};
  EXPECT_TRUE(q.push(11, b, &dropped));
  EXPECT_EQ(dropped, a);
  EXPECT_TRUE(q.push(4, a, &dropped));
  EXPECT_EQ(dropped, a);
  EXPECT_EQ(q.size(), 6u);
  EXPECT_EQ(q.count_of(a), 3u);

  std::vector<int> order;
  int item = 0;
  TelegramWriter w{};
  ASSERT_TRUE(q.pop(item, &w));
  EXPECT_EQ(item, 2);
  EXPECT_EQ(w, a);
  // Put back, it comes again first.
  q.push_front(item, w);
  while (q.pop(item)) order.push_back(item);
  EXPECT_EQ(order, order_expected);
  EXPECT_FALSE(q.pop(item));
  EXPECT_EQ(q.writers(), 0u);
}

TEST(WriterQueue, AFullQueueTakesFromTheWriterWithTheMostInEitherKind) {
  {
    SCOPED_TRACE("in the order they came");
    StageQueueCase<qv::WriterQueue<int>>({2, 3, 10, 20, 11, 4});
  }
  {
    SCOPED_TRACE("the writers in turn");
    StageQueueCase<qv::WriterTurnQueue<int>>({2, 10, 20, 3, 11, 4});
  }
  // A flood against a stalled taker: its drops never make the queue grow,
  // and what stays keeps its order.
  qv::WriterQueue<int> q(100);
  const TelegramWriter flood{3, 3}, panel{4, 4};
  for (int i = 0; i < 100000; ++i) {
    q.push(i, flood);
    if (i % 1000 == 0) q.push(-i, panel);
  }
  EXPECT_EQ(q.size(), 100u);
  EXPECT_EQ(q.count_of(panel), 50u);
  std::vector<int> kept;
  q.for_each([&](int x, TelegramWriter) { kept.push_back(x); });
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), -50000);
  EXPECT_EQ(kept.back(), 99999);
}

// The queue in the order of arrival against a plain list, through fills
// past its limit, partial drains, items put back and refills from empty: the
// order, each writer's count, and every drop from a writer holding the most,
// its oldest item.
TEST(WriterQueue, KeepsOrderAndSharesThroughFillsDrainsAndRefills) {
  constexpr std::size_t kLimit = 16;
  const TelegramWriter writers[] = {{1, 1}, {1, 2}, {2, 0}, {5, 7}};
  qv::WriterQueue<int> q(kLimit);
  std::deque<std::pair<int, TelegramWriter>> model;
  auto count = [&](TelegramWriter w) {
    return static_cast<std::size_t>(
        std::count_if(model.begin(), model.end(), [&](const auto& e) { return e.second == w; }));
  };
  std::mt19937 rng(11);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const int phase = (step / 500) % 3;  // filling past the limit, draining, mixed
    const unsigned roll = rng() % 100;
    if (roll < (phase == 0 ? 75u : phase == 1 ? 20u : 48u)) {
      // Mostly the first writer, so that one writer holds the most.
      const TelegramWriter w = writers[rng() % 3 == 0 ? rng() % 4 : 0];
      TelegramWriter dropped{};
      const bool full = model.size() >= kLimit;
      ASSERT_EQ(q.push(next, w, &dropped), full);
      if (full) {
        for (const TelegramWriter& x : writers) ASSERT_GE(count(dropped), count(x));
        model.erase(std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.second == dropped; }));
      }
      model.emplace_back(next++, w);
    } else if (roll < 99 || model.empty()) {
      int item = 0;
      TelegramWriter w{};
      ASSERT_EQ(q.pop(item, &w), !model.empty());
      if (model.empty()) continue;
      ASSERT_EQ(item, model.front().first);
      ASSERT_EQ(w, model.front().second);
      if (rng() % 4 == 0) {
        q.push_front(item, w);
      } else {
        model.pop_front();
      }
    } else {
      // Emptied: the next fill begins afresh.
      int item = 0;
      while (q.pop(item)) {
      }
      model.clear();
    }
    ASSERT_EQ(q.size(), model.size());
    for (const TelegramWriter& x : writers) ASSERT_EQ(q.count_of(x), count(x));
  }
  std::vector<int> order;
  q.for_each([&](int x, TelegramWriter) { order.push_back(x); });
  ASSERT_EQ(order.size(), model.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], model[i].first);
}

// The case at the stage: a web user writes his switch as fast as he
// can while a panel writes 20 values; the line takes one telegram for every
// 500 he writes. Every one of the panel's reaches the line, each within a
// few sends, and his loss is said once, naming him.
TEST(SendStage, AFloodFillsOnlyItsShareAndThePanelGetsItsTurns) {
  LogCapture log;
  StageLine line;
  CSendStage stage(line, {"the bus", "the bus link"}, 1000);
  stage.Open();
  std::vector<std::size_t> waited;  // sends between a panel write and its going out
  std::size_t sends = 0;
  std::vector<std::size_t> queued_at(20);
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 500; ++i) stage.Queue(StageTelegram(1, 1), kStageFlood);
    if (round % 5 == 0 && round / 5 < 20) {
      queued_at[round / 5] = sends;
      stage.Queue(StageTelegram(2, static_cast<uint8_t>(round / 5)), kStagePanel);
    }
    stage.Send_Some(0);  // one telegram
    ++sends;
    const TelegramRecord& last = line.sent.back();
    if (last.dst_addr[0] == 2) waited.push_back(sends - queued_at[last.dst_addr[2]]);
  }
  ASSERT_EQ(waited.size(), 20u);
  for (std::size_t w : waited) EXPECT_LE(w, 2u);
  EXPECT_EQ(stage.Dropped_For_Room() + stage.Size() + line.sent.size(), 200u * 500u + 20u);
  EXPECT_EQ(stage.Size(), 999u);
  EXPECT_EQ(log.Count("LINE::1000 telegrams queued for the bus: 1 of WEBAPP connection 4 dropped for room, the oldest "
                      "first\n"),
            1);
  EXPECT_EQ(log.Count("dropped for room"), 1);  // the rest within the minute: counted for the next line
}

// The writers take turns, but the last write to an address stays the last
// on the line: a write to an address another writer's telegrams wait for
// goes behind them, in the line's normal flow, the line down or up.
TEST(SendStage, AWriteNeverOvertakesAnEarlierOneToItsAddress) {
  for (const bool down_first : {false, true}) {
    SCOPED_TRACE(down_first ? "the line down while they are queued" : "the line up");
    StageLine line;
    CSendStage stage(line, {"the bus", "the bus link"}, 1000);
    stage.Open();
    auto write = [&](uint8_t main, uint8_t sub, uint8_t value, TelegramWriter w) {
      TelegramRecord t = StageTelegram(main, sub);
      t.data[0] = value;
      stage.Queue(t, w);
    };
    if (down_first) {
      line.link = false;
      write(9, 9, 0, kStageFlood);
      stage.Send_Some(0);  // tried, and held for the line
      ASSERT_EQ(stage.Size(), 1u);
    }
    for (uint8_t v = 1; v <= 50; ++v) write(1, 1, v, kStageFlood);
    write(2, 1, 7, kStagePanel);
    write(1, 1, 99, kStagePanel);  // the panel's switch-off comes after all of his
    line.link = true;
    while (stage.Send_Some(0)) {
    }
    std::vector<int> to_1_1;
    std::size_t panel_2_1_at = 0;
    for (std::size_t i = 0; i < line.sent.size(); ++i) {
      if (line.sent[i].dst_addr[0] == 1) to_1_1.push_back(line.sent[i].data[0]);
      if (line.sent[i].dst_addr[0] == 2) panel_2_1_at = i;
    }
    ASSERT_EQ(to_1_1.size(), 51u);
    EXPECT_EQ(to_1_1.back(), 99);
    for (std::size_t i = 0; i + 1 < to_1_1.size(); ++i) EXPECT_EQ(to_1_1[i], static_cast<int>(i) + 1);
    // The panel's other write still has its turn, not after the flood.
    EXPECT_LE(panel_2_1_at, 3u);
  }
}

// The table of addresses and owners against a plain map, through growth and
// removals in every order (a removal moves entries up in the table).
TEST(GroupOwners, KeepsEveryAddressAndItsOwnerThroughAddsAndRemoves) {
  qv::GroupOwners owners;
  std::map<int, std::pair<TelegramWriter, int>> model;
  std::mt19937 rng(7);
  std::vector<TelegramRecord> queued;
  for (int step = 0; step < 20000; ++step) {
    if (queued.empty() || rng() % 3 != 0) {
      TelegramRecord t = StageTelegram(static_cast<uint8_t>(rng() % 40), static_cast<uint8_t>(rng() % 200));
      const TelegramWriter w{FROM_QVN, static_cast<int32_t>(rng() % 5)};
      const int key = t.dst_addr[0] * 256 + t.dst_addr[2];
      auto it = model.find(key);
      const TelegramWriter expected = it == model.end() ? w : it->second.first;
      if (it == model.end()) it = model.emplace(key, std::make_pair(w, 0)).first;
      ++it->second.second;
      ASSERT_EQ(owners.Add(t, w), expected);
      queued.push_back(t);
    } else {
      const std::size_t i = rng() % queued.size();
      const TelegramRecord t = queued[i];
      queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(i));
      const int key = t.dst_addr[0] * 256 + t.dst_addr[2];
      if (--model[key].second == 0) model.erase(key);
      owners.Remove(t);
    }
    ASSERT_EQ(owners.size(), model.size());
  }
  owners.Clear();
  EXPECT_EQ(owners.size(), 0u);
  EXPECT_EQ(owners.Add(StageTelegram(1, 1), kStagePanel), kStagePanel);
}

TEST(SendStage, WhatWaitsForTheLineGoesFirstWhenItIsBack) {
  LogCapture log;
  StageLine line;
  line.link = false;
  CSendStage stage(line, {"the bus", "the bus link"}, 3);
  stage.Open();
  for (uint8_t i = 0; i < 5; ++i) stage.Queue(StageTelegram(1, i), kStagePanel);
  EXPECT_FALSE(stage.Send_Some(100));  // the first finds no link: all wait
  EXPECT_EQ(stage.Size(), 3u);
  EXPECT_FALSE(stage.Ready());
  EXPECT_FALSE(stage.Send_Some(100));  // still down: nothing is tried
  line.link = true;
  while (stage.Send_Some(100)) {
  }
  std::vector<std::string> got;
  for (const TelegramRecord& t : line.sent) got.push_back(StageAddress(t));
  EXPECT_EQ(got, (std::vector<std::string>{"1/2", "1/3", "1/4"}));
  EXPECT_EQ(log.Count("LINE::3 telegrams that waited for the bus link sent, 2 older ones dropped for room\n"), 1);
}

// A line that drops while it is down (a pulled adapter) says what it
// dropped when it is back, or at the stop whatever its state, and then the
// stop's account fails.
TEST(SendStage, ALineThatDropsWhileDownSaysItWhenBackOrAtTheStop) {
  for (bool back : {true, false}) {
    SCOPED_TRACE(back ? "back before the stop" : "down at the stop");
    LogCapture log;
    StageLine line;
    line.link = false;
    line.holds = false;
    CSendStage stage(line, {"the bus", "the bus link"}, 100);
    stage.Open();
    for (uint8_t i = 0; i < 20; ++i) stage.Queue(StageTelegram(1, i), kStagePanel);
    while (stage.Send_Some(100)) {
    }
    EXPECT_EQ(stage.Done(), 20u);
    EXPECT_EQ(log.Count("dropped"), 0);
    if (back) {
      line.link = true;
      stage.Send_Some(100);
      EXPECT_EQ(log.Count("LINE::20 telegrams for the bus dropped while the bus link was down\n"), 1);
    }
    EXPECT_EQ(stage.Account_At_Stop(), back);
    EXPECT_EQ(log.Count("LINE::close - 20 telegrams for the bus dropped while the bus link was down\n"), back ? 0 : 1);
  }
}

// A line of several devices stays up while one of them is away: what it
// drops for that device is said at once, then once a minute with the
// count, and the rest at the stop.
std::atomic<int64_t> g_stage_now_ms{1000};
int64_t StageNowMs() { return g_stage_now_ms.load(); }

class DevicesLine : public StageLine {
 public:
  LineSend Send_One(const TelegramRecord& t) override {
    if (t.dst_addr[0] == 9) return LineSend::kNoLink;  // the device that is away
    return StageLine::Send_One(t);
  }
};

TEST(SendStage, ALineWhoseDeviceIsAwaySaysItsDropsOnceAMinute) {
  LogCapture log;
  DevicesLine line;
  line.holds = false;
  CSendStage stage(line, {"the devices", "a device"}, 100, &StageNowMs);
  stage.Open();
  const auto drop_lines = [&] { return log.Count("telegrams for the devices dropped while a device was down"); };
  const auto pass = [&](uint8_t main, int n) {
    for (int i = 0; i < n; ++i) stage.Queue(StageTelegram(main, static_cast<uint8_t>(i)), kStagePanel);
    while (stage.Send_Some(100)) {
    }
    stage.Send_Some(100);  // the next pass, which would say the drops
  };
  pass(9, 1);
  EXPECT_EQ(log.Count("LINE::1 telegrams for the devices dropped while a device was down\n"), 1);
  for (int i = 0; i < 5; ++i) pass(9, 2);
  pass(1, 3);  // the other devices take theirs meanwhile
  EXPECT_EQ(drop_lines(), 1);
  EXPECT_EQ(line.sent.size(), 3u);
  g_stage_now_ms += CSendStage::kDownSayMs;
  pass(9, 1);
  EXPECT_EQ(log.Count("LINE::10 telegrams for the devices dropped while a device was down\n"), 1);
  pass(9, 4);
  EXPECT_EQ(drop_lines(), 2);
  EXPECT_FALSE(stage.Account_At_Stop());
  EXPECT_EQ(log.Count("LINE::close - 5 telegrams for the devices dropped while a device was down\n"), 1);
}

// A line of several devices gives each its lane: the one that is away
// holds its own telegrams and the others go on. It is tried again after the
// hold-off, or at once when the daemon hears from it, and then what waited
// goes first, in its order, said with the device. Its telegrams share the
// bound: the lane holding the most gives up its oldest. At the stop a lane
// held off for its device is given none, the others send.
class LanesLine : public StageLine {
 public:
  LineSend Send_One(const TelegramRecord& t) override {
    ++tries[t.dst_addr[0]];
    if (away.count(t.dst_addr[0]) != 0) return LineSend::kNoLink;
    return StageLine::Send_One(t);
  }
  std::size_t Lane_Of(const TelegramRecord& t) const override { return t.dst_addr[0]; }

  std::set<int> away;
  std::map<int, int> tries;
};

std::vector<int> StageSubsTo(const std::vector<TelegramRecord>& sent, uint8_t main) {
  std::vector<int> subs;
  for (const TelegramRecord& t : sent)
    if (t.dst_addr[0] == main) subs.push_back(t.dst_addr[2]);
  return subs;
}

TEST(SendStage, ADeviceThatIsAwayHoldsOnlyItsOwnTelegrams) {
  LogCapture log;
  LanesLine line;
  CSendStage stage(line, {"the slaves", "the slaves"}, 14, &StageNowMs);
  stage.Set_Lanes({"the slave A", "the slave B", "the slave C"});
  stage.Open();
  line.away = {1};
  for (uint8_t i = 0; i < 4; ++i)
    for (uint8_t device : {0, 1, 2}) stage.Queue(StageTelegram(device, i), kStagePanel);
  while (stage.Send_Some(100)) {
  }
  // B was tried once and holds its own; A and C took all of theirs.
  EXPECT_EQ(line.tries[1], 1);
  EXPECT_EQ(StageSubsTo(line.sent, 0), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(StageSubsTo(line.sent, 2), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(stage.Size(), 4u);
  EXPECT_FALSE(stage.Ready());
  EXPECT_GT(stage.Wait_Ms(), 0);
  EXPECT_LE(stage.Wait_Ms(), CSendStage::kLaneHoldOffMs);
  // Within the hold-off its telegrams wait untried; the others still go,
  // and at the bound the lane that holds the most gives up its oldest.
  for (uint8_t i = 4; i < 14; ++i) stage.Queue(StageTelegram(1, i), kStagePanel);
  EXPECT_EQ(stage.Size(), 14u);
  stage.Queue(StageTelegram(0, 4), kStagePanel);
  EXPECT_EQ(stage.Dropped_For_Room(), 1u);
  stage.Send_Some(100);
  EXPECT_EQ(line.tries[1], 1);
  EXPECT_EQ(StageSubsTo(line.sent, 0).size(), 5u);
  EXPECT_EQ(stage.Size(), 13u);
  // After the hold-off it is tried once more, and holds again.
  g_stage_now_ms += CSendStage::kLaneHoldOffMs;
  stage.Send_Some(100);
  EXPECT_EQ(line.tries[1], 2);
  // The daemon hears from it: what waited goes now, in its order.
  line.away.clear();
  stage.Lane_Back(1);
  EXPECT_EQ(stage.Wait_Ms(), 0);
  while (stage.Send_Some(100)) {
  }
  EXPECT_EQ(StageSubsTo(line.sent, 1), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(log.Count("LINE::13 telegrams that waited for the slave B sent, 1 older ones dropped for room\n"), 1);

  // A poll that finds C away holds its next telegram off too; at the stop
  // it is given none, and the others still send.
  stage.Lane_Away(2);
  stage.Queue(StageTelegram(2, 9), kStagePanel);
  stage.Queue(StageTelegram(0, 9), kStagePanel);
  stage.Send_Some(100);
  EXPECT_EQ(line.tries[2], 4);
  stage.Queue(StageTelegram(1, 20), kStagePanel);
  ManualClock clock;
  stage.Send_At_Stop(clock, clock.MonotonicMs() + 1000);
  EXPECT_EQ(line.tries[2], 4);
  EXPECT_EQ(StageSubsTo(line.sent, 1).back(), 20);
  EXPECT_FALSE(stage.Account_At_Stop());
  EXPECT_EQ(log.Count("LINE::close - 1 telegrams queued for the slaves could not be sent (1 sent)\n"), 1);
}

// The writes a device refused are said per device: the first at once, the
// rest once a minute with their count, and what is left at the close.
TEST(SendStage, WritesADeviceRefusedAreSaidOnceAMinutePerDevice) {
  LogCapture log;
  LanesLine line;
  CSendStage stage(line, {"the slaves", "the slaves"}, 100, &StageNowMs);
  stage.Set_Lanes({"the slave A", "the slave B"});
  stage.Open();
  const uint8_t addr[3] = {1, 2, 3};
  stage.Lost(0, "unit_0", addr, "refused by the slave");
  stage.Lost(1, "unit_1", addr, "refused by the slave");
  for (int i = 0; i < 3; ++i) stage.Lost(0, "unit_2", addr, "refused by the slave");
  EXPECT_EQ(log.Count("LINE::unit_0: the value written to 1/2/3 did not reach the slave A: refused by the slave\n"), 1);
  EXPECT_EQ(log.Count("LINE::unit_1: the value written to 1/2/3 did not reach the slave B: refused by the slave\n"), 1);
  EXPECT_EQ(log.Count("did not reach"), 2);
  EXPECT_EQ(stage.Wait_Ms(), CSendStage::kLostSayMs);
  g_stage_now_ms += CSendStage::kLostSayMs;
  stage.Send_Some(100);
  EXPECT_EQ(log.Count("LINE::unit_2: 3 more values written did not reach the slave A since the last line\n"), 1);
  stage.Lost(0, "unit_3", addr, "refused by the slave");
  stage.Keep();
  EXPECT_EQ(log.Count("LINE::unit_3: 1 more values written did not reach the slave A since the last line\n"), 1);
}

TEST(SendStage, TheStopSendsUntilItsDeadlineOrAFailureAndCountsTheRest) {
  struct Case {
    const char* what;
    bool link, fail;
    int64_t bound_ms;
    std::size_t sent;
    const char* line;
  } cases[] = {
      {"within the bound", true, false, 1000, 10, "LINE::close - 10 telegrams queued for the bus sent\n"},
      {"beyond the bound", true, false, 40, 4,
       "LINE::close - 6 telegrams queued for the bus could not be sent (4 sent)\n"},
      {"a line that fails", true, true, 1000, 0,
       "LINE::close - 10 telegrams queued for the bus could not be sent (0 sent)\n"},
      {"a line that is down", false, false, 1000, 0,
       "LINE::close - 10 telegrams queued for the bus could not be sent (0 sent)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ManualClock clock;
    StageLine line;
    line.clock = &clock;
    line.ms_per_send = 10;
    CSendStage stage(line, {"the bus", "the bus link"}, 100);
    stage.Open();
    // Two writers: the stop gives them turns too.
    for (uint8_t i = 0; i < 5; ++i) {
      stage.Queue(StageTelegram(1, i), kStageFlood);
      stage.Queue(StageTelegram(2, i), kStagePanel);
    }
    line.link = c.link;
    line.fail = c.fail;
    stage.Send_At_Stop(clock, clock.MonotonicMs() + c.bound_ms);
    EXPECT_EQ(line.sent.size(), c.sent);
    if (c.sent >= 2) {
      EXPECT_NE(line.sent[0].dst_addr[0], line.sent[1].dst_addr[0]);
    }
    EXPECT_EQ(stage.Account_At_Stop(), c.sent == 10);
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(stage.Size(), 0u);
  }
}

// A line that failed a telegram since the stop began, the one in hand then
// or the first the stop gave it, is given no more: neither the rest nor
// what comes for it later. Each try would cost the stop the line's whole
// time-out again.
TEST(SendStage, TheStopGivesALineThatFailedOneSinceItBeganNoMore) {
  struct Case {
    const char* what;
    bool in_hand;
  } cases[] = {{"the telegram in hand as the stop began", true}, {"the first the stop gave it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ManualClock clock;
    StageLine line;
    CSendStage stage(line, {"the bus", "the bus link"}, 100);
    stage.Open();
    for (uint8_t i = 0; i < 10; ++i) stage.Queue(StageTelegram(1, i), kStagePanel);
    line.fail = true;
    if (c.in_hand) {
      line.stop_in_send = true;
      stage.Send_Some(1000);
    } else {
      line.stopping = true;
    }
    stage.Send_At_Stop(clock, clock.MonotonicMs() + 1000);
    stage.Queue(StageTelegram(1, 10), kStagePanel);
    stage.Send_At_Stop(clock, clock.MonotonicMs() + 1000);
    EXPECT_EQ(line.tries, 1);
    EXPECT_FALSE(stage.Account_At_Stop());
    EXPECT_EQ(log.Count("LINE::close - 11 telegrams queued for the bus could not be sent (0 sent)\n"), 1);
  }
}

// A start that leaves the daemon closed drops what its stage kept, with a
// line, and the stage takes nothing more until the daemon opens again.
TEST(SendStage, AStartThatLeavesTheDaemonClosedDropsWhatWaitsWithALine) {
  LogCapture log;
  StageLine line;
  CSendStage stage(line, {"the bus", "the bus link"}, 100);
  EXPECT_EQ(stage.Queue(StageTelegram(1, 8), kStagePanel), CSendStage::Take::kRefused);  // never opened
  stage.Open();
  stage.Queue(StageTelegram(1, 9), kStagePanel);
  stage.Keep();
  EXPECT_EQ(stage.Queue(StageTelegram(1, 10), kStagePanel), CSendStage::Take::kWaits);
  EXPECT_EQ(stage.Drop_All("UseIt=0"), 2u);
  EXPECT_EQ(log.Count("LINE::start - 2 telegrams for the bus dropped: UseIt=0\n"), 1);
  EXPECT_EQ(stage.Queue(StageTelegram(1, 11), kStagePanel), CSendStage::Take::kRefused);
  EXPECT_EQ(stage.Size(), 0u);
}

}  // namespace
