// The life of what a daemon writes to its line, the same for every daemon
// that writes to one: a write made while the device is away waits for it
// (or, where the line does not hold, is counted and the count said when it
// is back), a re-initialisation keeps what waits and what
// is routed while the daemon is closed, and the program's stop sends what
// waits within its bound, or counts it and fails the close. Where the
// daemon gives its devices lanes, a device that is away is tried again
// after the hold-off and not on every pass, and one that keeps its
// connection and answers nothing holds up no other device's writes.
//
// A daemon's test gives one row: its name and line words, what becomes of
// a write made while its device is away, and a rig, the daemon with a
// device the test controls. The cases are written once here and run for
// every row, each as a test of its own:
//
//   INSTANTIATE_TEST_SUITE_P(PlcBus, LineStage,
//                            ::testing::Values(LineRowFor<PlcBusRig>("PLC_BUS", "the PLC-BUS actuators",
//                                                                    "the PLC-BUS interface", WhileAway::kWaits)),
//                            LineRowName);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/send_stage.h"
#include "foundation/telegram.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

class LineRig {
 public:
  virtual ~LineRig() = default;
  // Sets the daemon's settings (its line on the rig's device) and starts
  // it; returns once its line is up.
  virtual void Start() = 0;
  virtual CQuorvan_DAEMOND& Daemon() = 0;
  // The i-th write for the line (i below 30), told apart by the device.
  virtual TelegramRecord Write(int i) = 0;
  // The writes the device took, by number, in the order it took them.
  virtual std::vector<int> Taken() = 0;
  // The device goes away: returns once the daemon has seen it go, where it
  // can see that without a write.
  virtual void Device_Away() = 0;
  // The device comes back, and whatever brings the daemon's line up again
  // is done (a tick, a restart for a line that is opened only at a start);
  // it need not be up when this returns.
  virtual void Device_Back() = 0;
  // Sets the daemon's settings for its next start without the unit the
  // writes are for (the device stays); false where the daemon has no unit
  // of its own to remove.
  virtual bool Remove_Unit() { return false; }

  // A daemon that gives its devices lanes of the stage. Tries: how often it
  // has tried to reach the device and found it away (its lines say each
  // failed connect); -1 for a daemon without lanes.
  virtual int Tries() { return -1; }
  // Sets the daemon's settings with a second device beside the first and
  // starts it: false where the rig has none. The second takes the writes
  // Other_Write(i) and records them.
  virtual bool Start_With_Other() { return false; }
  virtual TelegramRecord Other_Write(int) { return TelegramRecord{}; }
  virtual std::vector<int> Other_Taken() { return {}; }
  // The first device keeps its connection and answers nothing (on), or
  // answers again, what it holds first (off); and whether it holds a
  // request unanswered on a connection still open.
  virtual void Device_Silent(bool) {}
  virtual bool Holds_Unanswered() { return false; }

  RecordingHost host;
  LogCapture log;
  // The words for the device in the line that says what waited for it,
  // where a daemon gives each of its devices a lane and these depend on
  // the rig (its port); empty: the row's link.
  std::string device;
};

// What a write made while the device is away becomes.
enum class WhileAway {
  kWaits,    // it waits in the send stage and goes when the device is back
  kCounted,  // the line does not hold it: it is dropped and counted, and
             // the count is said once the device is back
  kIsState,  // it sets the daemon's image of the device, which the daemon
             // sets again on the device when it is back
};

struct LineRow {
  const char* name;  // the daemon's name in its lines: "PLC_BUS"
  const char* line;  // the words for its line: "the PLC-BUS actuators"
  const char* link;  // the words for what it waits for: "the PLC-BUS interface"
  WhileAway away;
  std::function<std::unique_ptr<LineRig>()> make;
};

// A daemon's row, with a new Rig for each case.
template <class Rig>
LineRow LineRowFor(const char* name, const char* line, const char* link, WhileAway away) {
  return LineRow{name, line, link, away, [] { return std::unique_ptr<LineRig>(new Rig()); }};
}

inline std::string LineRowName(const ::testing::TestParamInfo<LineRow>& info) {
  std::string s;
  for (const char* p = info.param.name; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) s += *p;
  return s;
}

// A row shows as its daemon's name in the test's output.
inline void PrintTo(const LineRow& row, std::ostream* os) { *os << row.name; }

