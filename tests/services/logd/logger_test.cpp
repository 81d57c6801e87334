// The telegram logger against a real SQLite file: recording, flushing,
// retention and the record cap, failed writes, the panels' messages and the
// import folder.
#include "foundation/client_messages.h"
#include "services/logd/logger.h"

#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logd_fixture.h"
#include "services/log_tables/log_record_io.h"
#include "tests/support/full_disk.h"

namespace {

// Fixture that runs a CLogger against a temporary directory, a test clock and a host that keeps
// every message it is asked to send. The members are built in declaration order, so the log
// capture, directory, clock and host exist before the logger that takes the host. They are
// destroyed in reverse, so the logger goes first.
class LogdLogger : public ::testing::Test {
 protected:
  // Builds a LoggingConfig with one channel per spec and starts the logger in the temporary
  // directory. The retention test shows max_log as an age and suffix as its unit (0 hours, 1 days,
  // 2 weeks); 0 leaves retention off. A subdir such as "missing/" points the database into a
  // directory that does not exist.
  void start(const std::vector<ChannelSpec>& specs, uint32_t max_records = 1000000, int max_log = 0, int suffix = 2,
             const std::string& subdir = "", CLogger::StartKind kind = CLogger::StartKind::kProgramStart) {
    LoggingConfig cfg{};
    cfg.MaxRecords = max_records;
    cfg.MaxInternalLog = max_log;
    cfg.MaxInternalLogSuffix = suffix;
    for (const auto& s : specs) cfg.channels.push_back(make_channel(s));
    // The default kind, kProgramStart, is the start that passes over telegrams during the start
    // delay; restart() passes kRestart instead.
    logger.Start(cfg, dir.path() + subdir, kind);
  }
  // A start after a close (a re-initialisation, the logger's own restart).
  void restart(const std::vector<ChannelSpec>& specs) { start(specs, 1000000, 0, 2, "", CLogger::StartKind::kRestart); }
  // One second of the tick thread, the clock moved first.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before each call, so every call of OnTimer1s sees a new second; the fire
      // times of timed channels depend on this.
      ++clock.t;
      logger.OnTimer1s(true);
    }
  }
  // Start with one direct channel on 1/2/1 that takes every value, and let
  // the start delay run out.
  void start_recording(uint32_t max_records = 1000000, int max_log = 0, int suffix = 2) {
    start({{1, 2, 1, 5, 0}}, max_records, max_log, suffix);
    // Unlike tick(), this loop leaves the clock where it is, so later record() calls set their own
    // times.
    for (int i = 0; i < CLogger::kStartDelay; ++i) logger.OnTimer1s(true);
  }
  void record(double value, int64_t at) {
    // The record's date_unix is taken from this clock: record(21.5, 1700000010) yields a row with
    // date_unix 1700000010.
    clock.t = at;
    logger.OnNetvar(make_tgm(1, 2, 1, value));
  }
  std::string db() const { return dir.path() + "quorvan.db"; }
  // n rows with date_unix and value 1..n.
  void fill(int n) {
    // Runs kCreateSql first, so the table exists even when the logger has not yet opened the
    // database. The recursive CTE counts x from 1 to n, and each row gets date_unix x and value x.
    // fill(3) yields rows (1, 1.0), (2, 2.0) and (3, 3.0), all addressed to 1/2/3.
    ASSERT_TRUE(exec(db(), std::string(CLogStore::kCreateSql) +
                               "with recursive c(x) as (select 1 union all select x+1 from c limit " +
                               std::to_string(n) +
                               ") insert into knx_v2(date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value)"
                               " select x, '', '1.1.1', '1/2/3', 5, 2, x from c;"));
  }
  // Filters the host's sent messages by type and keeps their order.
  std::vector<SentMsg> of_type(int32_t typ) const {
    std::vector<SentMsg> out;
    for (const auto& m : host.Sent())
      if (m.typ == typ) out.push_back(m);
    return out;
  }
  // Message texts of one type, in order; the status and row checks of the SQL tests compare these.
  std::vector<std::string> texts(int32_t typ) const {
    std::vector<std::string> out;
    for (const auto& m : of_type(typ)) out.push_back(m.text());
    return out;
  }
  void sql(const std::string& text, int32_t sock = 7) {
    // The length is text.size(), so the terminating zero is not part of the payload. Replies go to
    // the given socket, 7 by default, which the SQL tests check on every message.
    logger.OnMessage(netmsg::Log_Sql, static_cast<int32_t>(text.size()),
                     reinterpret_cast<const uint8_t*>(text.data()), sock);
  }
  void transfer(int64_t from, int64_t to, int32_t len = 16) {
    // Packs the two times little-endian into 16 bytes: from in bytes 0..7, to in bytes 8..15. from
    // = 5401 = 21*256 + 25 gives p[0] = 25, p[1] = 21 and zeros above.
    uint8_t p[16];
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<uint8_t>(static_cast<uint64_t>(from) >> (8 * i));
      p[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(to) >> (8 * i));
    }
    // len is passed on as given, so a shorter length such as 15 can be tested against the same
    // buffer. Transfers always answer on socket 9.
    logger.OnMessage(netmsg::Log_Transver, len, p, 9);
  }

  // Collects the logger's log lines; the Count and Contains calls in the tests look for substrings
  // in them.
  LogCapture log;
  TempDir dir;
  TestClock clock;
  LogTestHost host{clock};
  CLogger logger{host};
};

