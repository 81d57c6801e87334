// Time switches: switching at the on and off times, weekday and calendar
// days, lock units, cyclic resend, the state file and the client messages,
// all on an injected local time.
#include "foundation/client_messages.h"
#include "services/clockd/timer_schedule.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/inifile.h"
#include "settings/unit_table.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint8_t kOut[3] = {1, 0, 1};
constexpr uint8_t kLock[3] = {1, 0, 2};
constexpr uint8_t kSender[3] = {15, 15, 250};

EibUnit make_unit(const char* name, const uint8_t (&addr)[3], uint8_t eis, bool valid, double value) {
  EibUnit u{};
  EibUnit_Set_Name(u, name);
  std::memcpy(u.Addr_Write, addr, 3);
  u.Eis_Typ = eis;
  u.Valid = valid ? 1 : 0;
  EibUnit_Set_Value(u, value);
  return u;
}

// tm_wday 0 = Sunday. 2026-12-14 is a Monday.
struct tm at(int wday, int mon, int mday, int hour, int min, int sec = 0) {
  struct tm t {};
  t.tm_year = 126;
  t.tm_wday = wday;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}
constexpr int kMonday = 1, kSaturday = 6;

class TimerTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_state = m_dir.file("quorvan_timer_state.ini");
    Set_Lock_Unit(false, 0.0);
    Fresh();
  }

  CTimerTable& Table() { return *m_table; }
  // A new table on the same state file, as a new process has it; loaded as
  // the re-initialisation loads it (states, then programs) when given a
  // program edit.
  void Fresh() {
    m_table = std::make_unique<CTimerTable>();
    Table().Set_State_Path(m_state);
    Table().Set_Units(&m_units);
  }
  template <class F>
  void Restart(F edit) {
    Fresh();
    Table().Load_State();
    Load(edit);
  }

  void Set_Lock_Unit(bool valid, double value) {
    m_units.Replace({make_unit("Out", kOut, 1, true, 0), make_unit("Lock", kLock, 1, valid, value)});
  }

  // Channel 0: on 07:00, off 08:00, output "Out" with on value 1 and off
  // value 0, every weekday.
  void Default_Program(TimerProgram& p) {
    TimerProgram_Clear(p);
    p.UseIt = 1;
    std::strcpy(p.Caption, "Garden");
    std::strcpy(p.Caption_On_Off[0], "Pump");
    p.On_Off_Enable[0] = 1;
    p.Time_On[0] = {7, 0, 0};
    p.Time_Off[0] = {8, 0, 0};
    p.Eib_Value[0] = 1;
    p.Eib_Value_Off[0] = 0;
    p.Use_Off_Value[0] = 1;
    p.WeekDays[0] = 0xFF;
    for (auto& m : p.Days) std::memset(m, 1, sizeof m);
    m_units.Get_Eib_Unit("Out", p.Eib_Unit[0]);
    m_units.Get_Eib_Unit("Lock", p.Eib_Unit_Sperre[0]);
  }

  // Program 0 as Default_Program gives it; `edit` changes the rest.
  template <class F>
  void Load(F edit) {
    Table().Load([&](int n, TimerProgram& p) {
      if (n != 0) return;
      Default_Program(p);
      edit(p);
    });
  }
  void Load() {
    Load([](TimerProgram&) {});
  }

  // The values sent in one second, decoded.
  std::vector<double> Tick(const struct tm& now) {
    std::vector<TelegramRecord> out;
    // A second passes on the monotonic clock too.
    m_mono_ms += 1000;
    Table().Clock(now, m_mono_ms, kSender, out);
    std::vector<double> values;
    for (const auto& t : out) {
      EXPECT_EQ(t.cmd, CMD_WRITE);
      EXPECT_EQ(0, std::memcmp(t.dst_addr, kOut, 3));
      EXPECT_EQ(0, std::memcmp(t.src_addr, kSender, 3));
      values.push_back(eis_decode(t.eis_typ, t.data, 0));
    }
    return values;
  }

  int State_In_File(int p, int c) {
    CMyIniFileMem ini;
    ini.Load("", m_state.c_str());
    char key[32];
    std::snprintf(key, sizeof key, "Timer_%d_%d", p, c);
    return ini.GetInt("On_Detail", key, -1);
  }
  std::string Run_Until_In_File() {
    CMyIniFileMem ini;
    ini.Load("", m_state.c_str());
    return ini.GetString("Clock", "Run_Until", "");
  }

  int64_t m_mono_ms = 0;
  TempDir m_dir{"qv_clockd_"};
  std::string m_state;
  EibUnitTable m_units;
  std::unique_ptr<CTimerTable> m_table;
};