class LineStage : public ::testing::TestWithParam<LineRow> {
 protected:
  void SetUp() override {
    m_rig = GetParam().make();
    ASSERT_NE(m_rig, nullptr);
    ASSERT_NE(D().Send_Stage(), nullptr) << GetParam().name << " has no send stage";
  }
  void TearDown() override {
    m_rig->host.stopping = false;
    m_rig->host.pause = false;
    m_rig->Daemon().close();
  }
  LineRig& Rig() { return *m_rig; }
  CQuorvan_DAEMOND& D() { return m_rig->Daemon(); }
  CSendStage& Stage() { return *D().Send_Stage(); }
  void Write(int i) { D().OnNetvar(m_rig->Write(i), TelegramWriter{FROM_QVN, 1}); }
  // Where the device's record stands: Took looks at what it takes after.
  std::size_t Mark() { return m_rig->Taken().size(); }
  std::vector<int> TakenSince(std::size_t mark) {
    const std::vector<int> all = m_rig->Taken();
    return mark < all.size() ? std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end())
                             : std::vector<int>();
  }
  // The device has taken the writes `want`, in this order and nothing else,
  // since `mark`. A device may take the last a moment after a close has
  // returned.
  bool Took(std::size_t mark, const std::vector<int>& want) {
    return WaitFor([&] { return TakenSince(mark).size() >= want.size(); }) && TakenSince(mark) == want;
  }
  // The device has taken the writes `want` as the last it took.
  bool TookLast(const std::vector<int>& want) {
    return WaitFor([&] {
      const std::vector<int> got = m_rig->Taken();
      return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.end() - want.size());
    });
  }
  std::string Taken() { return ::testing::PrintToString(m_rig->Taken()); }
  // The worker idles: what is written from here waits in its queue. Returns
  // once the worker has seen the pause, so that it sends nothing more until
  // the pause ends (a worker past the pause's check when it was set would
  // still send a write made now).
  void Idle_Worker() {
    const uint64_t seen = m_rig->host.pause_seen.load();
    m_rig->host.pause = true;
    D().Wake_Worker();
    ASSERT_TRUE(WaitFor([&] { return m_rig->host.pause_seen.load() > seen; }));
  }
  // The worker has begun a pass after this call; a pass before it has
  // ended. (Every pass asks first whether to pause.)
  void Worker_Pass() {
    const uint64_t asked = m_rig->host.pause_asked.load();
    D().Wake_Worker();
    ASSERT_TRUE(WaitFor([&] { return m_rig->host.pause_asked.load() > asked; }));
  }
  // Starts the program's stop: the writes queued from here wait until the
  // daemon's close sends them.
  void Stop() {
    m_rig->host.stop_send_deadline = m_rig->host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
    m_rig->host.stopping = true;
  }
  std::string Line(const std::string& rest) const { return std::string(GetParam().name) + "::" + rest; }
  bool Said(const std::string& rest) {
    return WaitFor([&] { return m_rig->log.Contains(Line(rest)); });
  }
  // The telegrams said dropped for a removed unit, over every such line.
  int Dropped_For_Removed_Units() {
    const std::string head = Line(""), tail = std::string(" telegrams kept for ") + GetParam().line +
                                              " dropped: their unit was removed\n";
    int n = 0;
    for (const std::string& l : m_rig->log.Lines()) {
      const std::size_t at = l.find(head);
      if (at != std::string::npos && l.size() > tail.size() &&
          l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        n += std::atoi(l.c_str() + at + head.size());
    }
    return n;
  }
  // What the line says its telegrams waited for.
  std::string Link() const { return m_rig->device.empty() ? GetParam().link : m_rig->device; }

 private:
  std::unique_ptr<LineRig> m_rig;
};

// The device goes away and comes back: what was written meanwhile reaches
// it after what came before, or is counted.
TEST_P(LineStage, WritesMadeWhileTheDeviceIsAwayWaitForItOrAreCounted) {
  const LineRow& row = GetParam();
  Rig().Start();
  std::size_t mark = Mark();
  Write(0);
  ASSERT_TRUE(Took(mark, {0})) << Taken();
  // The device's answer is in too: a line pulled before it rightly sends
  // the write again.
  ASSERT_TRUE(WaitFor([&] { return Stage().Done() == 1; }));
  mark = Mark();
  Rig().Device_Away();
  for (int i = 1; i <= 3; ++i) Write(i);
  switch (row.away) {
    case WhileAway::kWaits:
      // Tried at most once, and held for the device.
      ASSERT_TRUE(WaitFor([&] { return Stage().Size() == 3 && !Stage().Ready(); }));
      EXPECT_EQ(Stage().Done(), 1u);
      Rig().Device_Back();
      ASSERT_TRUE(Took(mark, {1, 2, 3})) << Taken();
      EXPECT_TRUE(Said("3 telegrams that waited for " + Link() + " sent"));
      break;
    case WhileAway::kCounted:
      ASSERT_TRUE(WaitFor([&] { return Stage().Done() == 4; }));
      EXPECT_TRUE(Took(mark, {})) << Taken();
      Rig().Device_Back();
      Write(4);
      ASSERT_TRUE(Took(mark, {4})) << Taken();
      EXPECT_TRUE(Said("3 telegrams for " + std::string(row.line) + " dropped while " + row.link + " was down"));
      break;
    case WhileAway::kIsState:
      ASSERT_TRUE(WaitFor([&] { return Stage().Done() == 4; }));
      Rig().Device_Back();
      // The device is set again whole, so what it had comes again first.
      ASSERT_TRUE(TookLast({1, 2, 3})) << Taken();
      break;
  }
}