// Two direct channels, one on 1/2/1 with type 5 and one on 1/2/2 with type 9.
TEST_F(LogdLogger, RecordsReachTheTableAfterAFlush) {
  start({{1, 2, 1, 5, 0}, {1, 2, 2, 9, 0}});
  // Routed during the start delay, so it never reaches the queue or the table.
  record(20.0, 1700000000);  // still in the start delay
  for (int i = 0; i < CLogger::kStartDelay; ++i) logger.OnTimer1s(true);
  EXPECT_EQ(log.Count("LOGD::Logger activated"), 1);
  // A read, and a response marked FROM_UPDATE_INTERN, both leave the queue empty (checked two
  // lines down).
  logger.OnNetvar(make_tgm(1, 2, 1, 21.0, 5, CMD_READ));
  logger.OnNetvar(make_tgm(1, 2, 1, 21.0, 5, CMD_RESPONSE, FROM_UPDATE_INTERN));
  EXPECT_EQ(logger.QueuedRecords(), 0u);

  record(21.5, 1700000010);
  clock.t = 1700000011;
  // A response is stored with cmd 1 and a write with cmd 2, and the value 1.2345678 reaches the
  // table as 1.234568.
  logger.OnNetvar(make_tgm(1, 2, 2, 1.2345678, 9, CMD_RESPONSE));
  EXPECT_EQ(logger.QueuedRecords(), 2u);
  // WriteRecords returns 1 when the flush succeeds and empties the queue; the rows keep their
  // queue order.
  EXPECT_EQ(logger.WriteRecords(), 1);
  EXPECT_EQ(logger.QueuedRecords(), 0u);
  EXPECT_EQ(query(db(), "select date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value from knx_v2"),
            (std::vector<std::string>{"1700000010|2023-11-14 22:13:30:000|1.1.12|1/2/1|5|2|21.5",
                                      "1700000011|2023-11-14 22:13:31:000|1.1.12|1/2/2|9|1|1.234568"}));
  EXPECT_EQ(log.Count("LOGD::write records to database finished, 2 records"), 1);
}

// Once Close has flushed the one queued record, Active() is false and a later telegram is neither
// queued nor written.
TEST_F(LogdLogger, CloseFlushesAndStopsRecording) {
  start_recording();
  record(1.0, 1700000000);
  logger.Close();
  EXPECT_FALSE(logger.Active());
  record(2.0, 1700000001);
  EXPECT_EQ(query(db(), "select value from knx_v2"), (std::vector<std::string>{"1.0"}));
  EXPECT_EQ(logger.QueuedRecords(), 0u);
}

// Only the program's first start passes over what is routed in its first
// seconds (the answers to a cold start's reads), and says how much of it was
// for a log channel. A start after a close records at once, also when it
// cuts the first start's delay short.
TEST_F(LogdLogger, OnlyTheProgramsStartPassesOverWhatIsRoutedAndSaysHowMuch) {
  const std::string passed = "LOGD::start delay - 2 telegrams for log channels in the first 10 s not recorded";
  // Of the three telegrams routed during the delay, two are for the 1/2/1 channel; the one for
  // 1/2/9 is not counted in the "2 telegrams" line.
  start({{1, 2, 1, 5, 0}});
  record(20.0, 1700000001);
  logger.OnNetvar(make_tgm(1, 2, 9, 1.0));  // no channel looks at it
  record(20.5, 1700000002);
  // One tick short of the delay: no summary line yet. The next tick ends the delay, activates the
  // logger and writes the line once.
  tick(CLogger::kStartDelay - 1);
  EXPECT_EQ(log.Count(passed), 0);
  tick();
  EXPECT_EQ(log.Count("LOGD::Logger activated"), 1);
  EXPECT_EQ(log.Count(passed), 1);
  record(21.0, clock.t);
  EXPECT_EQ(logger.Close(), 1);

  // After a close, the restart queues at once. Ticking through a whole delay afterwards does not
  // log a second "activated" line.
  restart({{1, 2, 1, 5, 0}});
  record(22.0, clock.t);
  EXPECT_EQ(logger.QueuedRecords(), 1u);
  tick(CLogger::kStartDelay);
  EXPECT_EQ(log.Count("LOGD::Logger activated"), 1);
  EXPECT_EQ(logger.Close(), 1);

  // A fresh program start takes two telegrams during its delay. The restart that cuts that delay
  // short still reports them, so the summary line now appears twice, and neither value is written.
  // Only 21.0, 22.0 and 24.0 reach the table.
  start({{1, 2, 1, 5, 0}});
  record(23.0, clock.t);
  record(23.5, clock.t);
  restart({{1, 2, 1, 5, 0}});
  EXPECT_EQ(log.Count(passed), 2);
  record(24.0, clock.t);
  EXPECT_EQ(logger.Close(), 1);
  EXPECT_EQ(query(db(), "select value from knx_v2 order by id"), (std::vector<std::string>{"21.0", "22.0", "24.0"}));
}

// A record that a timed channel has fired waits out its write delay; the
// close queues it as it stands then, with the value and time of the last
// telegram that replaced it, and only once. A pending value whose cycle or
// period has not come is no record yet.
TEST_F(LogdLogger, CloseWritesWhatATimedChannelHasFiredAsItStands) {
  // A minute's cycle on 1/2/1 and a minute channel on 1/2/2, changes only.
  start({{1, 2, 1, 5, 1, 0.0, 60}, {1, 2, 2, 5, 1, 0.0, 0, 1}});
  // Ends the start delay.
  tick(CLogger::kStartDelay);  // 22:13:30
  record(20.0, clock.t);
  tick();  // the cycle fires
  // Moves the clock three seconds on and replaces the pending value. replaced_at is that time, and
  // it is the one the row must carry.
  record(21.0, clock.t + 3);
  const int64_t replaced_at = clock.t;
  logger.OnNetvar(make_tgm(1, 2, 2, 5.0));  // its minute has not changed yet
  // Twenty more seconds and nothing is queued yet: the fired record is still waiting out its write
  // delay.
  tick(20);
  EXPECT_EQ(logger.QueuedRecords(), 0u);
  // The second Close also returns 1 and adds no row, so the fired record is written only once.
  // Nothing is written for 1/2/2.
  EXPECT_EQ(logger.Close(), 1);
  EXPECT_EQ(logger.Close(), 1);
  EXPECT_EQ(query(db(), "select dst_addr_str, value, date_unix from knx_v2"),
            (std::vector<std::string>{"1/2/1|21.0|" + std::to_string(replaced_at)}));
}

