// The logger's queue between its three threads: the worker records
// telegrams, the tick thread queues pending records, and flushes run while
// both go on. Every direct record must reach the table exactly once. Also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "logd_fixture.h"
#include "services/logd/logger.h"

namespace {

TEST(LogdThreads, NoRecordIsLostOrDoubledWhileFlushing) {
  TempDir dir;
  TestClock clock;
  LogTestHost host(clock);
  CLogger logger(host);
  LoggingConfig cfg{};
  // The settings' cap: a cap of 0 keeps no rows, and a flush that the
  // minute tick asks for would trim every record this test counts.
  cfg.MaxRecords = 1000000;
  cfg.channels.push_back(make_channel({1, 2, 1, 9, 0}));
  cfg.channels.push_back(make_channel({1, 2, 2, 5, 0, 0.0, 1}));
  logger.Start(cfg, dir.path(), CLogger::StartKind::kProgramStart);
  for (int i = 0; i < CLogger::kStartDelay; ++i) logger.OnTimer1s(true);
  logger.OnNetvar(make_tgm(1, 2, 2, 5.0));

  constexpr int kTelegrams = 20000;
  std::thread worker([&] {
    for (int i = 0; i < kTelegrams; ++i) logger.OnNetvar(make_tgm(1, 2, 1, i, 9));
  });
  constexpr int kTicks = 300;
  std::thread ticks([&] {
    for (int i = 0; i < kTicks; ++i) {
      logger.OnTimer1s(true);
      logger.OnTimer60s(true);
    }
  });
  std::thread flusher([&] {
    for (int i = 0; i < 10; ++i) {
      logger.WriteRecords();
      logger.Cycle();  // the minute's commit the ticks ask for
    }
  });
  worker.join();
  ticks.join();
  flusher.join();
  ASSERT_EQ(logger.WriteRecords(), 1);
  const std::string db = dir.path() + "quorvan.db";
  EXPECT_EQ(query(db, "select count(*), count(distinct value) from knx_v2 where dst_addr_str = '1/2/1'"),
            (std::vector<std::string>{std::to_string(kTelegrams) + "|" + std::to_string(kTelegrams)}));
  // The timed channel's records come from the tick thread alone.
  EXPECT_EQ(query(db, "select count(*) from knx_v2 where dst_addr_str = '1/2/2'"),
            (std::vector<std::string>{std::to_string(kTicks / CLogChannels::kWriteDelay)}));
}

}  // namespace
