// The cases every daemon that writes to a line goes through with its send
// stage, driven the same way for each: a line that is down holds what it is
// given (or drops and counts it, for a line that does not hold), a
// re-initialisation keeps what was routed while the daemon was closed, and
// the program's stop sends what waits, or counts it when the line is down
// and fails the close.
//
// A daemon's test describes its line (LineStageSubject) and calls
// Line_Stage_Cases once. The writes are numbered (10 to 41, so a number
// fits a byte); the subject tells which numbers its device has taken, in
// order.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

struct LineStageSubject {
  CQuorvan_DAEMOND* daemon = nullptr;
  RecordingHost* host = nullptr;
  const char* name = "";  // the daemon's name, the tag of its stage's lines
  const char* line = "";  // the stage's words for its line and its link
  const char* link = "";
  // What the line could not take waits for it (else it is counted).
  bool holds = true;
  // Starts the daemon; returns once its line is up.
  std::function<void()> start;
  // The write numbered n for the line.
  std::function<TelegramRecord(int n)> write;
  // Takes the line down, and returns once the daemon knows; or brings it
  // back. Empty: the line cannot be taken down in this test.
  std::function<void(bool up)> set_line;
  // The numbers of the writes the device has taken, in order.
  std::function<std::vector<int>()> taken;
};

namespace line_stage {

inline std::vector<int> Numbers(int first, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// The writes the device has taken from `from` on (its earlier ones aside).
inline std::vector<int> TakenSince(const LineStageSubject& s, std::size_t from) {
  const std::vector<int> all = s.taken();
  return from < all.size() ? std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                           : std::vector<int>();
}

inline void Write(const LineStageSubject& s, int first, int count) {
  for (int i = 0; i < count; ++i) s.daemon->OnNetvar(s.write(first + i), TelegramWriter{FROM_QVN, 7});
}

inline std::string Tagged(const LineStageSubject& s, const std::string& text) {
  return std::string(s.name) + "::" + text;
}

// The line is down: three writes wait for it and go when it is back, or are
// dropped and counted, the count said once it is back.
inline void LineDown(const LineStageSubject& s, LogCapture& log) {
  SCOPED_TRACE("a line that is down");
  CSendStage& stage = *s.daemon->Send_Stage();
  const std::size_t before = s.taken().size();
  s.set_line(false);
  const uint64_t done = stage.Done();
  Write(s, 10, 3);
  if (s.holds) {
    // Tried once, and held for the line.
    ASSERT_TRUE(WaitFor([&] { return stage.Size() == 3 && !stage.Ready(); }));
    EXPECT_EQ(stage.Done(), done);
    s.set_line(true);
    ASSERT_TRUE(WaitFor([&] { return TakenSince(s, before).size() >= 3; })) << ::testing::PrintToString(s.taken());
    EXPECT_EQ(TakenSince(s, before), Numbers(10, 3));
    EXPECT_TRUE(WaitFor(
        [&] { return log.Contains(Tagged(s, "3 telegrams that waited for " + std::string(s.link) + " sent")); }));
    return;
  }
  ASSERT_TRUE(WaitFor([&] { return stage.Done() == done + 3; }));
  EXPECT_EQ(TakenSince(s, before), std::vector<int>());
  s.set_line(true);
  Write(s, 13, 1);
  ASSERT_TRUE(WaitFor([&] { return !TakenSince(s, before).empty(); }));
  EXPECT_EQ(TakenSince(s, before), Numbers(13, 1));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(Tagged(s, "3 telegrams for " + std::string(s.line) + " dropped while " + s.link + " was down"));
  }));
}

// A re-initialisation: what is routed while the daemon is closed waits in
// its stage and goes after the next start, once the line is up.
inline void Reinitialisation(const LineStageSubject& s, LogCapture& log) {
  SCOPED_TRACE("a re-initialisation");
  const std::size_t before = s.taken().size();
  EXPECT_EQ(s.daemon->close(), 1);
  Write(s, 20, 3);
  EXPECT_EQ(s.daemon->Send_Stage_Size(), 3u);
  s.start();
  ASSERT_TRUE(WaitFor([&] { return TakenSince(s, before).size() >= 3; })) << ::testing::PrintToString(s.taken());
  EXPECT_EQ(TakenSince(s, before), Numbers(20, 3));
  EXPECT_TRUE(
      WaitFor([&] { return log.Contains(Tagged(s, "3 telegrams that waited for " + std::string(s.link) + " sent")); }));
}

// The program's stop with the workers paused, so the writes still wait:
// the stop sends them and the close says so; with the line down they are
// counted and the close fails.
inline void Stop(const LineStageSubject& s, LogCapture& log) {
  SCOPED_TRACE("the program's stop");
  RecordingHost& host = *s.host;
  const std::size_t before = s.taken().size();
  host.pause = true;
  Write(s, 30, 3);
  host.stop_send_deadline = host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
  host.stopping = true;
  EXPECT_EQ(s.daemon->close(), 1);
  // A device may take the last a moment after the close has returned.
  EXPECT_TRUE(WaitFor([&] { return TakenSince(s, before).size() >= 3; }));
  EXPECT_EQ(TakenSince(s, before), Numbers(30, 3));
  EXPECT_EQ(log.Count(Tagged(s, "close - 3 telegrams queued for " + std::string(s.line) + " sent")), 1);
  host.stopping = false;
  host.pause = false;
  host.stop_send_deadline = 0;
  if (!s.set_line) return;

  s.start();
  s.set_line(false);
  const std::size_t after = s.taken().size();
  host.pause = true;
  Write(s, 40, 2);
  host.stop_send_deadline = host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
  host.stopping = true;
  EXPECT_EQ(s.daemon->close(), 0);
  EXPECT_EQ(TakenSince(s, after), std::vector<int>());
  EXPECT_EQ(
      log.Count(Tagged(s, "close - 2 telegrams queued for " + std::string(s.line) + " could not be sent (0 sent)")), 1);
  host.stopping = false;
  host.pause = false;
  host.stop_send_deadline = 0;
}

}  // namespace line_stage

// The three cases in turn on a started daemon; it ends closed, with its
// line down when the line can be taken down.
inline void Line_Stage_Cases(const LineStageSubject& s) {
  LogCapture log;
  ASSERT_NE(s.daemon->Send_Stage(), nullptr) << s.name << " has no send stage";
  s.start();
  if (s.set_line) line_stage::LineDown(s, log);
  line_stage::Reinitialisation(s, log);
  line_stage::Stop(s, log);
}