TEST_F(LogdLogger, FlushRecreatesADroppedTable) {
  start_recording();
  // ThreadInit opens the database and creates the table, so it can be dropped below.
  logger.ThreadInit();
  ASSERT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"0"}));
  ASSERT_TRUE(exec(db(), "drop table knx_v2"));
  record(3.0, 1700000000);
  // The flush recreates the dropped table before inserting, so the value lands and the call
  // returns 1.
  EXPECT_EQ(logger.WriteRecords(), 1);
  EXPECT_EQ(query(db(), "select value from knx_v2"), (std::vector<std::string>{"3.0"}));
}

TEST_F(LogdLogger, FailedFlushKeepsItsRecordsForTheNext) {
  start_recording();
  logger.ThreadInit();
  // The trigger aborts every insert, so the flush fails the way a failing disk write would.
  ASSERT_TRUE(exec(db(), "create trigger no_insert before insert on knx_v2 begin select raise(abort, 'disk says no'); end;"));
  record(1.0, 1700000000);
  record(2.0, 1700000001);
  // A failed flush returns 0, logs the SQLite error text, keeps both records queued and leaves no
  // partial row in the table.
  EXPECT_EQ(logger.WriteRecords(), 0);
  EXPECT_EQ(log.Count("LOGD::sqlite: disk says no"), 1);
  EXPECT_EQ(logger.QueuedRecords(), 2u);
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"0"}));

  ASSERT_TRUE(exec(db(), "drop trigger no_insert"));
  record(3.0, 1700000002);
  // Once the trigger is gone, the next flush writes the two kept records ahead of the new one, in
  // their original order.
  EXPECT_EQ(logger.WriteRecords(), 1);
  EXPECT_EQ(query(db(), "select value from knx_v2 order by id"), (std::vector<std::string>{"1.0", "2.0", "3.0"}));
}

TEST_F(LogdLogger, CloseSaysHowManyRecordsItCouldNotWrite) {
  start_recording();
  logger.ThreadInit();
  ASSERT_TRUE(exec(db(), "create trigger no_insert before insert on knx_v2 begin select raise(abort, 'locked'); end;"));
  record(1.0, 1700000000);
  record(2.0, 1700000001);
  // Close returns 0 when it cannot write, and the log line gives the number of records lost.
  EXPECT_EQ(logger.Close(), 0);
  EXPECT_EQ(log.Count("LOGD::close - 2 records not written to the database"), 1);
  // A restart keeps them for its first flush.
  EXPECT_EQ(logger.QueuedRecords(), 2u);
  ASSERT_TRUE(exec(db(), "drop trigger no_insert"));
  // Starting again keeps the queue from the failed close, and the next Close writes those records.
  start_recording();
  EXPECT_EQ(logger.Close(), 1);
  EXPECT_EQ(query(db(), "select value from knx_v2 order by id"), (std::vector<std::string>{"1.0", "2.0"}));
}

// A stop on a full disk: with nothing queued the logger loses nothing and
// says nothing; with a record queued it says that one is lost.
TEST_F(LogdLogger, CloseOnAFullDiskReportsOnlyWhatItLoses) {
  // The test needs a private mount namespace, which only root gets.
  if (!FullDisk::Available()) GTEST_SKIP() << "no private mount namespace (root only)";
  // The scenario runs inside EXPECT_EXIT, in a child process, so the tmpfs mount stays there. The
  // test passes when that child exits with code 0. Each failed expectation adds its own text to
  // the string handed to FullDisk::ExitWith.
  const auto scenario = [&]() -> std::string {
    FullDisk disk;
    // A 64 KiB tmpfs is mounted over the test directory.
    if (!disk.Mount(dir.path(), 64 * 1024)) return "no tmpfs mounted";
    std::string problems;
    start_recording();
    logger.ThreadInit();
    record(1.0, 1700000000);
    if (logger.WriteRecords() != 1) return "the first write failed";
    if (!disk.Fill()) return "the disk did not fill";
    // The queue is empty, so a close on the full disk has nothing to lose and must still return 1
    // and log no loss.
    if (logger.Close() != 1) problems += "a close with nothing queued reports a loss; ";
    if (log.Count("records not written") != 0) problems += "a line about records not written; ";
    start_recording();
    record(2.0, 1700000001);
    if (logger.Close() != 0) problems += "a close that could not write its record reports success; ";
    if (log.Count("LOGD::close - 1 records not written to the database") != 1) problems += "no line about the record; ";
    return problems;
  };
  EXPECT_EXIT(FullDisk::ExitWith(scenario()), testing::ExitedWithCode(0), "");
}

// A reader that holds an old snapshot keeps the write-ahead log from
// shrinking: one line names the cause, once in the hour. Once the reader
// ends, the next commit moves the log into the database and it goes.
TEST_F(LogdLogger, AWriteAheadLogHeldByAReaderIsSaidOnce) {
  start_recording();
  logger.ThreadInit();
  // Lowers the size at which a large write-ahead log gets a warning to 64 KiB, so 5000 small rows
  // are enough to pass it.
  logger.SetWalWarnBytes(64 * 1024);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &reader), SQLITE_OK);
  // A second connection opens a read transaction and holds its snapshot. While it is open,
  // checkpoints cannot reset the write-ahead log, so the log keeps growing.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM knx_v2;", nullptr, nullptr, nullptr), SQLITE_OK);
  int64_t t = 1700000000;
  auto flush = [&](int n) {
    for (int i = 0; i < n; ++i, ++t) record(static_cast<double>(t), t);
    EXPECT_EQ(logger.WriteRecords(), 1);
  };
  for (int round = 0; round < 5; ++round) flush(1000);
  const std::string wal = db() + "-wal";
  // Five flushes of 1000 rows, each above the threshold, yield a single warning line that names
  // the log file.
  EXPECT_EQ(log.Count("LOGD::write-ahead log " + wal + " is"), 1) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("another connection to the database holds an old snapshot (a reader with a transaction open)"),
            1);

  // Ending the reader's transaction frees the snapshot. After the next flush of 10 rows the -wal
  // file is gone (stat fails), all 5010 rows are there, and no second warning is logged.
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  flush(10);
  struct stat st;
  EXPECT_NE(::stat(wal.c_str(), &st), 0) << "the log is still there, " << st.st_size << " bytes";
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"5010"}));
  EXPECT_EQ(log.Count("LOGD::write-ahead log"), 1);
}

