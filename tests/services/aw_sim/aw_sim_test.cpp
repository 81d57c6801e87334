// The presence simulation: the pruning of a weekday's recordings, recording
// and replay on the next same weekday, the stored table through failed
// reads and failed inserts, what the program's stop could not write, the
// hourly write on the worker and the clear message. The worker runs; the tick operations run on the test thread as
// the tick thread would call them.
#include "services/aw_sim/aw_sim.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  ManualClock c;
  c.SetUtc(year, month, day, hour, minute, second);
  return c.now.load();
}

LogRecord At(int64_t t, uint8_t sub = 1) {
  LogRecord r;
  r.dst_addr[0] = 1;
  r.dst_addr[2] = sub;
  r.eis_typ = 1;
  r.cmd = CMD_WRITE;
  r.value = 1;
  r.time = t;
  return r;
}

TEST(AwSimPrune, TheNewestRecordingAndTheRestOfTheOlderOne) {
  ManualClock clock;  // local time is UTC
  // Last Monday 06:00 .. 22:00 every two hours, this Monday 08:00 .. 12:00.
  std::vector<LogRecord> list;
  for (int h = 6; h <= 22; h += 2) list.push_back(At(Utc(2026, 12, 7, h, 0, 0)));
  // Around the end of the new recording.
  list.push_back(At(Utc(2026, 12, 7, 11, 59, 59)));
  list.push_back(At(Utc(2026, 12, 7, 12, 0, 0)));
  for (int h = 8; h <= 12; ++h) list.push_back(At(Utc(2026, 12, 14, h, 0, 0)));
  AwSim_Prune(list, clock);
  std::vector<std::string> kept;
  for (const LogRecord& r : list) {
    std::tm t{};
    clock.LocalTime(r.time, t);
    char text[32];
    std::snprintf(text, sizeof text, "%02d %02d:%02d:%02d", t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    kept.push_back(text);
  }
  // Last week's records before 12:00 are gone; seconds count (11:59:59
  // goes, 12:00:00 stays).
  EXPECT_EQ(kept, (std::vector<std::string>{"07 12:00:00", "07 14:00:00", "07 16:00:00", "07 18:00:00", "07 20:00:00",
                                            "07 22:00:00", "07 12:00:00", "14 08:00:00", "14 09:00:00", "14 10:00:00",
                                            "14 11:00:00", "14 12:00:00"}));
}

TEST(AwSimPrune, Cases) {
  ManualClock clock;
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    std::size_t kept;
  } cases[] = {
      {"empty", {}, 0},
      {"one day only", {Utc(2026, 12, 14, 8, 0, 0), Utc(2026, 12, 14, 23, 0, 0)}, 2},
      {"older, later in the day", {Utc(2026, 12, 7, 20, 0, 0), Utc(2026, 12, 14, 8, 0, 0)}, 2},
      {"older, earlier in the day", {Utc(2026, 12, 7, 7, 0, 0), Utc(2026, 12, 14, 8, 0, 0)}, 1},
      // A December recording is older than a January one, though its day
      // of the year is larger.
      {"across the new year", {Utc(2026, 12, 28, 7, 0, 0), Utc(2027, 1, 4, 8, 0, 0)}, 1},
      {"newest not last in the list", {Utc(2026, 12, 14, 8, 0, 0), Utc(2026, 12, 7, 7, 0, 0)}, 1},
  };
  for (const Case& c : cases) {
    std::vector<LogRecord> list;
    for (int64_t t : c.times) list.push_back(At(t));
    AwSim_Prune(list, clock);
    EXPECT_EQ(list.size(), c.kept) << c.name;
  }
}

constexpr char kUnits[] =
    "[Rec]\nEis_Typ=1\nAddr_Write=5:0:1\n"
    "[Play]\nEis_Typ=1\nAddr_Write=5:0:2\n"
    "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:1\n"
    "[Dim]\nEis_Typ=5\nAddr_Write=1:0:2\n";
constexpr char kConfig[] =
    "[Global]\nm_enable=1\nEibUnitRecord=Rec\nEibUnitPlay=Play\nUnit_0=Lamp\nUnit_1=Dim\n"
    "[Unit_0]\nUseIt=1\n[Unit_1]\nUseIt=1\n";

TelegramRecord Tgm(uint8_t main, uint8_t sub, double value, unsigned eis = 1, uint8_t cmd = CMD_WRITE,
                   uint8_t from = FROM_QVN) {
  const uint8_t dst[3] = {main, 0, sub};
  const uint8_t src[3] = {1, 1, 9};
  TelegramRecord t;
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  t.from = from;
  return t;
}