using Values = std::vector<double>;

TEST_F(TimerTableTest, SwitchesOnAndOffAtTheMinuteAndWritesTheState) {
  Load();
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 6, 59)), Values{});
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 7, 0)), Values{1});
  EXPECT_EQ(State_In_File(0, 0), 1);
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 7, 0, 30)), Values{});  // same minute: once only
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 7, 59)), Values{});
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 8, 0)), Values{0});
  EXPECT_FALSE(Table().Channel_State(0, 0));
  EXPECT_EQ(State_In_File(0, 0), 0);
}

TEST_F(TimerTableTest, EqualOnAndOffTimesSwitchOffAMinuteLater) {
  struct Case {
    int hour, minute, off_day, off_hour, off_minute;  // off_day: days after the on time
  } cases[] = {{7, 0, 0, 7, 1}, {7, 59, 0, 8, 0}, {23, 59, 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hour * 100 + c.minute);
    Load([&](TimerProgram& p) {
      p.Time_On[0] = {c.hour, c.minute, 0};
      p.Time_Off[0] = p.Time_On[0];
    });
    EXPECT_EQ(Tick(at(kMonday, 11, 14, c.hour, c.minute)), Values{1});
    EXPECT_EQ(Tick(at(kMonday + c.off_day, 11, 14 + c.off_day, c.off_hour, c.off_minute)), Values{0});
  }
}

// A client's minute of 2147483647 once overflowed in the second's pass and
// was saved. Such times are refused at the door, and a table that holds
// them anyway (a file from elsewhere) switches nothing and never overflows.
TEST_F(TimerTableTest, ImpossibleTimesAreRefusedAndNeverSwitch) {
  Load();
  const int max = 2147483647, min = -2147483647 - 1;
  const int refused[][4] = {{7, max, 8, 0}, {7, 0, 8, max}, {24, 0, 8, 0}, {7, 0, min, 0}, {7, -1, 8, 0}, {7, 60, 8, 0}};
  for (const auto& t : refused) EXPECT_FALSE(Table().Set_Point(0, 0, t[0], t[1], t[2], t[3], 0x7F));
  TimerProgram p;
  ASSERT_TRUE(Table().Copy_Program(0, p));
  EXPECT_EQ(p.Time_On[0].Hour, 7);
  EXPECT_EQ(p.Time_On[0].Minute, 0);
  EXPECT_TRUE(Table().Set_Point(0, 0, 23, 59, 0, 0, 0x7F));

  Load([&](TimerProgram& prog) {
    prog.Time_On[0] = {23, max, 0};
    prog.Time_Off[0] = prog.Time_On[0];
  });
  for (int minute = 58; minute < 60; ++minute) EXPECT_EQ(Tick(at(kMonday, 11, 14, 23, minute)), Values{});
}

TEST_F(TimerTableTest, ADisallowedWeekdaySwitchesOffOnce) {
  Load([](TimerProgram& p) { p.WeekDays[0] = 62; });  // Monday to Friday
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 7, 0)), Values{1});
  EXPECT_EQ(Tick(at(kSaturday, 11, 19, 0, 5)), Values{0});
  EXPECT_FALSE(Table().Channel_State(0, 0));
  EXPECT_EQ(Tick(at(kSaturday, 11, 19, 0, 5, 1)), Values{});
  EXPECT_EQ(Tick(at(kSaturday, 11, 19, 7, 0)), Values{});  // no switching on Saturday
}

TEST_F(TimerTableTest, ADisabledCalendarDaySwitchesEveryChannelOff) {
  Load([](TimerProgram& p) {
    p.UseYearTimer = 1;
    p.Days[11][24] = 0;  // 25 December
  });
  EXPECT_EQ(Tick(at(kMonday, 11, 24, 7, 0)), Values{1});
  EXPECT_EQ(Tick(at(4, 11, 25, 0, 0)), Values{0});
  EXPECT_EQ(Tick(at(4, 11, 25, 7, 0)), Values{});
  EXPECT_EQ(Tick(at(5, 11, 26, 6, 59)), Values{});
  EXPECT_EQ(Tick(at(5, 11, 26, 7, 0)), Values{1});
}