TEST_F(LogdLogger, UnopenableDatabaseKeepsTheQueue) {
  // The directory "missing/" does not exist, so the database cannot be opened.
  start({{1, 2, 1, 5, 0}}, 1000000, 0, 2, "missing/");
  for (int i = 0; i < CLogger::kStartDelay; ++i) logger.OnTimer1s(true);
  record(1.0, 1700000000);
  // The failed open counts as a failed flush: it returns 0, keeps the record and logs the full
  // path once.
  EXPECT_EQ(logger.WriteRecords(), 0);
  EXPECT_EQ(logger.QueuedRecords(), 1u);
  EXPECT_EQ(log.Count("LOGD::error open database: " + dir.path() + "missing/quorvan.db"), 1);
}

TEST_F(LogdLogger, FullQueueDropsItsOldestRecordsWithOneLine) {
  start_recording();
  // Queues kMaxQueued + 1 records timed 1, 2, and so on. The count and the lowest time left show
  // that the oldest kDropChunk + 1 records are gone: kMaxQueued - kDropChunk remain, the earliest
  // timed kDropChunk + 2. Only one line reports the overflow.
  for (int64_t i = 1; i <= static_cast<int64_t>(CLogger::kMaxQueued) + 1; ++i) record(1.0, i);
  EXPECT_EQ(logger.QueuedRecords(), CLogger::kMaxQueued - CLogger::kDropChunk);
  EXPECT_EQ(log.Count("LOGD::record queue full"), 1);
  ASSERT_EQ(logger.WriteRecords(), 1);
  EXPECT_EQ(query(db(), "select min(date_unix), count(*) from knx_v2"),
            (std::vector<std::string>{std::to_string(CLogger::kDropChunk + 2) + "|" +
                                      std::to_string(CLogger::kMaxQueued - CLogger::kDropChunk)}));
}

// A crash loses at most the last minute: the minute tick commits whatever
// waits, the worker's cycle writes it.
TEST_F(LogdLogger, MinuteTickCommitsWhatIsQueued) {
  start_recording();
  // With nothing queued, the minute tick asks for no commit.
  logger.OnTimer60s(true);
  EXPECT_FALSE(logger.CommitRequested());  // nothing waits
  record(1.0, 1700000000);
  record(2.0, 1700000001);
  // With false as its argument (the worker not running), the tick asks for nothing, even with
  // records waiting.
  logger.OnTimer60s(false);  // the worker is not running
  EXPECT_FALSE(logger.CommitRequested());
  logger.OnTimer60s(true);
  EXPECT_TRUE(logger.CommitRequested());
  // Two records ask for a commit, not for a flush; Cycle then writes them and clears the request.
  EXPECT_FALSE(logger.FlushRequested());
  logger.Cycle();
  EXPECT_FALSE(logger.CommitRequested());
  EXPECT_EQ(logger.QueuedRecords(), 0u);
  EXPECT_EQ(query(db(), "select value from knx_v2 order by id"), (std::vector<std::string>{"1.0", "2.0"}));
}

TEST_F(LogdLogger, MinuteTickAsksForAFlushAboveTenThousandRecords) {
  start_recording();
  // Exactly 10000 queued records are not yet above the bound, so no flush is asked for.
  for (int i = 0; i < 10000; ++i) record(1.0, 1700000000);
  logger.OnTimer60s(true);
  EXPECT_FALSE(logger.FlushRequested());
  record(1.0, 1700000000);
  // 10001 queued records with the worker down still ask for nothing. The next tick with the worker
  // up asks for a flush, and one Cycle writes all 10001.
  logger.OnTimer60s(false);
  EXPECT_FALSE(logger.FlushRequested());
  logger.OnTimer60s(true);
  EXPECT_TRUE(logger.FlushRequested());
  logger.Cycle();
  EXPECT_FALSE(logger.FlushRequested());
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"10001"}));
}

TEST_F(LogdLogger, RetentionByAgeAndUnit) {
  // max_log and suffix set the age and its unit; left lists the values that survive a flush at the
  // fixed time.
  struct Case {
    int max_log, suffix;
    std::vector<std::string> left;
  };
  const int64_t now = 1700000000;
  const Case cases[] = {
      {2, 0, {"2.0", "3.0"}},         // 2 hours
      {1, 0, {"3.0"}},                // 1 hour
      {1, 1, {"2.0", "3.0"}},         // 1 day
      {3, 1, {"1.0", "2.0", "3.0"}},  // 3 days
      {1, 2, {"1.0", "2.0", "3.0"}},  // 1 week
      {1, 7, {"2.0", "3.0"}},         // any other unit: days
      {0, 0, {"1.0", "2.0", "3.0"}},  // off
      {-1, 0, {"1.0", "2.0", "3.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_log) + " " + std::to_string(c.suffix));
    // Each case starts on a new database file.
    std::remove(db().c_str());
    start_recording(1000000, c.max_log, c.suffix);
    // Ages of the three records: 172800 s (two days), 5400 s (an hour and a half) and zero. 2
    // hours keeps the last two, 1 hour only the newest, 1 day the last two, 3 days and 1 week all
    // three. Unit 7 counts as days, and a max_log of 0 or -1 keeps everything.
    record(1.0, now - 2 * 86400);
    record(2.0, now - 5400);
    record(3.0, now);
    // The flush runs with the clock at now, the time the ages are measured from.
    clock.t = now;
    ASSERT_EQ(logger.WriteRecords(), 1);
    EXPECT_EQ(query(db(), "select value from knx_v2 order by id"), c.left);
  }
}

TEST_F(LogdLogger, RecordCapSwingsBetweenMaxAndMaxPlus2000) {
  // The ids in a row, and with gaps (every other row deleted): the cap
  // counts rows, not ids.
  for (const bool gaps : {false, true}) {
    SCOPED_TRACE(gaps ? "gaps" : "in a row");
    std::remove(db().c_str());
    // Cap of 1000 records. Trimming starts only above 1000 + 2000 rows and then goes down to 1000.
    start_recording(1000);
    if (gaps) {
      // fill(6000) followed by deleting the even ids leaves 3000 rows with the odd ids and times
      // 1, 3, …, 5999.
      fill(6000);
      ASSERT_TRUE(exec(db(), "delete from knx_v2 where id % 2 = 0"));
    } else {
      fill(3000);
    }
    // At exactly 3000 rows no trim is started and no row goes.
    EXPECT_EQ(logger.LimitRecords(), 1);
    EXPECT_FALSE(logger.TrimPending());
    EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"3000"}));
    // The 3001st row starts the trim. 2001 rows go. In a row that is times 1..2001, leaving
    // minimum 2002. With gaps it is the odd times 1..4001 (2001 of them), leaving minimum 4003.
    ASSERT_TRUE(exec(db(), "insert into knx_v2(date_unix) values (9000)"));
    EXPECT_EQ(logger.LimitRecords(), 1);
    while (logger.TrimPending()) logger.Cycle();
    EXPECT_EQ(query(db(), "select count(*), min(date_unix) from knx_v2"),
              (std::vector<std::string>{gaps ? "1000|4003" : "1000|2002"}));
  }
}