class AwSim : public ::testing::Test {
 protected:
  void TearDown() override { daemon.close(); }

  std::string Db() const { return dir.config(CQuorvan_AW_Sim::kDatabaseName); }
  void Start() {
    dir.write_config("quorvan_eib_units.ini", kUnits);
    dir.write_config("quorvan_aw_sim.ini", kConfig);
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Aw_Sim();
    ASSERT_EQ(daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::CREATE DATABASE"); }));
  }
  std::vector<LogRecord> Table() {
    CAwSimStore store(host.clock);
    store.SetPath(Db());
    std::vector<LogRecord> rows;
    store.ReadAll(rows);
    return rows;
  }
  // Tuesday 18:30:40, on a table that holds a record of 06:00 and refuses
  // the dimmer's inserts.
  void StartOnRefusingTable();
  void Tick(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      host.clock.Advance(1000);
      daemon.Thread_OnTimer_1s();
    }
  }

  SettingsDir dir;
  LogCapture log;
  RecordingHost host;
  CQuorvan_AW_Sim daemon{host};
};

// The destination and value of a routed telegram.
std::string Sent(const RecordingHost::Routed& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d=%d%s", r.t.dst_addr[0], r.t.dst_addr[1], r.t.dst_addr[2], r.t.data[0],
                r.origin == FROM_AW_SIM ? "" : " (other origin)");
  return text;
}

TEST_F(AwSim, RecordOnTuesdayReplayOnTheNextTuesdayAtTheSameSecond) {
  if (qvtest::kRelease5308) GTEST_SKIP() << "the older release replays without the buffer";
  host.clock.SetUtc(2026, 12, 15, 18, 29, 0);  // a Tuesday
  Start();
  daemon.OnNetvar(Tgm(5, 1, 1));  // recording on
  ASSERT_TRUE(WaitFor([&] { return daemon.Recording(); }));
  // It switched playing off.
  ASSERT_EQ(host.RoutedCount(), 1u);
  EXPECT_EQ(Sent(host.RoutedTelegrams()[0]), "5/0/2=0");

  host.clock.SetUtc(2026, 12, 15, 18, 30, 40);
  daemon.OnNetvar(Tgm(1, 1, 1, 1, CMD_RESPONSE));                   // no write
  daemon.OnNetvar(Tgm(1, 1, 1, 1, CMD_WRITE, FROM_UPDATE_INTERN));  // published after a start
  daemon.OnNetvar(Tgm(1, 1, 1));
  daemon.OnNetvar(Tgm(1, 2, 21.5, 5));
  ASSERT_TRUE(WaitFor([&] { return daemon.Day_Records(2).size() == 2; }));
  const std::vector<LogRecord> day = daemon.Day_Records(2);
  EXPECT_EQ(day[0].value, 1);
  EXPECT_EQ(day[1].value, 21.5);
  EXPECT_EQ(day[1].eis_typ, 5);
  EXPECT_EQ(day[0].time, Utc(2026, 12, 15, 18, 30, 40));

  daemon.OnNetvar(Tgm(5, 1, 0));  // recording off: stored
  // The stop line follows the store's.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::RECORD_STOP"); }));
  EXPECT_TRUE(log.Contains("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, 2 RECORDS"));
  const std::vector<LogRecord> rows = Table();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].dst_addr[2], 2);
  EXPECT_EQ(rows[1].value, 21.5);

  // A week later, playing goes on shortly before the recorded minute.
  host.clock.SetUtc(2026, 12, 22, 18, 29, 58);
  host.Clear();
  daemon.OnNetvar(Tgm(5, 2, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Playing(); }));
  ASSERT_EQ(host.RoutedCount(), 1u);
  EXPECT_EQ(Sent(host.RoutedTelegrams()[0]), "5/0/1=0");  // recording off
  host.Clear();
  std::vector<int> sent_at;
  for (int i = 0; i < 60 && sent_at.size() < 2; ++i) {
    const std::size_t before = host.RoutedCount();
    Tick(1);
    if (i == 1) {
      EXPECT_EQ(daemon.Buffer_Waits(), (std::vector<int>{39, 39}));  // 18:30:00
    }
    std::tm now{};
    host.clock.LocalNow(now);
    if (host.RoutedCount() > before) sent_at.push_back(now.tm_sec);
  }
  ASSERT_EQ(sent_at.size(), 2u);
  // One a second, the first at the recorded second (within one).
  EXPECT_NEAR(sent_at[0], 40, 1);
  EXPECT_EQ(sent_at[1], sent_at[0] + 1);
  const std::vector<RecordingHost::Routed> out = host.RoutedTelegrams();
  EXPECT_EQ(Sent(out[0]), "1/0/1=1");
  EXPECT_EQ(out[0].t.cmd, CMD_WRITE);
  EXPECT_EQ(std::memcmp(out[0].t.src_addr, host.sender, 3), 0);
  EXPECT_EQ(out[1].t.dst_addr[2], 2);
  EXPECT_TRUE(log.Contains("AW_SIM::REPLAY:ADD_BUFFER: 1.1.9->1/0/1, Tue Dec 15 18:30:40 2026"));
  EXPECT_TRUE(log.Contains("AW_SIM::REPLAY_DELAYED: 15.15.250->1/0/1, Tue Dec 22 18:30:"));
}