TEST_F(TimerTableTest, ADisabledChannelNeverSwitches) {
  Load([](TimerProgram& p) { p.On_Off_Enable[0] = 0; });
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 7, 0)), Values{});
  EXPECT_FALSE(Table().Channel_State(0, 0));
}

TEST_F(TimerTableTest, CyclicResendGoesOutAtOnceThenEveryPeriod) {
  Load([](TimerProgram& p) {
    p.Time_On[0] = {3, 0, 0};
    p.Time_Off[0] = {4, 0, 0};
    p.Send_Zykl[0] = 60;
  });
  Table().Set_Channel_State(0, 0, true);
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 12, 0, 0)), Values{1});  // the manual switch; the cycle starts
  int sends = 0;
  for (int s = 1; s <= 120; ++s) sends += static_cast<int>(Tick(at(kMonday, 11, 14, 12, s / 60, s % 60)).size());
  EXPECT_EQ(sends, 2);  // after 60 and 120 s
}

TEST_F(TimerTableTest, CyclicResendWhileOffOnlyWithTheOffValue) {
  for (int use_off : {0, 1}) {
    SCOPED_TRACE(use_off);
    Load([&](TimerProgram& p) {
      p.Time_On[0] = {3, 0, 0};
      p.Send_Zykl_Off[0] = 10;
      p.Use_Off_Value[0] = use_off;
    });
    int sends = 0;
    for (int s = 0; s < 20; ++s) sends += static_cast<int>(Tick(at(kMonday, 11, 14, 12, 0, s)).size());
    EXPECT_EQ(sends, use_off ? 2 : 0);
  }
}

TEST_F(TimerTableTest, LockUnitBlocksSendingAndInvertsWithSperreInv) {
  struct Case {
    int inverted;
    uint8_t lock_value;
    bool sends;
  } cases[] = {{0, 1, false}, {0, 0, true}, {1, 0, false}, {1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inverted * 10 + c.lock_value);
    Load([&](TimerProgram& p) { p.Sperre_Inv[0] = c.inverted; });
    // Routing stores the value in the unit table before the daemon sees it.
    Set_Lock_Unit(true, c.lock_value);
    TelegramRecord t{};
    t.cmd = CMD_WRITE;
    std::memcpy(t.dst_addr, kLock, 3);
    t.data[0] = c.lock_value;
    t.eis_typ = 1;
    Table().On_Telegram(t);
    EXPECT_EQ(Table().Lock_Active(0, 0), !c.sends);
    EXPECT_EQ(Table().Last_Minute(0, 0), -1);
    EXPECT_EQ(Tick(at(kMonday, 11, 14, 7, 0)).size(), c.sends ? 1u : 0u);
  }
}

TEST_F(TimerTableTest, ReadOfTheLockAddressChangesNoLock) {
  Load();
  TelegramRecord t{};
  std::memcpy(t.dst_addr, kLock, 3);
  t.data[0] = 1;
  t.cmd = CMD_WRITE;
  Table().On_Telegram(t);
  ASSERT_TRUE(Table().Lock_Active(0, 0));
  t.cmd = CMD_READ;
  t.data[0] = 0;
  Table().On_Telegram(t);
  EXPECT_TRUE(Table().Lock_Active(0, 0));
}

TEST_F(TimerTableTest, LocksComeFromTheUnitTableOnlyWhenValid) {
  Set_Lock_Unit(false, 1);
  Load();
  EXPECT_FALSE(Table().Lock_Active(0, 0));
  Set_Lock_Unit(true, 1);
  Load();
  EXPECT_TRUE(Table().Lock_Active(0, 0));
}

TEST_F(TimerTableTest, StatesSurviveAReload) {
  Load();
  Table().Set_Channel_State(0, 0, true);
  Table().Set_Channel_State(31, 7, true);
  // A reload saves the states first, then reads them back.
  Load();
  EXPECT_TRUE(Table().Channel_State(0, 0));
  EXPECT_TRUE(Table().Channel_State(31, 7));
  EXPECT_EQ(State_In_File(31, 7), 1);

  CTimerTable fresh;
  fresh.Set_State_Path(m_state);
  fresh.Load_State();
  EXPECT_TRUE(fresh.Channel_State(0, 0));
  EXPECT_FALSE(fresh.Channel_State(0, 1));
  // Nothing is sent after a restart until a switch time or a manual switch.
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 12, 0)), Values{});
}

// ------------------------------------------------------------ clock jumps

// The process's time zone for one test, put back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (m_had) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

time_t utc(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return timegm(&t);
}

