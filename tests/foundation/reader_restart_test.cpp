// A reader that ends on a receive error starts again only after its pause,
// and its failures with the restarts after them cost a line a minute.
#include "foundation/reader_restart.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

int64_t g_restart_now_ms = 5000;
int64_t restart_now() { return g_restart_now_ms; }

TEST(ReaderRestart, AFailedReaderStartsAfterItsPauseAndIsSaidOnceAMinute) {
  LogCapture log;
  qv::ReaderRestart restart(2000, &restart_now);
  EXPECT_EQ(restart.WaitMs(), 0);  // nothing failed: a start goes now
  EXPECT_FALSE(restart.Quiet());
  restart.Failed("RX::reader - receive error: %s\n", "Broken pipe");
  EXPECT_EQ(restart.WaitMs(), 2000);
  EXPECT_FALSE(restart.Quiet());  // the failure was said, and so is its restart
  g_restart_now_ms += 1500;
  EXPECT_EQ(restart.WaitMs(), 500);
  g_restart_now_ms += 500;
  EXPECT_EQ(restart.WaitMs(), 0);
  // A socket that fails at every start: counted, and its restarts say nothing.
  for (int i = 0; i < 10; ++i) {
    restart.Failed("RX::reader - receive error: %s\n", "Broken pipe");
    EXPECT_TRUE(restart.Quiet());
    g_restart_now_ms += 2000;
  }
  EXPECT_EQ(log.Count("RX::reader - receive error"), 1);
  g_restart_now_ms += 40000;
  restart.Failed("RX::reader - receive error: %s\n", "Broken pipe");
  EXPECT_FALSE(restart.Quiet());
  EXPECT_TRUE(log.Contains("RX::reader - receive error: Broken pipe (10 more failures since the last line)\n"));
  EXPECT_EQ(restart.Count(), 12u);
}

}  // namespace