TEST_F(AwSim, TheOlderReleaseReplaysEachNewMinuteAtOnce) {
  if (!qvtest::kRelease5308) GTEST_SKIP() << "release 5.308 only";
  host.clock.SetUtc(2026, 12, 15, 18, 29, 0);
  Start();
  daemon.OnNetvar(Tgm(5, 1, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Recording(); }));
  host.clock.SetUtc(2026, 12, 15, 18, 30, 40);
  daemon.OnNetvar(Tgm(1, 1, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Day_Records(0).size() == 1; }));
  daemon.OnNetvar(Tgm(5, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, 1 RECORDS"); }));
  ASSERT_EQ(Table().size(), 1u);

  host.clock.SetUtc(2026, 12, 22, 18, 29, 58);
  daemon.OnNetvar(Tgm(5, 2, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Playing(); }));
  host.Clear();
  Tick(2);  // 18:30:00: sent at once, whatever its second
  ASSERT_EQ(host.RoutedCount(), 1u);
  EXPECT_EQ(Sent(host.RoutedTelegrams()[0]), "1/0/1=1");
  EXPECT_TRUE(log.Contains("AW_SIM::REPLAY: 1.1.9->1/0/1, Tue Dec 15 18:30:40 2026"));
}

TEST_F(AwSim, PlayingStopsRecordingAndStoresIt) {
  host.clock.SetUtc(2026, 12, 15, 18, 0, 0);
  Start();
  daemon.OnNetvar(Tgm(5, 1, 1));
  daemon.OnNetvar(Tgm(1, 1, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Day_Records(2).size() == 1; }));
  host.Clear();
  daemon.OnNetvar(Tgm(5, 2, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Playing(); }));
  EXPECT_FALSE(daemon.Recording());
  ASSERT_TRUE(WaitFor([&] { return Table().size() == 1; }));
  ASSERT_GE(host.RoutedCount(), 1u);
  EXPECT_EQ(Sent(host.RoutedTelegrams()[0]), "5/0/1=0");
}

