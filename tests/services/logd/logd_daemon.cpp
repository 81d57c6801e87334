// The logger as the server runs it: started from the settings, fed through
// its worker's queues and answering through its host.
#include "foundation/client_messages.h"
#include "services/logd/logd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "logd_fixture.h"
#include "services/log_tables/log_record_io.h"
#include "settings/settings.h"
#include "tests/support/wait_for.h"

namespace {

// A logger daemon on a configuration directory of its own, with the given
// channels, on the system clock.
class LogdRig {
 public:
  explicit LogdRig(const std::vector<ChannelSpec>& specs) {
    EXPECT_EQ(mkdir(config.c_str(), 0755), 0);
    EXPECT_EQ(host.settings.Read_Main_In(base.path()), 1);
    LoggingConfig c{};
    c.MaxRecords = 1000000;
    for (const ChannelSpec& s : specs) c.channels.push_back(make_channel(s));
    host.settings.m_logging_config.Set(c);
    host.system_clock = true;
  }
  // Started, with the program's start delay run out.
  void start_recording() {
    ASSERT_EQ(d.start(), 1);
    for (int i = 0; i < CLogger::kStartDelay; ++i) d.Thread_OnTimer_1s();
  }
  // A close or start while the worker sets up its database leaves it
  // going on; this waits for its end.
  bool set_up() {
    return WaitFor([&] { return !d.Logger().SettingUp(); });
  }
  std::vector<std::string> values() const { return query(db, "select value from knx_v2 order by id"); }

  RecordingHost host;
  TempDir base;
  const std::string config = base.path() + "config_default/";
  const std::string db = config + "quorvan.db";
  CQuorvan_LOGD d{host};  // last: its worker ends before the rest goes
};

TEST(LogdDaemon, RecordsImportsRestartsAndAnswersTheSender) {
  RecordingHost host;
  TempDir base;
  const std::string config = base.path() + "config_default/";
  ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((config + "import_log").c_str(), 0755), 0);
  {
    LogRecord r;
    r.dst_addr[0] = 9;
    r.time = 1000;
    r.value = 4.0;
    uint8_t b[24];
    LogRecord_To_Bytes(r, b);
    std::ofstream(config + "import_log/old.bin", std::ios::binary).write(reinterpret_cast<char*>(b), 24);
  }
  ASSERT_EQ(host.settings.Read_Main_In(base.path()), 1);
  host.settings.m_logging_config.Set(LoggingConfig{});
  host.settings.m_logging_config.Edit([&](auto& c) { c.MaxRecords = 1000000; });
  host.settings.m_logging_config.Edit([&](auto& rec) { rec.channels.push_back(make_channel({1, 2, 1, 5, 0})); });
  host.system_clock = true;
  const std::string db = config + "quorvan.db";
  auto rows = [&] { return query(db, "select count(*) from knx_v2"); };

  {
    CQuorvan_LOGD d(host);
    ASSERT_EQ(d.start(), 1);
    // The worker's init creates the table and imports the file.
    ASSERT_TRUE(WaitFor([&] { return rows() == std::vector<std::string>{"1"}; }));
    ASSERT_TRUE(WaitFor([&] { return !std::ifstream(config + "import_log/old.bin").good(); }));

    for (int i = 0; i < CLogger::kStartDelay; ++i) d.Thread_OnTimer_1s();
    d.OnNetvar(make_tgm(1, 2, 1, 21.5));
    ASSERT_TRUE(WaitFor([&] { return d.Logger().QueuedRecords() == 1; }));
    // The minute tick has the worker commit it.
    d.Thread_OnTimer_60s();
    ASSERT_TRUE(WaitFor([&] { return rows() == std::vector<std::string>{"2"}; }));
    d.OnNetvar(make_tgm(1, 2, 1, 22.0));
    ASSERT_TRUE(WaitFor([&] { return d.Logger().QueuedRecords() == 1; }));

    // A restart writes the queue before it takes the new channels.
    host.settings.m_logging_config.Edit([&](auto& rec) { rec.channels.clear(); });
    ASSERT_EQ(d.start(), 1);
    EXPECT_EQ(query(db, "select value from knx_v2 order by id"), (std::vector<std::string>{"4.0", "21.5", "22.0"}));

    const uint8_t all[16] = {};
    d.ON_DATA_READ_SERVER(netmsg::Log_Transver, 16, all, 3);
    auto types = [&] {
      std::vector<int32_t> t;
      for (const RecordingHost::Message& m : host.Messages()) t.push_back(m.typ);
      return t;
    };
    ASSERT_TRUE(WaitFor([&] {
      return types() == std::vector<int32_t>{netmsg::Log_Transver_Start, netmsg::Log_Transver_Data,
                                             netmsg::Log_Transver_Finished};
    }));
    const std::vector<RecordingHost::Message> msgs = host.Messages();
    EXPECT_EQ(msgs[1].payload.size(), 72u);
    for (const auto& m : msgs) EXPECT_EQ(m.target, 3);
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(d.m_thread_running.load(), 0);
  }
}