// A large trim (MaxRecords lowered below what the table holds) deletes a
// step at a time; the worker serves the panels between the steps.
TEST_F(LogdLogger, RecordCapDeletesInStepsWithQueriesBetween) {
  start_recording(1000);
  // 5500 rows against a cap of 1000 is a trim of 4500 rows.
  fill(5500);
  // A step time of 0 makes each Cycle delete one chunk of 1000. 4500 rows then take 5 steps: four
  // of 1000 and one of 500.
  logger.SetTrimStepMs(0);  // one chunk a step
  EXPECT_EQ(logger.LimitRecords(), 1);
  EXPECT_TRUE(logger.TrimPending());
  // While the trim is pending, a transfer is still answered at once with data and a finish.
  transfer(5401, 5500);
  EXPECT_EQ(of_type(netmsg::Log_Transver_Data).size(), 1u);
  EXPECT_EQ(of_type(netmsg::Log_Transver_Finished).size(), 1u);
  int steps = 0;
  for (; logger.TrimPending(); ++steps) logger.Cycle();
  EXPECT_EQ(steps, 5);  // 4500 rows, 1000 a step
  EXPECT_EQ(query(db(), "select count(*), min(date_unix) from knx_v2"), (std::vector<std::string>{"1000|4501"}));
  // A trim whose rows went meanwhile ends.
  fill(3500);
  EXPECT_EQ(logger.LimitRecords(), 1);
  logger.OnMessage(netmsg::Log_Clear, 0, nullptr, 4);
  // The cleared table numbers its rows from 1 again: a record committed
  // after the clear lies below the old trim's bound and must stay.
  record(7.0, 3000);
  // The minute tick asks for a commit. The two cycles write the new record and run the trim's next
  // step, which finds nothing of its own left and ends. The single row 7.0 stays.
  logger.OnTimer60s(true);
  logger.Cycle();
  logger.Cycle();
  EXPECT_FALSE(logger.TrimPending());
  EXPECT_EQ(query(db(), "select count(*), max(value) from knx_v2"), (std::vector<std::string>{"1|7.0"}));
}

TEST_F(LogdLogger, LogInfoAnswersCountAndFileSize) {
  start_recording();
  fill(3);
  // A ReqLogInfo message carries no payload, and the reply goes to the asking socket, 5.
  logger.OnMessage(netmsg::ReqLogInfo, 0, nullptr, 5);
  ASSERT_EQ(host.Sent().size(), 1u);
  const SentMsg m = host.Sent()[0];
  EXPECT_EQ(m.typ, netmsg::ReqLogInfo_Ok);
  EXPECT_EQ(m.sock, 5);
  ASSERT_EQ(m.data.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(db().c_str(), &st), 0);
  // The 32-byte reply holds the row count in bytes 0..3 and the file size in bytes 4..7, both
  // little-endian; the other 24 bytes are zero. With 3 rows, data[0] is 3 and bytes 1..3 are 0.
  EXPECT_EQ(m.data[0], 3);
  EXPECT_EQ(m.data[1] | m.data[2] << 8 | m.data[3] << 16, 0);
  EXPECT_EQ(m.data[4] | m.data[5] << 8 | m.data[6] << 16 | m.data[7] << 24, st.st_size);
  for (int i = 8; i < 32; ++i) EXPECT_EQ(m.data[i], 0);
}

TEST_F(LogdLogger, TransferSendsBatchesBetweenStartAndFinished) {
  start_recording();
  fill(2500);
  // This record is still queued; the transfer flushes it first, so 2500 + 1 = 2501 rows go out.
  record(7.0, 3000);  // flushed before the transfer
  transfer(0, 5000);  // from 0: the whole table
  // Five messages: the start, three data batches and the finish, all on socket 9.
  ASSERT_EQ(host.Sent().size(), 5u);
  EXPECT_EQ(host.Sent().front().typ, netmsg::Log_Transver_Start);
  EXPECT_EQ(host.Sent().back().typ, netmsg::Log_Transver_Finished);
  const auto batches = of_type(netmsg::Log_Transver_Data);
  ASSERT_EQ(batches.size(), 3u);
  // Each record takes 24 bytes, and a batch holds at most 1000 of them: 2501 rows make 1000, 1000
  // and 501.
  EXPECT_EQ(batches[0].data.size(), 1000u * 24);
  EXPECT_EQ(batches[1].data.size(), 1000u * 24);
  EXPECT_EQ(batches[2].data.size(), 501u * 24);
  for (const auto& m : host.Sent()) EXPECT_EQ(m.sock, 9);
  LogRecord last;
  // The flushed record is the last of the third batch, at offset 500 * 24. Its fields come back
  // decoded from the 24 bytes: 1/2/1, type 5, a write.
  ASSERT_TRUE(LogRecord_From_Bytes(batches[2].data.data() + 500 * 24, 24, last));
  EXPECT_EQ(last.time, 3000);
  EXPECT_DOUBLE_EQ(last.value, 7.0);
  EXPECT_EQ(last.src_addr[2], 12);
  EXPECT_EQ(last.dst_addr[0], 1);
  EXPECT_EQ(last.dst_addr[2], 1);
  EXPECT_EQ(last.eis_typ, 5);
  EXPECT_EQ(last.cmd, CMD_WRITE);
  EXPECT_EQ(log.Count("LOGD::Log_Transver_Finished: 2501 records"), 1);
}