TEST_F(AwSim, AFailedFirstReadNeverLetsAWriteEraseOlderRecordings) {
  if (qvtest::kRelease5308) GTEST_SKIP() << "the older release only appends";
  // The database cannot be opened at the start.
  std::filesystem::create_directory(Db());
  host.clock.SetUtc(2026, 12, 15, 18, 30, 40);
  Start();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::ERROR OPEN DATABASE"); }));
  daemon.OnNetvar(Tgm(5, 1, 1));
  daemon.OnNetvar(Tgm(1, 1, 1));
  daemon.OnNetvar(Tgm(5, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::WRITE RECORDS SKIPPED"); }));

  // The old recordings are there again: last Tuesday 10:00 and 20:00.
  std::filesystem::remove(Db());
  {
    CAwSimStore store(host.clock);
    store.SetPath(Db());
    ASSERT_TRUE(store.Write({At(Utc(2026, 12, 8, 10, 0, 0)), At(Utc(2026, 12, 8, 20, 0, 0))}, true, nullptr));
  }
  daemon.Thread_OnTimer_1h();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::WRITE RECORDS TO DATABASE FINISHED"); }));
  std::vector<int64_t> times;
  for (const LogRecord& r : Table()) times.push_back(r.time);
  // Last week's evening stays beside the new recording; its morning lies
  // before the time of day where the new one ended.
  EXPECT_EQ(times, (std::vector<int64_t>{Utc(2026, 12, 8, 20, 0, 0), Utc(2026, 12, 15, 18, 30, 40)}));
}

// Refuses every insert for the dimmer's address.
void RefuseDimmer(const std::string& db, bool refuse) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // The daemon's worker may hold the file for a moment.
  sqlite3_busy_timeout(h, 10000);
  const char* sql = refuse ? "create trigger refuse before insert on knx_aw_sim when new.dst_addr_str = '1/0/2' "
                             "begin select raise(abort, 'refused'); end;"
                           : "drop trigger refuse;";
  ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

void AwSim::StartOnRefusingTable() {
  host.clock.SetUtc(2026, 12, 15, 18, 30, 40);
  {
    CAwSimStore store(host.clock);
    store.SetPath(Db());
    ASSERT_TRUE(store.Write({At(Utc(2026, 12, 15, 6, 0, 0))}, true, nullptr));
  }
  RefuseDimmer(Db(), true);
  Start();
}

TEST_F(AwSim, AFailedInsertIsRolledBackAndTriedAgain) {
  StartOnRefusingTable();
  daemon.OnNetvar(Tgm(5, 1, 1));
  daemon.OnNetvar(Tgm(1, 1, 1));
  daemon.OnNetvar(Tgm(1, 2, 20, 5));
  daemon.OnNetvar(Tgm(5, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::RECORD_STOP"); }));
  EXPECT_TRUE(log.Contains("AW_SIM::SQLITE ERROR: refused"));
  // Nothing of the failed write stayed: not the delete, not the lamp.
  const std::vector<LogRecord> rows = Table();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time, Utc(2026, 12, 15, 6, 0, 0));
  if (qvtest::kRelease5308) {
    EXPECT_EQ(daemon.Day_Records(0).size(), 2u);  // kept for the next write
    return;
  }
  // A restart keeps what could not be stored, and the next write stores
  // everything.
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return log.Count("AW_SIM::CREATE DATABASE") == 2; }));
  EXPECT_EQ(daemon.Day_Records(2).size(), 3u);  // the stored one and the two new
  RefuseDimmer(Db(), false);
  daemon.Thread_OnTimer_1h();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, 3 RECORDS"); }));
  EXPECT_EQ(Table().size(), 3u);
}

// The records the worker's exit could not write: a restart keeps them for
// the next run, the program's stop says how many it loses, once, and
// fails, and a stop whose write works ends well.
TEST_F(AwSim, TheStopSaysTheRecordsItCouldNotWriteAndFails) {
  StartOnRefusingTable();
  daemon.OnNetvar(Tgm(5, 1, 1));  // recording stays on
  const std::string lost = "AW_SIM::close - 2 records not written to the database, lost\n";
  struct Case {
    const char* what;
    CloseKind kind;
    bool refuse;
    bool record;  // a lamp and a dimmer write before the close
    int result;
    int lost_lines;  // so far
    std::size_t rows;
  };
  const Case cases[] = {
      {"a restart keeps them for the next run", CloseKind::kRestart, true, true, 1, 0, 1},
      {"the stop loses them", CloseKind::kStop, true, false, 0, 1, 1},
      {"a stop that writes them", CloseKind::kStop, false, true, 1, 1, 3},
  };
  bool refusing = true;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (c.refuse != refusing) {
      refusing = c.refuse;
      RefuseDimmer(Db(), refusing);
    }
    if (i > 0) {
      ASSERT_EQ(daemon.start(), 1);
      ASSERT_TRUE(WaitFor([&] { return log.Count("AW_SIM::CREATE DATABASE") == static_cast<int>(i) + 1; }));
    }
    if (c.record) {
      daemon.OnNetvar(Tgm(1, 1, 1));
      daemon.OnNetvar(Tgm(1, 2, 20, 5));
      // The current release's list also holds the stored record.
      ASSERT_TRUE(WaitFor([&] { return daemon.Day_Records(2).size() == (qvtest::kRelease5308 ? 2u : 3u); }));
    }
    daemon.Tell_Close(c.kind);
    EXPECT_EQ(daemon.close(), c.result);
    EXPECT_EQ(log.Count(lost), c.lost_lines);
    EXPECT_EQ(Table().size(), c.rows);
  }
}

TEST_F(AwSim, TheHourlyWriteRunsOnTheWorker) {
  host.clock.SetUtc(2026, 12, 15, 18, 30, 40);
  Start();
  daemon.OnNetvar(Tgm(5, 1, 1));
  daemon.OnNetvar(Tgm(1, 1, 1));
  ASSERT_TRUE(WaitFor([&] { return daemon.Day_Records(2).size() == 1; }));
  // While another connection holds the database, a write on the tick
  // thread would wait there and then fail; the tick only asks the worker.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  daemon.Thread_OnTimer_1h();
  EXPECT_FALSE(log.Contains("AW_SIM::WRITE RECORDS TO DATABASE FINISHED"));
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, 1 RECORDS"); }));
  EXPECT_FALSE(log.Contains("AW_SIM::SQLITE ERROR"));
}