// A large trim goes on step after step without a tick to wake the worker.
TEST(LogdDaemon, TheRecordCapRunsItsStepsToTheEnd) {
  RecordingHost host;
  TempDir base;
  const std::string config = base.path() + "config_default/";
  ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
  const std::string db = config + "quorvan.db";
  ASSERT_TRUE(exec(db, std::string(CLogStore::kCreateSql) +
                           "with recursive c(x) as (select 1 union all select x+1 from c limit 6000)"
                           " insert into knx_v2(date_unix, value) select x, x from c;"));
  ASSERT_EQ(host.settings.Read_Main_In(base.path()), 1);
  host.settings.m_logging_config.Set(LoggingConfig{});
  host.settings.m_logging_config.Edit([&](auto& c) { c.MaxRecords = 1000; });
  host.system_clock = true;
  CQuorvan_LOGD d(host);
  d.Logger().SetTrimStepMs(0);
  ASSERT_EQ(d.start(), 1);
  ASSERT_TRUE(WaitFor(
      [&] { return query(db, "select count(*), min(value) from knx_v2") == std::vector<std::string>{"1000|5001.0"}; }));
  EXPECT_EQ(d.close(), 1);
}

// The stop while a panel's statement keeps the worker busy past the close's
// wait: the telegrams routed to the logger before it are in the database
// afterwards; where the stop's bound is already spent, their count is said
// and the close fails.
TEST(LogdDaemon, AStopWhileAStatementRunsKeepsTheTelegramsRoutedBeforeIt) {
  for (const bool bound_left : {true, false}) {
    SCOPED_TRACE(bound_left ? "within the stop's bound" : "the bound spent");
    LogCapture log;
    RecordingHost host;
    TempDir base;
    const std::string config = base.path() + "config_default/";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(host.settings.Read_Main_In(base.path()), 1);
    host.settings.m_logging_config.Set(LoggingConfig{});
    host.settings.m_logging_config.Edit([&](auto& rec) { rec.channels.push_back(make_channel({1, 2, 1, 5, 0})); });
    host.system_clock = true;
    const std::string db = config + "quorvan.db";
    auto rows = [&] { return query(db, "select count(*) from knx_v2"); };

    CQuorvan_LOGD d(host);
    d.Logger().SetSqlTimeLimitMs(CQuorvan_DAEMOND::kStopWaitMs + 2000);
    ASSERT_EQ(d.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return rows() == std::vector<std::string>{"0"}; }));
    for (int i = 0; i < CLogger::kStartDelay; ++i) d.Thread_OnTimer_1s();

    const std::string endless = "with recursive c(x) as (select 1 union all select x+1 from c) select count(*) from c";
    d.ON_DATA_READ_SERVER(netmsg::Log_Sql, static_cast<int32_t>(endless.size() + 1),
                          reinterpret_cast<const uint8_t*>(endless.c_str()), 3);
    ASSERT_TRUE(WaitFor([&] {
      for (const RecordingHost::Message& m : host.Messages())
        if (m.typ == netmsg::Log_Sql_Text) return true;
      return false;
    }));
    for (int i = 0; i < 5; ++i) d.OnNetvar(make_tgm(1, 2, 1, 20.0 + i));
    host.pause = true;
    host.stop_send_deadline = host.Clock().MonotonicMs() + (bound_left ? CQuorvan_DAEMOND::kStopSendMs : 0);
    host.stopping = true;
    if (bound_left) {
      EXPECT_EQ(d.close(), 1);
      EXPECT_EQ(rows(), std::vector<std::string>{"5"});
    } else {
      EXPECT_EQ(d.close(), 0);
      EXPECT_EQ(log.Count("DAEMOND::close - LOGD - 5 routed telegrams lost: the worker is still busy\n"), 1);
      ASSERT_TRUE(WaitFor([&] { return d.m_thread_running.load() == 0; }));
      EXPECT_EQ(rows(), std::vector<std::string>{"0"});
    }
  }
}