TEST_F(LogdLogger, TransferRangeUsesWholeSixtyFourBitTimes) {
  start_recording();
  fill(300);
  // 5000000000 needs more than 32 bits, so the range checks fail if a time is cut short anywhere.
  ASSERT_TRUE(exec(db(), "insert into knx_v2(date_unix,value) values (5000000000, 1.5)"));
  struct Case {
    int64_t from, to;
    std::size_t records;
  };
  // 100..199 yields 100 rows. The narrow range around 5000000000 yields its one row. from 1 with
  // to 0 yields all 301 rows. 301..4999999999 lies between the filled times and the large one and
  // yields none. Each case still ends with exactly one finish.
  const Case cases[] = {{100, 199, 100}, {4999999999, 5000000001, 1}, {1, 0, 301}, {301, 4999999999, 0}};
  for (const auto& c : cases) {
    host.Clear();
    transfer(c.from, c.to);
    std::size_t n = 0;
    for (const auto& m : of_type(netmsg::Log_Transver_Data)) n += m.data.size() / 24;
    EXPECT_EQ(n, c.records) << c.from << ".." << c.to;
    EXPECT_EQ(of_type(netmsg::Log_Transver_Finished).size(), 1u);
  }
  host.Clear();
  transfer(4999999999, 5000000001);
  LogRecord r;
  // The record sent back keeps its full 64-bit time.
  ASSERT_TRUE(LogRecord_From_Bytes(of_type(netmsg::Log_Transver_Data)[0].data.data(), 24, r));
  EXPECT_EQ(r.time, 5000000000);
}

TEST_F(LogdLogger, TransferOfAnotherLengthOrWithoutDatabase) {
  start_recording();
  // A payload of 15 bytes instead of 16 gets no reply at all.
  transfer(1, 2, 15);
  EXPECT_TRUE(host.Sent().empty());
  // Without a database the transfer sends its start and then stops, with no finish.
  start({}, 1000000, 0, 2, "missing/");
  transfer(1, 2);
  ASSERT_EQ(host.Sent().size(), 1u);  // a start without a finish
  EXPECT_EQ(host.Sent()[0].typ, netmsg::Log_Transver_Start);
}

TEST_F(LogdLogger, ClearDeletesTableLogFileAndQueue) {
  start_recording();
  fill(5);
  // A stale quorvan.log file next to the database, which the clear must remove along with the
  // rows.
  std::ofstream(dir.path() + "quorvan.log") << "old\n";
  record(1.0, 1700000000);
  // The clear empties the table and the queue, deletes the log file and answers Log_Clear on the
  // asking socket, 4. The logger stays active.
  logger.OnMessage(netmsg::Log_Clear, 0, nullptr, 4);
  EXPECT_EQ(logger.QueuedRecords(), 0u);
  EXPECT_TRUE(logger.Active());
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"0"}));
  EXPECT_FALSE(std::ifstream(dir.path() + "quorvan.log").good());
  ASSERT_EQ(host.Sent().size(), 1u);
  EXPECT_EQ(host.Sent()[0].typ, netmsg::Log_Clear);
  EXPECT_EQ(host.Sent()[0].sock, 4);
}