// A switch time fires once whichever way the local clock jumps over it: a
// daylight-saving change (Berlin: 2026-03-29 02:00 CET becomes 03:00 CEST,
// 2026-10-25 03:00 CEST becomes 02:00 CET, both at 01:00 UTC) or a clock
// set by hand, and whatever is loaded meanwhile: the programs again (a
// re-initialisation, a panel's edit) or everything in a new process. The
// clock runs through each span of instants in 15 s steps; between spans it
// was set, or the table loaded.
TEST_F(TimerTableTest, ASwitchTimeFiresOnceWhenTheClockJumpsOverIt) {
  const ZoneScope zone("Europe/Berlin");
  struct tm summer;
  const time_t june = utc(2026, 6, 10, 8, 0);
  localtime_r(&june, &summer);
  ASSERT_EQ(summer.tm_hour, 10) << "no Europe/Berlin zone on this machine";

  enum Before { kRuns, kLoad, kRestart };
  struct Span {
    time_t from, to;
    Before before = kRuns;
  };
  const time_t day = 24 * 3600;
  struct Case {
    const char* name;
    TimerTime on, off;
    std::vector<Span> spans;
    Values sent;
  } cases[] = {
      {"spring: a time in the hour that never comes",
       {2, 30, 0},
       {4, 0, 0},
       {{utc(2026, 3, 29, 0, 50), utc(2026, 3, 29, 1, 20)}},
       {1}},
      {"spring: on and off in that hour, in order",
       {2, 10, 0},
       {2, 40, 0},
       {{utc(2026, 3, 29, 0, 50), utc(2026, 3, 29, 1, 20)}},
       {1, 0}},
      {"autumn: a time in the hour that comes twice",
       {2, 30, 0},
       {2, 45, 0},
       {{utc(2026, 10, 24, 23, 50), utc(2026, 10, 25, 1, 55)}},
       {1, 0}},
      {"set an hour forward over it", {10, 30, 0}, {12, 0, 0}, {{june, june + 300}, {june + 3900, june + 4200}}, {1}},
      {"set an hour back over it",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 2400}, {june - 1200, june + 2700}},
       {1}},
      {"set five hours back on the same day: nothing runs again",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 18600}, {june + 600, june + 7800}},
       {1, 0}},
      {"set a day forward: the day passed over is not run",
       {10, 30, 0},
       {12, 0, 0},
       {{june, june + 300}, {june + day + 300, june + day + 600}},
       {}},
      {"set a day back: the day runs again",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 2400}, {june - day + 1200, june - day + 2400}},
       {1, 1}},
      {"a load in the minute after the switch ran",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 1820}, {june + 1835, june + 2400, kLoad}},
       {1}},
      {"a load in the hour that comes twice",
       {2, 30, 0},
       {2, 45, 0},
       {{utc(2026, 10, 24, 23, 50), utc(2026, 10, 25, 0, 50)},
        {utc(2026, 10, 25, 1, 10), utc(2026, 10, 25, 1, 55), kLoad}},
       {1, 0}},
      {"a restart in the minute after the switch ran",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 1820}, {june + 1835, june + 2400, kRestart}},
       {1}},
      {"a restart in the hour that comes twice",
       {2, 30, 0},
       {2, 45, 0},
       {{utc(2026, 10, 24, 23, 50), utc(2026, 10, 25, 0, 50)},
        {utc(2026, 10, 25, 1, 10), utc(2026, 10, 25, 1, 55), kRestart}},
       {1, 0}},
      {"a restart on the next day runs its times",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 1820}, {june + day + 1200, june + day + 1820, kRestart}},
       {1, 1}},
      {"set a day back, then a restart on that day: its times run again",
       {10, 30, 0},
       {12, 0, 0},
       {{june + 1200, june + 2400},
        {june - day + 1200, june - day + 1500},
        {june - day + 1800, june - day + 2400, kRestart}},
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(m_state.c_str());
    const auto edit = [&](TimerProgram& p) {
      p.Time_On[0] = c.on;
      p.Time_Off[0] = c.off;
    };
    Fresh();
    Load(edit);
    Values sent;
    for (const Span& span : c.spans) {
      if (span.before == kLoad) Load(edit);
      if (span.before == kRestart) Restart(edit);
      for (time_t t = span.from; t <= span.to; t += 15) {
        struct tm now;
        localtime_r(&t, &now);
        const Values v = Tick(now);
        sent.insert(sent.end(), v.begin(), v.end());
      }
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// A forward jump too long to catch up says in one line which switch times
// it passed over; a channel whose weekday is not among them is not named.
TEST_F(TimerTableTest, AJumpBeyondTheCatchUpNamesTheSwitchTimesNotRun) {
  Load([](TimerProgram& p) {
    p.On_Off_Enable[1] = 1;
    std::strcpy(p.Caption_On_Off[1], "Lamp");
    p.Time_On[1] = {9, 0, 0};
    p.Time_Off[1] = {9, 5, 0};
    p.WeekDays[1] = 1u << kSaturday;
  });
  LogCapture log;
  Tick(at(kMonday, 11, 14, 6, 0));
  Tick(at(kMonday, 11, 14, 11, 0));
  EXPECT_EQ(log.Count("CLOCKD::clock jumped forward from 2026-12-14 06:00 to 2026-12-14 11:00, more than 3 hours: "
                      "switch times not run: 0/0(Garden-Pump) on 07:00, 0/0(Garden-Pump) off 08:00\n"),
            1)
      << ::testing::PrintToString(log.Lines());
  Tick(at(kMonday, 11, 14, 15, 30));
  EXPECT_EQ(log.Count("to 2026-12-14 15:30, more than 3 hours: switch times not run: none\n"), 1);
  Tick(at(kSaturday, 11, 19, 9, 30));
  EXPECT_EQ(log.Count("switch times not run: 0/0(Garden-Pump) on 07:00, 0/0(Garden-Pump) off 08:00, "
                      "0/1(Garden-Lamp) on 09:00, 0/1(Garden-Lamp) off 09:05\n"),
            1);
}

// The local time of an instant in a zone without daylight saving, as the
// clock hands it over under TZ=UTC.
struct tm utc_time(time_t t) {
  struct tm now;
  gmtime_r(&t, &now);
  return now;
}

// A board without a clock battery starts at 1970 until NTP sets its clock.
// That clock switches nothing: not the every-day times 00:00 and 00:01, not
// the weekday or calendar switch-off of a channel the state file has on, and
// it leaves the file's memory of the last minute run as it is. Once set, the
// switching goes on from that memory. 2026-12-19 is a Saturday; the Lamp
// switches on Saturdays only, and the Hall program's calendar has January off.
TEST_F(TimerTableTest, AClockNotYetSetSwitchesNothingUntilItPassesTheLastMinuteRun) {
  const time_t saturday = utc(2026, 12, 19, 0, 0);
  const time_t hour = 3600;
  const auto programs = [&](int n, TimerProgram& p) {
    if (n > 1) return;
    Default_Program(p);
    p.Eib_Unit[0].Eis_Typ = EIS_14;  // a counter: each channel sends values of its own
    if (n == 0) {
      p.Time_On[0] = {0, 0, 0};
      p.Time_Off[0] = {0, 1, 0};
      p.On_Off_Enable[1] = 1;
      std::strcpy(p.Caption_On_Off[1], "Lamp");
      p.Time_On[1] = {9, 0, 0};
      p.Time_Off[1] = {9, 5, 0};
      p.WeekDays[1] = 1u << kSaturday;
      p.Eib_Value[1] = 11;
      p.Eib_Value_Off[1] = 10;
      p.Use_Off_Value[1] = 1;
      p.Eib_Unit[1] = p.Eib_Unit[0];
    } else {
      std::strcpy(p.Caption, "Hall");
      p.UseYearTimer = 1;
      std::memset(p.Days[0], 0, sizeof p.Days[0]);
      p.Time_On[0] = {20, 0, 0};
      p.Time_Off[0] = {22, 0, 0};
      p.Eib_Value[0] = 21;
      p.Eib_Value_Off[0] = 20;
    }
  };
  struct Case {
    const char* name;
    const char* run_until;        // in the state file; nullptr: none
    time_t unset_from, set_from;  // each for 90 s
    Values sent;                  // once the clock is set
    const char* waiting;          // in the line when the waiting begins
    const char* jump;             // the jump line's end; nullptr: no jump line
  } cases[] = {
      {"no memory: the set clock starts afresh",
       nullptr,
       0,
       saturday,
       {1, 0},
       "CLOCKD::clock 1970-01-01 00:00 is earlier than the release date ",
       nullptr},
      {"a memory of an unset clock is none",
       "1970-01-01 00:01",
       0,
       saturday,
       {1, 0},
       "CLOCKD::clock 1970-01-01 00:00 is earlier than the release date ",
       nullptr},
      {"set into the minute run before: its switch time does not run again",
       "2026-12-19 00:00",
       0,
       saturday + 20,
       {0},
       "CLOCKD::clock 1970-01-01 00:00 is earlier than the last minute run, 2026-12-19 00:00: nothing is switched "
       "until the clock passes it\n",
       "to 2026-12-19 00:00, more than 3 hours: switch times not run: none\n"},
      {"set later: the jump line counts from the minute run",
       "2026-12-19 07:00",
       0,
       saturday + 12 * hour,
       {},
       "is earlier than the last minute run, 2026-12-19 07:00",
       "to 2026-12-19 12:00, more than 3 hours: switch times not run: 0/1(Garden-Lamp) on 09:00, 0/1(Garden-Lamp) off "
       "09:05\n"},
      {"a clock short of the minute run runs on into it",
       "2026-12-19 00:00",
       saturday - 120,
       saturday,
       {0},
       "CLOCKD::clock 2026-12-18 23:58 is earlier than the last minute run, 2026-12-19 00:00",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state = "[On_Detail]\nTimer_0_1=1\nTimer_1_0=1\n";
    if (c.run_until != nullptr) state += std::string("[Clock]\nRun_Until=") + c.run_until + "\n";
    m_dir.write("quorvan_timer_state.ini", state);
    Fresh();
    Table().Load_State();
    Table().Load(programs);
    LogCapture log;
    const auto run = [&](time_t from) {
      Values sent;
      for (time_t t = from; t <= from + 90; t += 15) {
        const Values v = Tick(utc_time(t));
        sent.insert(sent.end(), v.begin(), v.end());
      }
      return sent;
    };

    EXPECT_EQ(run(c.unset_from), Values{});
    EXPECT_TRUE(Table().Channel_State(0, 1));
    EXPECT_TRUE(Table().Channel_State(1, 0));
    EXPECT_EQ(Run_Until_In_File(), c.run_until != nullptr ? c.run_until : "");
    EXPECT_EQ(log.Count(c.waiting), 1) << ::testing::PrintToString(log.Lines());

    EXPECT_EQ(run(c.set_from), c.sent);
    EXPECT_EQ(log.Count("CLOCKD::clock set to "), 1);
    EXPECT_EQ(log.Count("jumped forward"), c.jump != nullptr ? 1 : 0);
    if (c.jump != nullptr) {
      EXPECT_EQ(log.Count(c.jump), 1) << ::testing::PrintToString(log.Lines());
    }
    // Saturday in December: both stay on.
    EXPECT_TRUE(Table().Channel_State(0, 1));
    EXPECT_TRUE(Table().Channel_State(1, 0));
  }
}

// A clock that holds every switch says so as a warning when the holding
// begins and again once an hour on the monotonic clock while it lasts: a
// minute run that lies ahead by mistake (a clock once set a year forward,
// then a restart) would otherwise hold the switches for months after one
// line. Once the clock passes the minute the lines stop.
TEST_F(TimerTableTest, AHeldClockIsAWarningAgainOnceAnHour) {
  const struct {
    const char* name;
    const char* run_until;
    time_t held_at, set_at;
    const char* held;
  } cases[] = {
      {"a minute run that lies ahead", "2027-12-19 07:00", utc(2026, 12, 19, 7, 0), utc(2027, 12, 19, 7, 1),
       "CLOCKD::clock 2026-12-19 07:00 is earlier than the last minute run, 2027-12-19 07:00"},
      {"a clock never set", nullptr, 0, utc(2026, 12, 19, 7, 0), "CLOCKD::clock 1970-01-01 00:00 is earlier than the "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.write("quorvan_timer_state.ini",
                c.run_until != nullptr ? std::string("[Clock]\nRun_Until=") + c.run_until + "\n" : "");
    Fresh();
    Table().Load_State();
    Load();
    LogCapture log;
    log_set_journal(true);
    testing::internal::CaptureStdout();
    std::vector<int> said;
    Tick(utc_time(c.held_at));
    said.push_back(log.Count(c.held));
    // An hour less a second later, whatever the wall clock shows meanwhile.
    m_mono_ms += CTimerTable::kHoldLineRepeatMs - 2000;
    Tick(utc_time(c.held_at + 5));
    said.push_back(log.Count(c.held));
    Tick(utc_time(c.held_at + 6));
    said.push_back(log.Count(c.held));
    m_mono_ms += CTimerTable::kHoldLineRepeatMs;
    Tick(utc_time(c.held_at + 7));
    said.push_back(log.Count(c.held));
    // Set: switching starts, and no more warnings.
    Tick(utc_time(c.set_at));
    m_mono_ms += 3 * CTimerTable::kHoldLineRepeatMs;
    Tick(utc_time(c.set_at + 60));
    said.push_back(log.Count(c.held));
    log_set_journal(false);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(said, (std::vector<int>{1, 1, 2, 3, 3})) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("CLOCKD::clock set to "), 1);
    // Each of them a warning in the journal.
    int warnings = 0;
    for (std::size_t at = out.find(c.held); at != std::string::npos; at = out.find(c.held, at + 1)) {
      const std::size_t line = out.rfind('\n', at);
      warnings += out.compare(line == std::string::npos ? 0 : line + 1, 3, "<4>") == 0;
    }
    EXPECT_EQ(warnings, 3) << out;
  }
}

// A weekday or a calendar day that switches a channel off writes the state,
// so a restart later that day does not send the off value again.
TEST_F(TimerTableTest, ADaySwitchOffIsWrittenSoARestartThatDaySendsNothing) {
  struct Case {
    const char* name;
    void (*edit)(TimerProgram&);
  } cases[] = {
      {"weekday", [](TimerProgram& p) { p.WeekDays[0] = 1u << kSaturday; }},
      {"calendar",
       [](TimerProgram& p) {
         p.UseYearTimer = 1;
         p.Days[11][13] = 0;  // 14 December
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.write("quorvan_timer_state.ini", "[On_Detail]\nTimer_0_0=1\n");
    Restart(c.edit);
    EXPECT_EQ(Tick(at(kMonday, 11, 14, 10, 0)), Values{0});
    EXPECT_EQ(State_In_File(0, 0), 0);
    Restart(c.edit);
    EXPECT_EQ(Tick(at(kMonday, 11, 14, 12, 0)), Values{});
  }
}

// ------------------------------------------------------------ messages

struct Sent {
  int32_t typ;
  std::vector<uint8_t> data;
  int32_t sock;
};

std::vector<uint8_t> int_bytes(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  for (int32_t v : values) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  return out;
}

class TimerMessageTest : public TimerTableTest {
 protected:
  void SetUp() override {
    TimerTableTest::SetUp();
    m_io.save_timer = [this](int p) { m_saved.push_back(p); };
  }
  void Msg(int32_t typ, const std::vector<uint8_t>& payload) {
    Timer_Client_Message(Table(), typ, static_cast<int32_t>(payload.size()), payload.empty() ? nullptr : payload.data(),
                         77, m_host, m_io);
    m_sent.clear();
    for (const RecordingHost::Message& m : m_host.Messages()) m_sent.push_back(Sent{m.typ, m.payload, m.target});
  }

  RecordingHost m_host;
  CTimerMessageIo m_io;
  std::vector<Sent> m_sent;
  std::vector<int> m_saved;
};

TEST_F(TimerMessageTest, ReqTimerAnswersTheSenderWithTheProgram) {
  Load();
  Msg(netmsg::Req_Timer, int_bytes({0}));
  ASSERT_EQ(m_sent.size(), 1u);
  EXPECT_EQ(m_sent[0].typ, netmsg::Req_Timer_Ok);
  EXPECT_EQ(m_sent[0].sock, 77);
  ASSERT_EQ(m_sent[0].data.size(), 4 + kTimerProgramSize);
  EXPECT_EQ(m_sent[0].data[0], 0);
  EXPECT_EQ(m_sent[0].data[4], 1);                                  // UseIt
  EXPECT_STREQ(reinterpret_cast<const char*>(&m_sent[0].data[4 + 8]), "Garden");
  EXPECT_EQ(m_sent[0].data[4 + timer_program_offset::Time_On], 7);  // hour of point 0
}

TEST_F(TimerMessageTest, RefusedRequestsGetNoAnswer) {
  Load();
  const std::vector<uint8_t> refused[] = {int_bytes({32}), int_bytes({-1}), {0, 0, 0}, {}};
  for (const auto& payload : refused) Msg(netmsg::Req_Timer, payload);
  EXPECT_TRUE(m_sent.empty());
}

TEST_F(TimerMessageTest, SetTimerChannelSwitchesByHandAndWritesTheState) {
  Load();
  Msg(netmsg::Set_Timer_Channel, int_bytes({0, 0, 1, 0}));
  EXPECT_TRUE(Table().Channel_State(0, 0));
  EXPECT_EQ(State_In_File(0, 0), 1);
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 12, 0)), Values{1});
  Msg(netmsg::Set_Timer_Channel, int_bytes({0, 0, 0, 0}));
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 12, 0, 1)), Values{0});
}