// A re-initialisation or the logger's own restart leaves no hole in the log:
// what routing held while the logger was closed, and what comes in its
// first seconds after, is recorded. Only the program's start waits.
TEST(LogdDaemon, AStartAfterACloseRecordsWhatIsRoutedAtOnce) {
  for (const bool reinit : {true, false}) {
    SCOPED_TRACE(reinit ? "a re-initialisation" : "the logger's own restart");
    LogdRig rig({{1, 2, 1, 5, 0}});
    rig.start_recording();
    ASSERT_TRUE(rig.set_up());
    rig.d.OnNetvar(make_tgm(1, 2, 1, 1.0));
    rig.host.pause = reinit;
    if (reinit) {
      EXPECT_EQ(rig.d.close(), 1);
    }
    ASSERT_EQ(rig.d.start(), 1);
    rig.d.OnNetvar(make_tgm(1, 2, 1, 2.0));  // held while it was closed
    rig.host.pause = false;
    rig.d.OnNetvar(make_tgm(1, 2, 1, 3.0));
    ASSERT_TRUE(rig.set_up());
    EXPECT_EQ(rig.d.close(), 1);
    EXPECT_EQ(rig.values(), (std::vector<std::string>{"1.0", "2.0", "3.0"}));
  }
}

// A re-initialisation while a panel's statement keeps the worker busy past
// the close's wait: what was routed to the logger before it is kept for the
// next worker, which records it.
TEST(LogdDaemon, AReinitialisationWhileAStatementRunsRecordsWhatItsCloseKept) {
  LogCapture log;
  LogdRig rig({{1, 2, 1, 5, 0}});
  rig.d.Logger().SetSqlTimeLimitMs(CQuorvan_DAEMOND::kStopWaitMs + 2000);
  rig.start_recording();
  ASSERT_TRUE(WaitFor([&] { return query(rig.db, "select count(*) from knx_v2") == std::vector<std::string>{"0"}; }));
  const std::string endless = "with recursive c(x) as (select 1 union all select x+1 from c) select count(*) from c";
  rig.d.ON_DATA_READ_SERVER(netmsg::Log_Sql, static_cast<int32_t>(endless.size() + 1),
                            reinterpret_cast<const uint8_t*>(endless.c_str()), 3);
  ASSERT_TRUE(WaitFor([&] { return !rig.host.Messages(netmsg::Log_Sql_Text).empty(); }));
  for (int i = 0; i < 5; ++i) rig.d.OnNetvar(make_tgm(1, 2, 1, 20.0 + i));
  rig.host.pause = true;
  EXPECT_EQ(rig.d.close(), 1);
  EXPECT_EQ(log.Count("DAEMOND::stop_thread - LOGD - worker still busy"), 1);
  ASSERT_EQ(rig.d.start(), 1);
  rig.host.pause = false;
  ASSERT_TRUE(rig.set_up());
  EXPECT_EQ(rig.d.close(), 1);
  EXPECT_EQ(rig.values(), (std::vector<std::string>{"20.0", "21.0", "22.0", "23.0", "24.0"}));
}