TEST_F(LogdLogger, FreeSqlStatusLinesAndRows) {
  start_recording();
  fill(3);
  struct Case {
    std::string sql;
    std::vector<std::string> status;  // after "execute sql: <sql>"
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"select 1, NULL", {"SQL finished"}, {"1\t\t"}},
      {"selec 1", {"error execute sql command"}, {}},
      {"select value, dst_addr_str from knx_v2 where date_unix = 2", {"SQL finished"}, {"2.0\t1/2/3\t"}},
      {"update knx_v2 set value = 9 where date_unix = 3", {"SQL finished"}, {}},
      {"delete from knx_v2 where date_unix = 1", {"SQL finished"}, {}},
      {"pragma table_info(knx_v2)", {"SQL finished"}, {}},  // rows not checked here
      {"select * from nothing", {"error execute sql command"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    host.Clear();
    sql(c.sql);
    std::vector<std::string> status = {"execute sql: " + c.sql};
    status.insert(status.end(), c.status.begin(), c.status.end());
    EXPECT_EQ(texts(netmsg::Log_Sql_Text), status);
    if (c.sql.rfind("pragma", 0) != 0) {
      EXPECT_EQ(texts(netmsg::Log_Sql_Row), c.rows);
    }
    for (const auto& m : host.Sent()) {
      EXPECT_EQ(m.sock, 7);
      // Every message's data ends with a zero byte.
      EXPECT_EQ(m.data.back(), 0);  // the terminating zero travels
    }
  }
  // The update set row 3 to 9.0 and the delete removed row 1. The five statements that ran give
  // five "SQL finished" lines in the log.
  EXPECT_EQ(query(db(), "select date_unix, value from knx_v2"), (std::vector<std::string>{"2|2.0", "3|9.0"}));
  EXPECT_EQ(log.Count("LOGD::SQL finished"), 5);
}

TEST_F(LogdLogger, FreeSqlCannotLeaveTheLogTable) {
  start_recording();
  fill(1);
  const std::string other = dir.path() + "other.db";
  const std::string copy = dir.path() + "copy.db";
  const std::string cases[] = {
      "attach '" + other + "' as o",
      "vacuum into '" + copy + "'",
      "vacuum",
      "drop table knx_v2",
      "create table t(x)",
      "create temp table t(x)",
      "create trigger t after insert on knx_v2 begin delete from knx_v2; end",
      "alter table knx_v2 add column y",
      "create index i on knx_v2(value)",
      "pragma user_version = 5",
      "pragma writable_schema = 1",
      "pragma optimize",
      "select load_extension('libnothing')",
      "select fts3_tokenizer('simple')",  // an address in memory
      "select length(zeroblob(100000000))",
      "insert into sqlite_master values ('table','x','x',0,'')",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    host.Clear();
    sql(c);
    const auto status = texts(netmsg::Log_Sql_Text);
    ASSERT_GE(status.size(), 2u);
    // A refusal shows as the second status line: the generic error, or a line starting "error: ".
    const bool refused = status[1] == "error execute sql command" || status[1].rfind("error: ", 0) == 0;
    EXPECT_TRUE(refused) << status[1];
  }
  struct stat st {};
  // Neither the attached file nor the vacuum copy exists afterwards. The schema still holds a
  // single entry and user_version is still 0.
  EXPECT_NE(stat(other.c_str(), &st), 0);
  EXPECT_NE(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(query(db(), "select count(*) from sqlite_master"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(query(db(), "pragma user_version"), (std::vector<std::string>{"0"}));
}

TEST_F(LogdLogger, FreeSqlTextEndsAtItsZeroAndRowsAreCapped) {
  start_recording();
  // sizeof text covers both statements and the final zero. Reading stops at the first zero, so
  // only "select 2" runs and yields one row, "2\t".
  const char text[] = "select 2\0select 3";
  logger.OnMessage(netmsg::Log_Sql, sizeof text, reinterpret_cast<const uint8_t*>(text), 7);
  EXPECT_EQ(texts(netmsg::Log_Sql_Text), (std::vector<std::string>{"execute sql: select 2", "SQL finished"}));
  EXPECT_EQ(texts(netmsg::Log_Sql_Row), (std::vector<std::string>{"2\t"}));

  host.Clear();
  // A zero-length message with no data gets no reply.
  logger.OnMessage(netmsg::Log_Sql, 0, nullptr, 7);
  EXPECT_TRUE(host.Sent().empty());

  // The row cap, not the time limit, must end it, however slow the host.
  logger.SetSqlTimeLimitMs(600000);
  sql("with recursive c(x) as (select 1 union all select x+1 from c limit 100005) select x from c");
  // Of 100005 rows, 100000 are sent. A "MaxRecords: 100000" status line then comes before "SQL
  // finished".
  EXPECT_EQ(of_type(netmsg::Log_Sql_Row).size(), 100000u);
  const auto status = texts(netmsg::Log_Sql_Text);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[1], "MaxRecords: 100000");
  EXPECT_EQ(status[2], "SQL finished");

  host.Clear();
  // A 3000-character value must reach the host in messages of at most 2048 bytes each.
  sql("select '" + std::string(3000, 'a') + "'");
  for (const auto& m : host.Sent()) EXPECT_LE(m.data.size(), 2048u);
}

// A statement that would run for ever is stopped within a few seconds, and
// the logger goes on.
TEST_F(LogdLogger, FreeSqlIsStoppedAtItsLimits) {
  start_recording();
  fill(1);
  {
    // A recursive CTE with no limit never ends by itself.
    const std::string c = "with recursive c(x) as (select 1 union all select x+1 from c) select count(*) from c";
    host.Clear();
    const auto start = std::chrono::steady_clock::now();
    sql(c);
    // It must stop within the time limit plus five seconds, report "error: …" and still send "SQL
    // finished".
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(CLogStore::kSqlTimeLimitMs / 1000 + 5));
    const auto status = texts(netmsg::Log_Sql_Text);
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[1].rfind("error: ", 0), 0u) << status[1];
    EXPECT_EQ(status[2], "SQL finished");
  }
  EXPECT_EQ(log.Count("LOGD::Log_Sql - statement stopped at its time or memory limit"), 1);
  host.Clear();
  // The same logger answers the next statement normally.
  sql("select count(*) from knx_v2");
  EXPECT_EQ(texts(netmsg::Log_Sql_Row), (std::vector<std::string>{"1\t"}));
}

// ------------------------------------------------------------ import

void write_records(const std::string& path, const std::vector<LogRecord>& records, std::size_t tail = 0) {
  // Each record is written as its 24-byte form. tail adds that many 0x01 bytes after the last
  // record, a piece too short to be a whole record.
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : records) {
    uint8_t b[24];
    LogRecord_To_Bytes(r, b);
    out.write(reinterpret_cast<const char*>(b), sizeof b);
  }
  out << std::string(tail, '\x01');
}