TEST_F(TimerMessageTest, SetTimerChannelRefusals) {
  Load();
  std::remove(m_state.c_str());
  Msg(netmsg::Set_Timer_Channel, int_bytes({0, 0, 1}));           // 12 bytes
  Msg(netmsg::Set_Timer_Channel, int_bytes({0, 0, 1, 0, 0}));     // 20 bytes
  EXPECT_FALSE(Table().Channel_State(0, 0));
  EXPECT_EQ(State_In_File(0, 0), -1);                    // no state file written
  Msg(netmsg::Set_Timer_Channel, int_bytes({0, 8, 1, 0}));
  Msg(netmsg::Set_Timer_Channel, int_bytes({-1, 0, 1, 0}));
  Msg(netmsg::Set_Timer_Channel, int_bytes({32, 0, 1, 0}));
  for (int c = 0; c < kTimerChannels; ++c) EXPECT_FALSE(Table().Channel_State(0, c));
  EXPECT_EQ(State_In_File(0, 0), 0);  // a 16-byte message writes the state file anyway
}

TEST_F(TimerMessageTest, SaveStateWritesTheStateFile) {
  Load();
  std::remove(m_state.c_str());
  Table().Set_Channel_State(3, 4, true);
  Msg(netmsg::Save_State, {});
  EXPECT_EQ(State_In_File(3, 4), 1);
  Msg(netmsg::Timer_Ignored, int_bytes({1, 2, 3}));
  EXPECT_TRUE(m_sent.empty());
}

