// The logger as the server runs it: started from the settings, fed through
// its worker's queues and answering through its host.
#include "foundation/client_messages.h"
#include "services/logd/logd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "logd_fixture.h"
#include "services/log_tables/log_record_io.h"
#include "settings/settings.h"
#include "tests/support/wait_for.h"

namespace {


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

}  // namespace