// A re-initialisation closes the daemon with writes waiting and a panel
// writes while it is closed: after the next start all of them go, in order.
TEST_P(LineStage, AReinitialisationKeepsWhatWaitsForTheLine) {
  Rig().Start();
  const std::size_t mark = Mark();
  Idle_Worker();
  for (int i = 0; i < 5; ++i) Write(i);
  EXPECT_EQ(D().close(), 1);
  Write(5);
  EXPECT_EQ(D().Send_Stage_Size(), 6u);
  D().start();
  Rig().host.pause = false;
  ASSERT_TRUE(Took(mark, {0, 1, 2, 3, 4, 5})) << Taken();
  EXPECT_TRUE(Said("6 telegrams that waited for " + Link() + " sent"));
}

// A line that must not send late (an alarm panel, a heater) never holds:
// what a re-initialisation kept for it goes within a few seconds of the
// reopening or is dropped and said, and a command that comes after that
// does not wait behind it, nor go after it when the device is back.
TEST_P(LineStage, ALineThatMustNotSendLateNeverHolds) {
  const LineRow& row = GetParam();
  if (row.away != WhileAway::kCounted) GTEST_SKIP() << "its line holds";
  Rig().Start();
  const std::size_t mark = Mark();
  Rig().Device_Away();
  Idle_Worker();
  for (int i = 0; i < 3; ++i) Write(i);
  EXPECT_EQ(D().close(), 1);
  EXPECT_EQ(D().Send_Stage_Size(), 3u);
  D().start();
  Rig().host.pause = false;
  Rig().host.clock.Advance(CSendStage::kKeptWaitMs);
  D().Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return Stage().Size() == 0 && Stage().Done() >= 3; }));
  Rig().Device_Back();
  Write(4);
  ASSERT_TRUE(Took(mark, {4})) << Taken();
  const std::string line(row.line);
  EXPECT_TRUE(WaitFor([&] {
    return Rig().log.Contains(Line("3 telegrams kept for " + line + " dropped: ")) ||
           Rig().log.Contains(Line("3 telegrams for " + line + " dropped while "));
  }));
}

// A re-initialisation keeps writes for a unit the new configuration
// removed: once the line is up they are dropped and said so, not said sent.
TEST_P(LineStage, WritesKeptForARemovedUnitAreSaidDropped) {
  Rig().Start();
  const std::size_t mark = Mark();
  Idle_Worker();
  for (int i = 0; i < 3; ++i) Write(i);
  EXPECT_EQ(D().close(), 1);
  if (!Rig().Remove_Unit()) GTEST_SKIP() << "no unit of its own";
  D().start();
  Rig().host.pause = false;
  // What the stage kept and what the new worker takes from the queue after
  // it may be said in two lines.
  EXPECT_TRUE(WaitFor([&] { return Dropped_For_Removed_Units() == 3; })) << Dropped_For_Removed_Units();
  EXPECT_EQ(Stage().Size(), 0u);
  EXPECT_TRUE(Took(mark, {})) << Taken();
  EXPECT_FALSE(Rig().log.Contains(Line("3 telegrams that waited for")));
}

// Nothing waits at the close of a re-initialisation, and the writes come
// while the daemon is closed: they wait for the line after the next start,
// also where the line does not hold what it could not take. A daemon that
// was never opened keeps nothing.
TEST_P(LineStage, WritesRoutedWhileTheDaemonIsClosedWaitForItsNextStart) {
  Write(9);  // a daemon never opened keeps nothing
  EXPECT_EQ(D().Send_Stage_Size(), 0u);
  Rig().Start();
  const std::size_t mark = Mark();
  EXPECT_EQ(D().close(), 1);
  for (int i = 0; i < 3; ++i) Write(i);
  EXPECT_EQ(D().Send_Stage_Size(), 3u);
  Rig().Start();
  ASSERT_TRUE(Took(mark, {0, 1, 2})) << Taken();
  EXPECT_TRUE(Said("3 telegrams that waited for " + Link() + " sent"));
}