// A record that a cycle channel has fired waits 55 s before it is queued; a
// stop or a re-initialisation in that time writes it, once.
TEST(LogdDaemon, TheCloseWritesWhatACycleChannelHasFired) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop" : "a re-initialisation");
    // A 2-s cycle on 1/2/1; a direct channel on 1/2/2 shows that the worker
    // has taken the telegrams routed before it.
    LogdRig rig({{1, 2, 1, 5, 1, 0.0, 2}, {1, 2, 2, 5, 0}});
    rig.start_recording();
    rig.d.OnNetvar(make_tgm(1, 2, 1, 21.0));
    rig.d.OnNetvar(make_tgm(1, 2, 2, 1.0));
    ASSERT_TRUE(WaitFor([&] { return rig.d.Logger().QueuedRecords() == 1; }));
    rig.d.Thread_OnTimer_1s();  // the cycle fires
    rig.host.pause = true;
    rig.host.stopping = stop;
    EXPECT_EQ(rig.d.close(), 1);
    if (!stop) {
      ASSERT_EQ(rig.d.start(), 1);
    }
    EXPECT_EQ(rig.values(), (std::vector<std::string>{"1.0", "21.0"}));
    rig.host.pause = false;
    EXPECT_EQ(rig.d.close(), 1);
    EXPECT_EQ(rig.values().size(), 2u);
  }
}

// Holds the logger's worker at chosen log lines, so that a close or the
// test's telegrams meet it at a known point however fast the machine is. A
// line that contains a hold's `at` waits there until the test lets it go
// (Go: the line waiting; Open: every one from now on) or, when the hold
// names one, a line that contains its `until` comes. It keeps the lines it
// saw.
class HeldLines {
 public:
  struct Hold {
    std::string at;
    std::string until;
  };
  explicit HeldLines(std::vector<Hold> holds) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_holds.clear();
      for (Hold& h : holds) m_holds.push_back({std::move(h)});
      m_lines.clear();
    }
    log_set_trace_sink(&HeldLines::Sink);
  }
  ~HeldLines() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (State& h : m_holds) h.open = true;
      m_cv.notify_all();
    }
    log_set_trace_sink(nullptr);
  }
  // Waits until hold h's line has come `times` times in all.
  bool Held(std::size_t h, int times = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_holds[h].reached >= times; });
  }
  void Go(std::size_t h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_holds[h].let_go;
    m_cv.notify_all();
  }
  void Open(std::size_t h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holds[h].open = true;
    m_cv.notify_all();
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& line : m_lines) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  struct State {
    Hold hold;
    int reached = 0;
    int let_go = 0;
    bool open = false;
  };
  static void Sink(const char* line) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_lines.emplace_back(line);
    State* held = nullptr;
    for (State& h : m_holds) {
      if (!h.hold.until.empty() && std::strstr(line, h.hold.until.c_str()) != nullptr) h.open = true;
      if (held == nullptr && !h.open && std::strstr(line, h.hold.at.c_str()) != nullptr) held = &h;
    }
    m_cv.notify_all();
    if (held == nullptr) return;
    const int turn = ++held->reached;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return held->open || held->let_go >= turn; });
  }
  static inline std::mutex m_mutex;
  static inline std::condition_variable m_cv;
  static inline std::vector<State> m_holds;
  static inline std::vector<std::string> m_lines;
};

// A record file of `n` records for 9/0/0, with the values 1000 on.
void write_import(const std::string& file, int n) {
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < n; ++i) {
    LogRecord r;
    r.dst_addr[0] = 9;
    r.time = 1000 + i;
    r.value = 1000.0 + i;
    uint8_t b[kLogRecordSize];
    LogRecord_To_Bytes(r, b);
    out.write(reinterpret_cast<char*>(b), sizeof b);
  }
}

