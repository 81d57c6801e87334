// Repeated drops cost one line per kind per interval, and the next line
// says how many went unlogged.
#include "foundation/drop_log.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

int64_t g_now_ms = 1000;
int64_t fake_now() { return g_now_ms; }

TEST(DropLog, OneLinePerKindPerIntervalWithTheCountOfTheRest) {
  LogCapture log;
  g_now_ms = 1000;
  qv::DropLog drops(2, 60000, &fake_now);
  EXPECT_TRUE(drops.Drop(0, "RX - bad frame\n"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(drops.Drop(0, "RX - bad frame\n"));
  EXPECT_TRUE(drops.Drop(1, "RX - foreign sender\n"));  // kinds are counted apart
  g_now_ms += 59999;
  EXPECT_FALSE(drops.Drop(0, "RX - bad frame\n"));
  g_now_ms += 1;
  EXPECT_TRUE(drops.Drop(0, "RX - bad frame\n"));
  EXPECT_EQ(log.Count("RX - bad frame"), 2);
  EXPECT_TRUE(log.Contains("RX - bad frame (6 more dropped since the last line)"));
  EXPECT_EQ(log.Count("RX - foreign sender"), 1);
  EXPECT_EQ(drops.Count(0), 8u);
  EXPECT_EQ(drops.Count(1), 1u);
  EXPECT_EQ(drops.Count(7), 1u);  // out of range: the last kind
}

// The owner's own line takes the drops not logged yet (a link that works
// again says its failures): the kind's next line does not count them again,
// and its interval runs on.
TEST(DropLog, DropsTakenForTheOwnersLineAreNotCountedAgain) {
  LogCapture log;
  g_now_ms = 1000;
  qv::DropLog failures(2, 60000, &fake_now, "failures");
  EXPECT_TRUE(failures.Drop(0, "CAN::recv failed\n"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(failures.Drop(0, "CAN::recv failed\n"));
  EXPECT_TRUE(failures.Drop(1, "CAN::open failed\n"));
  EXPECT_FALSE(failures.Drop(1, "CAN::open failed\n"));
  EXPECT_EQ(failures.TakeUnlogged(0), 3u);
  EXPECT_EQ(failures.TakeUnlogged(0), 0u);
  EXPECT_FALSE(failures.Drop(0, "CAN::recv failed\n"));
  g_now_ms += 60000;
  EXPECT_TRUE(failures.Drop(0, "CAN::recv failed\n"));
  EXPECT_EQ(log.Count("CAN::recv failed"), 2);
  EXPECT_TRUE(log.Contains("CAN::recv failed (1 more failures since the last line)\n"));
  EXPECT_EQ(failures.TakeUnlogged(1), 1u);  // kinds apart
  EXPECT_EQ(failures.Count(0), 6u);
}

// Lines about peers: a known peer's are all kept, a stranger's are held like drops.
TEST(DropLog, KnownPeersLinesAreAllKeptStrangersAreCounted) {
  LogCapture log;
  g_now_ms = 1000;
  qv::DropLog lines(1, 60000, &fake_now, "not logged");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines.Line(true, 0, "SVR::connection closed: panel %d\n", i));
  for (int i = 0; i < 3; ++i) lines.Line(false, 0, "SVR::connection closed: stranger %d\n", i);
  g_now_ms += 60000;
  EXPECT_TRUE(lines.Line(false, 0, "SVR::connection closed: stranger %d\n", 3));
  EXPECT_EQ(log.Count("SVR::connection closed: panel"), 3);
  EXPECT_EQ(log.Lines().size(), 5u);
  EXPECT_TRUE(log.Contains("SVR::connection closed: stranger 0\n"));
  EXPECT_TRUE(log.Contains("SVR::connection closed: stranger 3 (2 more not logged since the last line)\n"));
}

// A file that fails the same way again and again (a save into a missing
// directory at every start, reload and close of its module) is said once a
// minute with the count; another file, another reason, or a failure after
// the file worked is said at once.
TEST(FileFailureLines, TheSameFailureOfAFileIsSaidOnceAMinute) {
  LogCapture log;
  g_now_ms = 1000;
  qv::FileFailureLines failures("failed saves", 60000, &fake_now);
  const std::string missing = "SAVE - /c/state.ini: No such file or directory\n";
  const std::string full = "SAVE - /c/state.ini: No space left on device\n";
  auto fail = [&](const char* path, const std::string& line) {
    return failures.Failure(path, qv::LogPriority::kError, line);
  };
  EXPECT_TRUE(fail("/c/state.ini", missing));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fail("/c/state.ini", missing));
  // Another file, another reason, and back: each said at once.
  EXPECT_TRUE(fail("/c/other.ini", "SAVE - /c/other.ini: No such file or directory\n"));
  EXPECT_TRUE(fail("/c/state.ini", full));
  EXPECT_TRUE(fail("/c/state.ini", missing));
  EXPECT_FALSE(fail("/c/state.ini", missing));
  g_now_ms += 60000;
  EXPECT_TRUE(fail("/c/state.ini", missing));
  EXPECT_TRUE(log.Contains("SAVE - /c/state.ini: No such file or directory (1 more failed saves since the last line)"));
  failures.Worked("/c/state.ini");
  EXPECT_TRUE(fail("/c/state.ini", missing));
  EXPECT_EQ(log.Count("SAVE - /c/state.ini: No such file or directory"), 4);
  EXPECT_EQ(log.Lines().size(), 6u);
}

}  // namespace