// The program's stop sends what waits within its bound and says so; with
// the device away it counts what it could not send, and the close fails.
TEST_P(LineStage, AStopSendsWhatWaitsOrCountsItAndFails) {
  const LineRow& row = GetParam();
  Rig().Start();
  std::size_t mark = Mark();
  Idle_Worker();
  for (int i = 0; i < 5; ++i) Write(i);
  Stop();
  EXPECT_EQ(D().close(), 1);
  EXPECT_TRUE(Took(mark, {0, 1, 2, 3, 4})) << Taken();
  EXPECT_EQ(Rig().log.Count(Line("close - 5 telegrams queued for " + std::string(row.line) + " sent")), 1);

  Rig().host.stopping = false;
  Rig().host.pause = false;
  Rig().Start();
  Rig().Device_Away();
  mark = Mark();
  Idle_Worker();
  for (int i = 5; i < 8; ++i) Write(i);
  Stop();
  EXPECT_EQ(D().close(), 0);
  EXPECT_TRUE(Took(mark, {})) << Taken();
  EXPECT_EQ(
      Rig().log.Count(Line("close - 3 telegrams queued for " + std::string(row.line) + " could not be sent (0 sent)")),
      1);
}

// The daemon's one device is away: it is tried again after the hold-off,
// not on every pass of the worker, and once it is back what waited goes.
TEST_P(LineStage, ADeviceThatIsAwayIsTriedAgainAfterTheHoldOffNotOnEveryPass) {
  if (Rig().Tries() < 0) GTEST_SKIP() << "no lanes";
  Rig().Start();
  const std::size_t mark = Mark();
  Write(0);
  ASSERT_TRUE(Took(mark, {0})) << Taken();
  Rig().Device_Away();
  Write(1);
  ASSERT_TRUE(WaitFor([&] { return Stage().Size() == 1 && !Stage().Ready(); }));
  const int tries = Rig().Tries();
  for (int i = 0; i < 4; ++i) Worker_Pass();
  EXPECT_EQ(Rig().Tries(), tries);
  // Its hold-off is over: tried once, and held off again.
  Rig().host.clock.Advance(CSendStage::kLaneHoldOffMs);
  D().Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return Rig().Tries() == tries + 1; }));
  for (int i = 0; i < 4; ++i) Worker_Pass();
  EXPECT_EQ(Rig().Tries(), tries + 1);
  EXPECT_EQ(Stage().Size(), 1u);
  Rig().Device_Back();
  ASSERT_TRUE(Took(mark, {0, 1})) << Taken();
  EXPECT_TRUE(Said("1 telegrams that waited for " + Link() + " sent"));
}

// One device keeps its connection and answers nothing: it is found away
// once, and then tried again apart from the worker, whose writes to the
// other device go meanwhile instead of waiting for the silent one's
// answer. When it speaks again it gets what waited for it, once.
TEST_P(LineStage, ADeviceThatFallsSilentHoldsUpNoOtherDevice) {
  if (!Rig().Start_With_Other()) GTEST_SKIP() << "one device";
  const std::size_t mark = Mark();
  Write(0);
  ASSERT_TRUE(Took(mark, {0})) << Taken();
  Rig().Device_Silent(true);
  Write(1);
  // Its reply time-out once (the device held the request, and the try gave
  // it up with the connection): then it is away, and its write waits. The
  // stage alone does not tell: a write whose try is under way waits too.
  ASSERT_TRUE(WaitFor([&] { return Rig().Holds_Unanswered(); }));
  ASSERT_TRUE(WaitFor([&] { return !Rig().Holds_Unanswered(); }));
  ASSERT_TRUE(WaitFor([&] { return Stage().Size() == 1 && !Stage().Ready(); }));
  // After its hold-off it is tried again, and holds that request.
  Rig().host.clock.Advance(CSendStage::kLaneHoldOffMs);
  D().Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return Rig().Holds_Unanswered(); }));
  for (int i = 0; i < 3; ++i) D().OnNetvar(Rig().Other_Write(i), TelegramWriter{FROM_QVN, 1});
  ASSERT_TRUE(WaitFor([&] { return Rig().Other_Taken().size() == 3; }));
  EXPECT_EQ(Rig().Other_Taken(), (std::vector<int>{0, 1, 2}));
  // The try still waits for the silent device: the worker did not.
  EXPECT_TRUE(Rig().Holds_Unanswered());
  Rig().Device_Silent(false);
  ASSERT_TRUE(Took(mark, {0, 1})) << Taken();
  EXPECT_TRUE(Said("1 telegrams that waited for " + Link() + " sent"));
  Write(2);
  ASSERT_TRUE(Took(mark, {0, 1, 2})) << Taken();
}
