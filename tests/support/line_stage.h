// The life of what a daemon writes to its line, the same for every daemon
// that writes to one: a write made while the device is away waits for it
// (or, where the line cannot take it later, is said lost), a
// re-initialisation keeps what waits, and the program's stop sends what
// waits within its bound, or counts it and fails the close.
//
// A daemon's test gives one row: its name and line words, and a rig, the
// daemon with a device the test controls. The cases are written once here
// and run for every row:
//
//   INSTANTIATE_TEST_SUITE_P(PlcBus, LineStage, ::testing::Values(LineRow{...}), LineRowName);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/daemon.h"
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

  RecordingHost host;
  LogCapture log;
};

// What a write made while the device is away becomes.
enum class WhileAway {
  kWaits,     // it waits in the send stage and goes when the device is back
  kIsState,   // it sets the daemon's image of the device, which the daemon
              // sets again on the device when it is back
  kSaidLost,  // it is lost, with a line
};

struct LineRow {
  const char* name;  // the daemon's name in its lines: "PLC_BUS"
  const char* line;  // the words for its line: "the PLC-BUS actuators"
  const char* link;  // the words for what it waits for: "the PLC-BUS interface"
  WhileAway away;
  const char* lost;  // kSaidLost: a piece of the line that says so
  std::function<std::unique_ptr<LineRig>()> make;
};

inline std::string LineRowName(const ::testing::TestParamInfo<LineRow>& info) {
  std::string s;
  for (const char* p = info.param.name; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) s += *p;
  return s;
}

class LineStage : public ::testing::TestWithParam<LineRow> {
 protected:
  void SetUp() override {
    m_rig = GetParam().make();
    ASSERT_NE(m_rig, nullptr);
  }
  void TearDown() override {
    m_rig->host.stopping = false;
    m_rig->host.pause = false;
    m_rig->Daemon().close();
  }
  LineRig& Rig() { return *m_rig; }
  CQuorvan_DAEMOND& D() { return m_rig->Daemon(); }
  void Write(int i) { D().OnNetvar(m_rig->Write(i), TelegramWriter{FROM_QVN, 1}); }
  // The device has taken the writes `want` as the last it took.
  bool Took(const std::vector<int>& want) {
    return WaitFor([&] {
      const std::vector<int> got = m_rig->Taken();
      return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.end() - want.size());
    });
  }
  std::string Taken() {
    std::string s;
    for (int i : m_rig->Taken()) s += std::to_string(i) + " ";
    return s;
  }
  // Starts the program's stop: the writes queued from here wait until the
  // daemon's close sends them.
  void Stop() {
    m_rig->host.stop_send_deadline = m_rig->host.Clock().MonotonicMs() + 60000;
    m_rig->host.stopping = true;
  }
  std::string Line(const std::string& rest) const { return std::string(GetParam().name) + "::" + rest; }

 private:
  std::unique_ptr<LineRig> m_rig;
};

// The device goes away and comes back: what was written meanwhile reaches
// it after what came before, or is said lost.
TEST_P(LineStage, WritesMadeWhileTheDeviceIsAwayWaitForItOrAreSaidLost) {
  const LineRow& row = GetParam();
  Rig().Start();
  Write(0);
  ASSERT_TRUE(Took({0})) << Taken();
  Rig().Device_Away();
  for (int i = 1; i <= 3; ++i) Write(i);
  if (row.away == WhileAway::kWaits) {
    ASSERT_TRUE(WaitFor([&] { return D().Send_Stage_Size() == 3; }));
  } else {
    ASSERT_TRUE(WaitFor([&] { return D().Send_Stage()->Done() == 4; }));
  }
  if (row.away == WhileAway::kSaidLost) EXPECT_TRUE(Rig().log.Contains(row.lost));
  Rig().Device_Back();
  if (row.away == WhileAway::kSaidLost) {
    Write(4);
    ASSERT_TRUE(Took({0, 4})) << Taken();
  } else {
    ASSERT_TRUE(Took({1, 2, 3})) << Taken();
  }
}

// A re-initialisation closes the daemon with writes waiting and a panel
// writes while it is closed: after the next start all of them go, in order.
TEST_P(LineStage, AReinitialisationKeepsWhatWaitsForTheLine) {
  const LineRow& row = GetParam();
  Rig().Start();
  Rig().host.pause = true;  // the workers idle: the writes wait in their queues
  for (int i = 0; i < 5; ++i) Write(i);
  EXPECT_EQ(D().close(), 1);
  Write(5);
  EXPECT_EQ(D().Send_Stage_Size(), 6u);
  D().start();
  Rig().host.pause = false;
  ASSERT_TRUE(Took({0, 1, 2, 3, 4, 5})) << Taken();
  EXPECT_TRUE(WaitFor(
      [&] { return Rig().log.Contains(Line("6 telegrams that waited for " + std::string(row.link) + " sent")); }));
}

// The program's stop sends what waits within its bound and says so; with
// the device away it counts what it could not send, and the close fails.
TEST_P(LineStage, AStopSendsWhatWaitsOrCountsItAndFails) {
  const LineRow& row = GetParam();
  Rig().Start();
  Rig().host.pause = true;
  for (int i = 0; i < 5; ++i) Write(i);
  Stop();
  EXPECT_EQ(D().close(), 1);
  EXPECT_TRUE(Took({0, 1, 2, 3, 4})) << Taken();
  EXPECT_TRUE(Rig().log.Contains(Line("close - 5 telegrams queued for " + std::string(row.line) + " sent")));

  Rig().host.stopping = false;
  Rig().host.pause = false;
  Rig().Start();
  Rig().Device_Away();
  Rig().host.pause = true;
  for (int i = 5; i < 8; ++i) Write(i);
  Stop();
  EXPECT_EQ(D().close(), 0);
  EXPECT_TRUE(Rig().log.Contains(
      Line("close - 3 telegrams queued for " + std::string(row.line) + " could not be sent (0 sent)")));
}
