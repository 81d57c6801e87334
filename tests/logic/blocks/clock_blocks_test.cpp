// Clock and date blocks: the KNX time and date telegrams of the time server
// for fixed local times (a daylight-saving change included) and the weekday
// time switch.
#include "logic/blocks/clock_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"

using namespace logic_test;

namespace {

constexpr int kTypDatum = 69;
constexpr int kTypUhr = 70;
// Block type ids for the date block and the time switch, as passed to Rec.
const Ga kEnable{1, 0, 1}, kSecond{1, 1, 0}, kTime{1, 2, 0}, kDate{1, 2, 1}, kSwitch{1, 3, 0};

// Fixture for the date block. rec is built in the constructor and may still be changed before
// BuildAt, which adds it to h and keeps a pointer to the built block.
struct Datum {
  Datum() {
    rec = Rec(kTypDatum).In(0, "enable", kEnable, EIS_1).Out(0, "second", kSecond, EIS_9).Out(8, "time", kTime, 3)
              .Out(9, "date", kDate, 4);
    // Outputs 1 to 7 get only a name, with no address or type, so of this block only outputs 0, 8
    // and 9 can put telegrams on the bus.
    for (int i = 1; i <= 7; ++i) rec.Out(i, ("o" + std::to_string(i)).c_str());
  }
  // Built one second before the given UTC time, which the first tick reads.
  CLogic_GUI_Control& BuildAt(int y, int mo, int d, int h_, int mi, int s) {
    h.SetTime(y, mo, d, h_, mi, s);
    // The 1000 ms run at the end of BuildAt moves the clock forward by this second again, so the
    // first evaluation reads exactly the requested time.
    h.Host().clock.now -= 1;
    block = &h.Add(rec);
    h.Write(kEnable, 1, EIS_1);
    h.Start();
    h.Run(1000);
    return *block;
  }
  // Collects the first four data bytes of every telegram sent to one group address, in the order
  // they were sent.
  std::vector<std::vector<int>> Bytes(Ga to) const {
    std::vector<std::vector<int>> out;
    for (const TelegramRecord& t : h.SentTo(to)) out.push_back({t.data[0], t.data[1], t.data[2], t.data[3]});
    return out;
  }
  Rec rec{kTypDatum};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(DatumBlock, TimeAndDateTelegrams) {
  struct Case {
    int y, mo, d, h, mi, s;
    std::vector<int> time, date;
  };
  // The time bytes put the weekday in the top three bits of the hour byte. 1 March 2026 is a
  // Sunday, weekday 7, so 23 h gives 7 * 32 + 23 = 247. The date bytes are day, month and the year
  // modulo 100, so 2099 gives 99.
  const Case cases[] = {
      {2026, 3, 1, 23, 59, 58, {7 * 32 + 23, 59, 58, 0}, {1, 3, 26, 0}},  // Sunday
      {2026, 3, 2, 0, 0, 0, {32, 0, 0, 0}, {2, 3, 26, 0}},                // Monday
      {2026, 3, 5, 12, 30, 15, {4 * 32 + 12, 30, 15, 0}, {5, 3, 26, 0}},
      {2099, 12, 31, 23, 59, 59, {4 * 32 + 23, 59, 59, 0}, {31, 12, 99, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d);
    Datum dt;
    dt.BuildAt(c.y, c.mo, c.d, c.h, c.mi, c.s);
    ASSERT_EQ(dt.Bytes(kTime).size(), 1u);
    EXPECT_EQ(dt.Bytes(kTime)[0], c.time);
    EXPECT_EQ(dt.Bytes(kDate)[0], c.date);
    const TelegramRecord t = dt.h.SentTo(kTime)[0];
    EXPECT_EQ(t.cmd, CMD_WRITE);
    EXPECT_EQ(t.eis_typ, 3);
    EXPECT_EQ(t.len, 4);
    EXPECT_EQ(t.from, FROM_LOGIC);
    EXPECT_EQ(std::memcmp(t.src_addr, dt.h.Host().sender, 3), 0);
    EXPECT_EQ(dt.h.SentTo(kDate)[0].eis_typ, 4);
  }
}

TEST(DatumBlock, OutputsAndTheSixtySecondCycle) {
  Datum dt;
  auto& b = dt.BuildAt(2026, 3, 5, 12, 30, 15);
  const double* out = b.Record().ValueOut;
  EXPECT_EQ(out[0], 15);
  EXPECT_EQ(out[2], 12);
  EXPECT_EQ(out[3], 4);  // Thursday
  // Month and day of the year count from zero: March gives 2, and 5 March, the 64th day of 2026,
  // gives 63.
  EXPECT_EQ(out[5], 2);  // March
  EXPECT_EQ(out[6], 63);
  EXPECT_EQ(out[7], 2026);
  EXPECT_EQ(out[9], dt.h.Host().clock.now.load());
  // The date goes out again sixty seconds after the first telegram: 59 more seconds still leave
  // one, and the 60th second brings the second.
  dt.h.Run(59 * 1000);
  EXPECT_EQ(dt.Bytes(kDate).size(), 1u);
  dt.h.Run(1000);
  EXPECT_EQ(dt.Bytes(kDate).size(), 2u);

  // Disabled: everything reads 0, nothing goes out and the count stands.
  dt.h.Run(30 * 1000);
  dt.h.Write(kEnable, 0, EIS_1);
  dt.h.Run(100 * 1000);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(dt.Bytes(kDate).size(), 2u);
  dt.h.Write(kEnable, 1, EIS_1);
  // While the block is disabled the sixty-second count stands at 30. After re-enabling, only 30
  // more seconds reach the next resend, so the 29 s run falls one short.
  dt.h.Run(29 * 1000);
  EXPECT_EQ(dt.Bytes(kDate).size(), 2u);
  dt.h.Run(1000);
  EXPECT_EQ(dt.Bytes(kDate).size(), 3u);
}

TEST(DatumBlock, OwnResendPeriod) {
  for (double zykl : {10.0, 0.0}) {
    SCOPED_TRACE(zykl);
    Datum dt;
    // Zykl is set on the record before building. The block takes it over for output 0, and the
    // record's own Zykl stays 0.
    dt.rec.Zykl(zykl);
    auto& b = dt.BuildAt(2026, 3, 5, 12, 0, 0);
    EXPECT_EQ(b.Record().Zykl, 0);  // the base never resends out8 and out9
    dt.h.SetTime(2026, 3, 5, 12, 0, 0);  // the second stands still: only forced sends
    dt.h.ClearSent();
    for (int i = 0; i < 30; ++i) {
      // Stepping the clock back one second before each 1000 ms run keeps it at 12:00:00, so output
      // 0 never changes value. Every send then comes from the resend period: 30 s at 10 s gives 3
      // sends, and 0 gives none.
      dt.h.Host().clock.now = dt.h.Host().clock.now - 1;
      dt.h.Run(1000);
    }
    EXPECT_EQ(dt.h.Sent(kSecond).size(), zykl > 0 ? 3u : 0u);
  }
}

TEST(DatumBlock, OnlyAddressedOutputsGetTelegrams) {
  Datum dt;
  // Output 8 keeps type 3 but loses its address. No telegram of type 3 may go out, and none may
  // have an all-zero destination, while the date still goes out once.
  dt.rec.Out(8, "time", {}, 3);  // a type, but no address
  dt.BuildAt(2026, 3, 5, 12, 0, 0);
  for (const TelegramRecord& t : dt.h.Host().Telegrams()) {
    EXPECT_TRUE(t.dst_addr[0] || t.dst_addr[1] || t.dst_addr[2]);
    EXPECT_NE(t.eis_typ, 3);
  }
  EXPECT_EQ(dt.Bytes(kDate).size(), 1u);
}

TEST(DatumBlock, DaylightSavingChangesInLocalTime) {
  struct Case {
    int mo, d;      // the Sunday of the change, 00:59:01 UTC
    int before_hour, after_hour;
  };
  // Berlin: spring 01:59 CET -> 03:00 CEST, autumn 02:59 CEST -> 02:00 CET.
  for (const Case& c : {Case{3, 29, 1, 3}, Case{10, 25, 2, 2}}) {
    SCOPED_TRACE(c.mo);
    Datum dt;
    dt.h.Host().SetZone("Europe/Berlin");
    dt.BuildAt(2026, c.mo, c.d, 0, 59, 1);
    dt.h.Run(60 * 1000);  // 01:00:01 UTC
    const auto time = dt.Bytes(kTime);
    // Both telegrams carry Sunday times, weekday 7. They are one minute apart in UTC, and the
    // local hour jumps from 1 to 3 in March but falls back from 2 to 2 in October.
    ASSERT_EQ(time.size(), 2u);
    EXPECT_EQ(time[0], (std::vector<int>{7 * 32 + c.before_hour, 59, 1, 0}));
    EXPECT_EQ(time[1], (std::vector<int>{7 * 32 + c.after_hour, 0, 1, 0}));
    EXPECT_EQ(dt.Bytes(kDate)[1], (std::vector<int>{c.d, c.mo, 26, 0}));
  }
}

// Fixture for the time switch. The switching hour and minute are constant inputs 1 and 2, and
// output 0 sends on value 1 and off value 0.
struct Uhr {
  Uhr(int hour, int minute) {
    rec = Rec(kTypUhr).OnOff(1, 0).In(0, "enable", kEnable, EIS_1).InConst(1, hour).InConst(2, minute)
              .Param(1, 1)  // Mondays
              .Out(0, "switch", kSwitch, EIS_1);
  }
  // Unlike Datum::BuildAt there is no step back and no run, so the block's first evaluation
  // happens at the given time, during Start.
  void BuildAt(int y, int mo, int d, int h_, int mi, int s) {
    h.SetTime(y, mo, d, h_, mi, s);
    block = &h.Add(rec);
    h.Write(kEnable, 1, EIS_1);
    h.Start();
  }
  Rec rec{kTypUhr};
  BlockHarness h;
  CLogic_GUI_Control* block = nullptr;
};

TEST(UhrBlock, SwitchesOnForOneMinuteOnEnabledDays) {
  Uhr u(6, 30);
  u.BuildAt(2026, 3, 2, 6, 29, 50);  // Monday
  u.h.Run(9 * 1000);
  EXPECT_TRUE(u.h.Sent(kSwitch).empty());
  u.h.Run(1000);  // 06:30:00
  EXPECT_EQ(u.h.Sent(kSwitch), std::vector<double>{1});
  u.h.Run(60 * 1000);  // 06:31:00 is still inside
  EXPECT_EQ(u.h.Sent(kSwitch), std::vector<double>{1});
  // The window covers 06:30:00 through 06:31:00, so the off value goes out at 06:31:01.
  u.h.Run(1000);
  EXPECT_EQ(u.h.Sent(kSwitch), (std::vector<double>{1, 0}));
  u.h.SetTime(2026, 3, 3, 6, 29, 59);  // Tuesday
  u.h.Run(120 * 1000);
  EXPECT_EQ(u.h.Sent(kSwitch).size(), 2u);
}

TEST(UhrBlock, LateWindowEndsAtMidnightAndStartInsideSwitchesAtOnce) {
  Uhr u(23, 59);
  u.BuildAt(2026, 3, 2, 23, 59, 30);  // started inside the window
  EXPECT_EQ(u.h.Sent(kSwitch), std::vector<double>{1});
  u.h.Run(29 * 1000);
  EXPECT_EQ(u.h.Sent(kSwitch).size(), 1u);
  // Unlike the 06:31:00 case, the window of the day's last minute ends at 00:00:00.
  u.h.Run(1000);  // 00:00:00 on Tuesday
  EXPECT_EQ(u.h.Sent(kSwitch), (std::vector<double>{1, 0}));
}

TEST(UhrBlock, SwitchingTimeInLocalTimeOnTheDaylightSavingDay) {
  Uhr u(3, 0);
  u.rec.Param(1, 0).Param(0, 1);  // Sundays
  u.h.Host().SetZone("Europe/Berlin");
  u.BuildAt(2026, 3, 29, 0, 59, 0);  // 01:59:00 CET
  u.h.Run(59 * 1000);
  EXPECT_TRUE(u.h.Sent(kSwitch).empty());
  u.h.Run(1000);  // 01:00:00 UTC is 03:00:00 CEST
  EXPECT_EQ(u.h.Sent(kSwitch), std::vector<double>{1});
}

}  // namespace