// A write to 3/4/5 of type 5 at the given time and value. The other fields keep what LogRecord's
// constructor gives them.
LogRecord rec(int64_t time, double value) {
  LogRecord r;
  r.dst_addr[0] = 3;
  r.dst_addr[1] = 4;
  r.dst_addr[2] = 5;
  r.eis_typ = 5;
  r.cmd = 2;
  r.time = time;
  r.value = value;
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each import test starts recording and creates the import_log folder, which must not exist yet.
class LogdImport : public LogdLogger {
 protected:
  void SetUp() override {
    LogdLogger::SetUp();
    start_recording();
    import_dir = dir.path() + "import_log/";
    ASSERT_EQ(mkdir(import_dir.c_str(), 0755), 0);
  }
  std::string import_dir;
};

TEST_F(LogdImport, FilterFileTimesAndTrailingBytes) {
  // Keeps values from 0 to 100 only.
  std::ofstream(import_dir + "import.ini") << "[Global]\nMinimum=0\nMaximum=100\n";
  // Kept: 50 and 100, so the maximum is inclusive. Left out: the time 0, the time one second ahead
  // of the clock, 150 above the maximum and -0.5 below the minimum. The 10 trailing bytes add no
  // record.
  write_records(import_dir + "a.bin",
                {rec(0, 5), rec(clock.t + 1, 5), rec(1000, 150), rec(1001, 50), rec(1002, 100), rec(1003, -0.5)}, 10);
  // ThreadInit runs the import.
  logger.ThreadInit();
  EXPECT_EQ(query(db(), "select date_unix, dst_addr_str, value from knx_v2"),
            (std::vector<std::string>{"1001|3/4/5|50.0", "1002|3/4/5|100.0"}));
  // An imported file is deleted, the count of imported records is kept, and set-up mode has ended.
  EXPECT_FALSE(std::ifstream(import_dir + "a.bin").good());
  EXPECT_EQ(logger.ImportedRecords(), 2);
  EXPECT_FALSE(logger.SettingUp());
  const std::string ini = read_file(import_dir + "import.ini");
  // The filter file is written back with six decimals.
  EXPECT_NE(ini.find("Minimum=0.000000"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Maximum=100.000000"), std::string::npos) << ini;
}

TEST_F(LogdImport, WithoutFilterFileTheDefaultRangeApplies) {
  // Values 0, 1e6, ... 2.499e9: those above 2^31 fall outside the default.
  std::vector<LogRecord> many;
  // Values step by 1e6. Those up to 2147e6 lie within 2^31 - 1 = 2147483647; the value 2148e6 does
  // not. That keeps i = 0..2147, 2148 records, the largest 2147000000.
  for (int i = 0; i < 2500; ++i) many.push_back(rec(1000 + i, 1e6 * i));
  write_records(import_dir + "b.bin", many);
  logger.ImportFiles();
  EXPECT_EQ(query(db(), "select count(*), max(value) from knx_v2"),
            (std::vector<std::string>{"2148|2147000000.0"}));
  // One progress line appears during the import, reading "2001 processed".
  EXPECT_EQ(log.Count("LOGD::records: 2001 processed"), 1);
  EXPECT_EQ(log.Count("LOGD::records:"), 1);
  EXPECT_EQ(log.Count("LOGD::finished import databse, 2148 records"), 1);
  const std::string ini = read_file(import_dir + "import.ini");
  // The default minimum, -2147483648, is written into a new filter file.
  EXPECT_NE(ini.find("Minimum=-2147483648.000000"), std::string::npos) << ini;
}

TEST_F(LogdImport, AFileNameNeverStartsALogLine) {
  // A file name shaped like another service's log line.
  const std::string forged = "NETWORK_SVR::CheckPassword ok, 127.0.0.9 logged in";
  write_records(import_dir + forged, {rec(1000, 1)});
  logger.ImportFiles();
  EXPECT_EQ(logger.ImportedRecords(), 1);
  EXPECT_EQ(log.Count("NETWORK_SVR::"), 1);
  // The name shows up only after "LOGD::import ", so the text appears once and never as a line of
  // its own.
  EXPECT_TRUE(log.Contains("LOGD::import " + forged + "\n"));
}

TEST_F(LogdImport, MinimumNotBelowMaximumMeansNoFilter) {
  // With the minimum not below the maximum, every value passes, 150 and -3 alike.
  std::ofstream(import_dir + "import.ini") << "[Global]\nMinimum=10\nMaximum=10\n";
  write_records(import_dir + "c.bin", {rec(1000, 150), rec(1001, -3)});
  logger.ImportFiles();
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"2"}));
}

TEST_F(LogdImport, OnlyPlainFilesAreRead) {
  // A FIFO and a symlink to /dev/zero lie beside a regular file; each gets one "error open file"
  // line, and only the regular file's record is imported.
  ASSERT_EQ(mkfifo((import_dir + "pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (import_dir + "zeros").c_str()), 0);
  write_records(import_dir + "e.bin", {rec(1000, 1)});
  logger.ImportFiles();
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(log.Count("LOGD::error open file: pipe"), 1);
  EXPECT_EQ(log.Count("LOGD::error open file: zeros"), 1);
}

TEST_F(LogdImport, FailedInsertsKeepTheFile) {
  logger.ThreadInit();
  // The trigger makes every insert fail.
  ASSERT_TRUE(exec(db(), "create trigger no_insert before insert on knx_v2 begin select raise(abort, 'full'); end;"));
  write_records(import_dir + "d.bin", {rec(1000, 1), rec(1001, 2)});
  logger.ImportFiles();
  // A file whose inserts failed stays in place and counts no records. The next import, with the
  // trigger gone, reads it, deletes it and keeps both records.
  EXPECT_TRUE(std::ifstream(import_dir + "d.bin").good());
  EXPECT_EQ(logger.ImportedRecords(), 0);
  EXPECT_EQ(log.Count("LOGD::sqlite: full"), 1);

  ASSERT_TRUE(exec(db(), "drop trigger no_insert"));
  logger.ImportFiles();
  EXPECT_FALSE(std::ifstream(import_dir + "d.bin").good());
  EXPECT_EQ(query(db(), "select count(*) from knx_v2"), (std::vector<std::string>{"2"}));
}

// ------------------------------------------------------------ locale

// A comma-decimal locale for this process: the system's, or one built into
// the test's own directory.
bool use_comma_locale(const std::string& dir) {
  // Tries the system's German locale first. If it is missing, localedef builds it into the test
  // directory and LOCPATH points there. The result is true only if the decimal point really is a
  // comma.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return false;
  }
  return std::localeconv()->decimal_point[0] == ',';
}

TEST_F(LogdLogger, CommaDecimalLocaleChangesNoNumber) {
  if (!use_comma_locale(dir.path())) {
    // On a skip, the C locale and LOCPATH are restored first, so later tests run unchanged.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no comma-decimal locale on this machine";
  }
  start_recording();
  record(21.5, 1700000000);
  // The flush runs in the comma locale; 21.5 must still be stored as a number.
  const int written = logger.WriteRecords();
  host.Clear();
  sql("select value, value * 2 from knx_v2");
  const auto rows = texts(netmsg::Log_Sql_Row);
  // The locale is restored before any check, so the query helper and later tests run in the C
  // locale.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(written, 1);
  EXPECT_EQ(query(db(), "select value from knx_v2"), (std::vector<std::string>{"21.5"}));
  // Rows sent back use a point as the decimal mark too: "21.5\t43.0\t".
  EXPECT_EQ(rows, (std::vector<std::string>{"21.5\t43.0\t"}));
}

}  // namespace