// Writes to recorded units keep the recordings bounded: changes only, ten
// a minute per unit (the last of them ending on the unit's last value),
// and a limit in all.
TEST_F(AwSim, TenThousandWritesLeaveTheRecordingsBounded) {
  host.clock.SetUtc(2026, 12, 15, 18, 30, 0);  // a Tuesday
  daemon.Set_Record_Limit(12);
  Start();
  int starts = 0;
  // The worker's queue holds a few thousand: feed it in parts, each ended
  // by a write of the record unit, which logs a line once it is taken.
  auto feed = [&](int n, const std::function<TelegramRecord(int)>& tgm) {
    int i = 0;
    do {
      for (const int end = std::min(n, i + 2000); i < end; ++i) daemon.OnNetvar(tgm(i));
      daemon.OnNetvar(Tgm(5, 1, 1));
      ++starts;
      ASSERT_TRUE(WaitFor([&] { return log.Count("AW_SIM::RECORD_START") == starts; }));
    } while (i < n);
  };
  auto values = [&](uint8_t sub) {
    std::vector<double> v;
    for (const LogRecord& r : daemon.Day_Records(2))
      if (r.dst_addr[2] == sub) v.push_back(r.value);
    return v;
  };
  feed(0, nullptr);  // recording on
  // A dimmer moved 10,000 times within a minute (0 .. 19 over and over).
  feed(10000, [](int i) { return Tgm(1, 2, i % 20, 5); });
  EXPECT_EQ(values(2), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 19}));
  // A lamp switched on 10,000 times.
  feed(10000, [](int) { return Tgm(1, 1, 1); });
  EXPECT_EQ(values(1), (std::vector<double>{1}));
  // The next minute: the lamp toggled 10,000 times, until the limit.
  host.clock.SetUtc(2026, 12, 15, 18, 31, 0);
  feed(10000, [](int i) { return Tgm(1, 1, i % 2 == 0 ? 0 : 1); });
  EXPECT_EQ(values(1), (std::vector<double>{1, 0}));
  EXPECT_EQ(log.Count("AW_SIM::recordings full (12 records), write to 1/0/1 not recorded"), 1);

  daemon.OnNetvar(Tgm(5, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AW_SIM::RECORD_STOP"); }));
  EXPECT_EQ(Table().size(), 12u);
}

TEST_F(AwSim, ClearStopsPlayingSwitchesBothUnitsOffAndErasesEverything) {
  host.clock.SetUtc(2026, 12, 15, 18, 30, 40);
  Start();
  daemon.OnNetvar(Tgm(5, 1, 1));
  daemon.OnNetvar(Tgm(1, 1, 1));
  daemon.OnNetvar(Tgm(5, 2, 1));  // playing stores the recording
  ASSERT_TRUE(WaitFor([&] { return daemon.Playing() && Table().size() == 1; }));
  host.Clear();
  daemon.ON_DATA_READ_SERVER(netmsg::AW_Sim_Clear, 0, nullptr, 7);
  ASSERT_TRUE(WaitFor([&] { return !host.Messages(netmsg::AW_Sim_Clear_Ok).empty(); }));
  EXPECT_EQ(host.Messages(netmsg::AW_Sim_Clear_Ok)[0].target, 7);
  EXPECT_FALSE(daemon.Playing());
  const std::vector<RecordingHost::Routed> out = host.RoutedTelegrams();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Sent(out[0]), "5/0/2=0");  // play first
  EXPECT_EQ(Sent(out[1]), "5/0/1=0");
  EXPECT_TRUE(Table().empty());
  EXPECT_TRUE(daemon.Day_Records(2).empty());
}

// The clear is the daemon's own message: one the worker never took (a
// re-initialisation's pause held it until the close) is said at the close.
// (Before, the daemon did not list it among those it serves: the close
// counted it nowhere, and the dispatcher answered the panel "unknown".)
TEST_F(AwSim, AClearTheWorkerNeverTookIsSaidAtTheClose) {
  Start();
  host.pause = true;
  daemon.ON_DATA_READ_SERVER(netmsg::AW_Sim_Clear, 0, nullptr, 7);
  EXPECT_EQ(daemon.close(), 1);
  host.pause = false;
  EXPECT_EQ(log.Count("DAEMOND::close - AW_SIM - 1 client messages not handled: the worker ended before it took them"),
            1);
  EXPECT_TRUE(host.Messages(netmsg::AW_Sim_Clear_Ok).empty());
}

}  // namespace