// An import under way when the logger closes, with telegrams routed to the
// logger while it runs. The program's stop ends the import at its next
// record: nothing of it in the table, its file kept and said, and the close
// writes the routed telegrams; the next start imports the file whole. A
// re-initialisation or the logger's own restart lets the import finish, and
// the worker then records what was routed meanwhile.
TEST(LogdDaemon, TheStopEndsAnImportUnderWayAndARestartLetsItFinish) {
  constexpr int kImported = 5000;
  const struct {
    const char* name;
    CloseKind kind;
  } cases[] = {{"the program's stop", CloseKind::kStop},
               {"a re-initialisation", CloseKind::kReinit},
               {"the logger's own restart", CloseKind::kRestart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held at its first progress line until the close has begun (the
    // stop's close) or the test lets it go on.
    HeldLines held(std::vector<HeldLines::Hold>{{"LOGD::records: 2001 processed", "LOGD::close\n"}});
    LogdRig rig({{1, 2, 1, 5, 0}});
    ASSERT_EQ(mkdir((rig.config + "import_log").c_str(), 0755), 0);
    const std::string file = rig.config + "import_log/big.bin";
    write_import(file, kImported);
    const auto count = [&](const char* where) {
      return query(rig.db, std::string("select count(*) from knx_v2 where ") + where);
    };
    const std::vector<std::string> routed{"5"};
    rig.start_recording();
    ASSERT_TRUE(held.Held(0));
    for (int i = 0; i < 5; ++i) rig.d.OnNetvar(make_tgm(1, 2, 1, 20.0 + i));
    rig.d.Tell_Close(c.kind);
    rig.host.pause = c.kind != CloseKind::kRestart;
    if (c.kind == CloseKind::kStop) {
      rig.host.stopping = true;
      EXPECT_EQ(rig.d.close(), 1);
      EXPECT_EQ(rig.d.m_thread_running.load(), 0);
      EXPECT_EQ(held.Count("LOGD::import of big.bin stopped, the file is kept for the next start"), 1);
      EXPECT_EQ(count("dst_addr_str = '1/2/1'"), routed);
      EXPECT_EQ(count("value >= 1000"), std::vector<std::string>{"0"});
      EXPECT_TRUE(std::ifstream(file).good());

      rig.host.stopping = false;
      rig.host.pause = false;
      CQuorvan_LOGD next(rig.host);
      ASSERT_EQ(next.start(), 1);
      ASSERT_TRUE(WaitFor([&] { return !std::ifstream(file).good(); }));
      EXPECT_EQ(next.close(), 1);
    } else {
      if (c.kind == CloseKind::kReinit) {
        EXPECT_EQ(rig.d.close(), 1);
      }
      EXPECT_EQ(rig.d.start(), 1);
      rig.host.pause = false;
      held.Open(0);
      ASSERT_TRUE(WaitFor([&] { return !std::ifstream(file).good(); }));
      // The worker takes the telegrams during the import; the close writes
      // them once its set-up is over.
      ASSERT_TRUE(WaitFor([&] { return !rig.d.Logger().SettingUp(); }));
      ASSERT_TRUE(WaitFor([&] { return rig.d.Logger().QueuedRecords() == 5; }));
      EXPECT_EQ(rig.d.close(), 1);
      EXPECT_EQ(count("dst_addr_str = '1/2/1'"), routed);
    }
    EXPECT_EQ(query(rig.db, "select count(*), min(value), max(value) from knx_v2 where value >= 1000"),
              std::vector<std::string>{"5000|1000.0|5999.0"});
  }
}

// A re-initialisation or the logger's own restart whose close comes while
// the worker still sets up its database, the moment before its import
// begins, and an import that then outlasts the close's wait. The logger is
// open afterwards: what was routed before the close and what comes after
// the start are recorded once the import is done, and the re-initialisation
// waits for no worker.
TEST(LogdDaemon, ACloseDuringTheDatabaseSetUpLeavesTheLoggerOpen) {
  for (const CloseKind kind : {CloseKind::kReinit, CloseKind::kRestart}) {
    SCOPED_TRACE(kind == CloseKind::kReinit ? "a re-initialisation" : "the logger's own restart");
    LogCapture log;
    // The set-up waits until a close has begun or the test lets it go on;
    // the import at its first progress line until the test lets it go on.
    HeldLines held(std::vector<HeldLines::Hold>{{"LOGD::create database", "LOGD::close\n"},
                                                {"LOGD::records: 2001 processed", ""}});
    LogdRig rig({{1, 2, 1, 5, 0}});
    ASSERT_EQ(mkdir((rig.config + "import_log").c_str(), 0755), 0);
    const std::string file = rig.config + "import_log/big.bin";
    write_import(file, 2500);
    rig.start_recording();
    ASSERT_TRUE(held.Held(0));
    for (int i = 0; i < 5; ++i) rig.d.OnNetvar(make_tgm(1, 2, 1, 20.0 + i));
    rig.d.Tell_Close(kind);
    rig.host.pause = kind == CloseKind::kReinit;
    if (kind == CloseKind::kReinit) {
      EXPECT_EQ(rig.d.close(), 1);
    }
    held.Open(0);
    EXPECT_EQ(rig.d.start(), 1);
    rig.host.pause = false;
    for (int i = 0; i < 5; ++i) rig.d.OnNetvar(make_tgm(1, 2, 1, 30.0 + i));
    held.Open(1);
    ASSERT_TRUE(WaitFor([&] { return !std::ifstream(file).good(); }));
    rig.d.Tell_Close(CloseKind::kStop);
    rig.host.stopping = true;
    EXPECT_EQ(rig.d.close(), 1);
    EXPECT_EQ(
        query(rig.db, "select value from knx_v2 where dst_addr_str = '1/2/1' order by id"),
        (std::vector<std::string>{"20.0", "21.0", "22.0", "23.0", "24.0", "30.0", "31.0", "32.0", "33.0", "34.0"}));
    EXPECT_EQ(query(rig.db, "select count(*) from knx_v2 where value >= 1000"), std::vector<std::string>{"2500"});
    EXPECT_EQ(log.Count("DAEMOND::stop_thread - LOGD - worker still busy"), 0);
  }
}

// A re-initialisation during a long import, with more telegrams routed to
// the logger meanwhile than its worker's queue holds: the worker takes them
// between the import's records, and every one is recorded.
TEST(LogdDaemon, ALongImportAfterAReinitialisationDropsNoTelegram) {
  LogCapture log;
  // Every progress line of the import waits for the test.
  HeldLines held(std::vector<HeldLines::Hold>{{"LOGD::records:", ""}});
  LogdRig rig({{1, 2, 1, 5, 0}});
  ASSERT_EQ(mkdir((rig.config + "import_log").c_str(), 0755), 0);
  const std::string file = rig.config + "import_log/big.bin";
  write_import(file, 7000);
  rig.start_recording();
  ASSERT_TRUE(held.Held(0));
  rig.d.Tell_Close(CloseKind::kReinit);
  rig.host.pause = true;
  EXPECT_EQ(rig.d.close(), 1);
  EXPECT_EQ(rig.d.start(), 1);
  rig.host.pause = false;
  // Two rounds between progress lines, 2,001 records apart: 6,000 in all,
  // beyond the queue's bound of 5,000.
  const int per_round = 3000;
  ASSERT_GT(2 * per_round, static_cast<int>(CQuorvan_DAEMOND::Netvar_Limit()));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < per_round; ++i) rig.d.OnNetvar(make_tgm(1, 2, 1, round + 1));
    held.Go(0);
    ASSERT_TRUE(held.Held(0, round + 2));
  }
  held.Open(0);
  ASSERT_TRUE(WaitFor([&] { return !std::ifstream(file).good(); }));
  rig.d.Tell_Close(CloseKind::kStop);
  rig.host.stopping = true;
  EXPECT_EQ(rig.d.close(), 1);
  EXPECT_EQ(query(rig.db, "select value, count(*) from knx_v2 where dst_addr_str = '1/2/1' group by value"),
            (std::vector<std::string>{"1.0|3000", "2.0|3000"}));
  EXPECT_EQ(log.Count("buffer overflow"), 0);
}

}  // namespace