TEST_F(TimerMessageTest, SetTimerEditsThePointAndSaves) {
  Load();
  Msg(netmsg::Set_Timer, int_bytes({0, 0, 6, 15, 22, 45, 0x41, 0}));
  ASSERT_EQ(m_saved, std::vector<int>{0});
  TimerProgram p;
  ASSERT_TRUE(Table().Copy_Program(0, p));
  EXPECT_EQ(p.Time_On[0].Hour, 6);
  EXPECT_EQ(p.Time_On[0].Minute, 15);
  EXPECT_EQ(p.Time_Off[0].Hour, 22);
  EXPECT_EQ(p.Time_Off[0].Minute, 45);
  EXPECT_EQ(p.WeekDays[0], 0x41);
}

TEST_F(TimerMessageTest, SetTimerRefusals) {
  Load();
  const std::vector<uint8_t> refused[] = {
      int_bytes({32, 0, 6, 15, 22, 45, 127, 0}), int_bytes({0, 8, 6, 15, 22, 45, 127, 0}),
      int_bytes({-1, 0, 6, 15, 22, 45, 127, 0}), int_bytes({0, -1, 6, 15, 22, 45, 127, 0}),
      int_bytes({0, 0, 24, 0, 22, 45, 127, 0}),  int_bytes({0, 0, 6, 60, 22, 45, 127, 0}),
      int_bytes({0, 0, 6, 15, -1, 45, 127, 0}),  int_bytes({0, 0, 6, 15, 22, 45, 127}),  // 28 bytes
  };
  for (const auto& payload : refused) Msg(netmsg::Set_Timer, payload);
  EXPECT_TRUE(m_saved.empty());
  TimerProgram p;
  ASSERT_TRUE(Table().Copy_Program(0, p));
  EXPECT_EQ(p.Time_On[0].Hour, 7);
}

// The save of a program reloads the whole table; doing so from inside the
// message handling must not wait on the table's own lock.
TEST_F(TimerMessageTest, SaveFromTheMessageHandlerReloadsWithoutDeadlock) {
  Load();
  int reloads = 0;
  m_io.save_timer = [&](int p) {
    TimerProgram prog;
    ASSERT_TRUE(Table().Copy_Program(p, prog));
    Table().Load([&](int n, TimerProgram& dest) {
      if (n == p) dest = prog;
    });
    ++reloads;
  };
  Msg(netmsg::Set_Timer, int_bytes({0, 0, 9, 30, 10, 0, 0x7F, 0}));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Tick(at(kMonday, 11, 14, 9, 30)), Values{1});
}

}  // namespace
