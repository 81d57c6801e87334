// The logger as the server runs it: started from the settings, fed through
// its worker's queues and answering through the client server. Links the
// server core for the client sink.
#include "services/logd/logd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "logd_fixture.h"
#include "server/clients.h"
#include "services/logd/log_record_io.h"
#include "settings/settings.h"
#include "tests/support/wait_for.h"

namespace {

class FakeSink : public CClientSink {
 public:
  int send_msg(int32_t typ, int32_t len, const void* data, int32_t target) override {
    std::lock_guard<std::mutex> lock(m);
    const auto* p = static_cast<const uint8_t*>(data);
    msgs.push_back({typ, p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>(), target});
    return 1;
  }
  std::vector<int32_t> types() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<int32_t> t;
    for (const auto& msg : msgs) t.push_back(msg.typ);
    return t;
  }
  std::mutex m;
  std::vector<SentMsg> msgs;
};

TEST(LogdDaemon, RecordsImportsRestartsAndAnswersTheSender) {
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
  ASSERT_EQ(g_settings.Read_Main_In(base.path()), 1);
  g_settings.m_logging_config = LoggingConfig{};
  g_settings.m_logging_config.MaxRecords = 1000000;
  g_settings.m_logging_config.channels.push_back(make_channel({1, 2, 1, 5, 0}));
  FakeSink sink;
  Set_Clients(&sink);
  const std::string db = config + "quorvan.db";
  auto rows = [&] { return query(db, "select count(*) from knx_v2"); };

  {
    CQuorvan_LOGD d;
    ASSERT_EQ(d.start(), 1);
    // The worker's init creates the table and imports the file.
    ASSERT_TRUE(WaitFor([&] { return rows() == std::vector<std::string>{"1"}; }));
    ASSERT_TRUE(WaitFor([&] { return !std::ifstream(config + "import_log/old.bin").good(); }));

    for (int i = 0; i < CLogger::kStartDelay; ++i) d.Thread_OnTimer_1s();
    d.OnNetvar(make_tgm(1, 2, 1, 21.5));
    ASSERT_TRUE(WaitFor([&] { return d.Logger().QueuedRecords() == 1; }));

    // A restart writes the queue before it takes the new channels.
    g_settings.m_logging_config.channels.clear();
    ASSERT_EQ(d.start(), 1);
    EXPECT_EQ(query(db, "select value from knx_v2 order by id"), (std::vector<std::string>{"4.0", "21.5"}));

    const uint8_t all[16] = {};
    d.ON_DATA_READ_SERVER(CLogger::kMsgTransfer, 16, all, 3);
    ASSERT_TRUE(WaitFor([&] {
      return sink.types() == std::vector<int32_t>{CLogger::kMsgTransferStart, CLogger::kMsgTransferData,
                                                  CLogger::kMsgTransferFinished};
    }));
    {
      std::lock_guard<std::mutex> lock(sink.m);
      EXPECT_EQ(sink.msgs[1].data.size(), 48u);
      for (const auto& m : sink.msgs) EXPECT_EQ(m.sock, 3);
    }
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(d.m_thread_running.load(), 0);
  }
  Set_Clients(nullptr);
}

}  // namespace
