// What a daemon that reads datagrams does with those that come while a
// re-initialisation (or a reload) has it closed, the same for every such
// daemon: its close keeps the socket bound, so they wait there and are
// routed, in order, once the start has it reading again. A start on
// another port, or one that leaves the daemon closed, says in one line how
// long the old port was not listened to and how many came meanwhile; the
// program's stop keeps nothing.
//
// A daemon's test gives one row: its log tag and a rig, the daemon with a
// device that sends to it. The cases are written once here and run for
// every row, each as a test of its own:
//
//   INSTANTIATE_TEST_SUITE_P(Ekey, KeptReceiver, ::testing::Values(ReceiverRowFor<EkeyRig>("EKEY")),
//                            ReceiverRowName);
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/sockets.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_for.h"

class ReceiverRig {
 public:
  virtual ~ReceiverRig() = default;
  virtual CQuorvan_DAEMOND& Daemon() = 0;
  // A port nothing listens to yet, for Listen and Send.
  virtual uint16_t Free_Port() = 0;
  // Sets the daemon's settings to listen on `port` and starts it; returns
  // once it reads the port.
  virtual void Listen(uint16_t port) = 0;
  // Sets the daemon's settings to leave it closed; returns the start's
  // result.
  virtual int Switch_Off() = 0;
  // Sends the device's i-th datagram (i below 100) to `port`.
  virtual void Send(uint16_t port, int i) = 0;
  // The datagrams routed so far, by number, in the order they were routed.
  virtual std::vector<int> Routed() = 0;
  // True when Send returns only once the datagram is in every socket bound
  // to the port: the line's count is then exact.
  virtual bool Delivery_Seen() const { return false; }
  // True for a port that peers may keep busy through a pause (its socket
  // must hold a few hundred datagrams).
  virtual bool Busy() const { return false; }

  RecordingHost host;
  LogCapture log;
};

struct ReceiverRow {
  const char* tag;  // the daemon's tag in its lines: "EKEY"
  std::function<std::unique_ptr<ReceiverRig>()> make;
};

// A daemon's row, with a new Rig for each case.
template <class Rig>
ReceiverRow ReceiverRowFor(const char* tag) {
  return ReceiverRow{tag, [] { return std::unique_ptr<ReceiverRig>(new Rig()); }};
}

inline std::string ReceiverRowName(const ::testing::TestParamInfo<ReceiverRow>& info) {
  std::string s;
  for (const char* p = info.param.tag; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) s += *p;
  return s;
}

inline void PrintTo(const ReceiverRow& row, std::ostream* os) { *os << row.tag; }

class KeptReceiver : public ::testing::TestWithParam<ReceiverRow> {
 protected:
  static constexpr int kDuringPause = 40;
  static constexpr int kUnheardMs = 250;

  void SetUp() override {
    m_rig = GetParam().make();
    ASSERT_NE(m_rig, nullptr);
    m_port = m_rig->Free_Port();
    m_rig->Listen(m_port);
    m_rig->host.Clear();
  }
  void TearDown() override {
    m_rig->host.stopping = true;
    m_rig->Daemon().close();
    m_rig->host.stopping = false;
  }

  // The daemon closes, for a re-initialisation or (stop) the program's
  // stop, and the device sends kDuringPause datagrams meanwhile.
  void Close_And_Send(bool stop = false) {
    m_rig->host.stopping = stop;
    m_rig->Daemon().close();
    m_rig->host.stopping = false;
    for (int i = 0; i < kDuringPause; ++i) m_rig->Send(m_port, i);
    m_rig->host.clock.Advance(kUnheardMs);
  }
  // The datagrams routed are `want` (and nothing else yet).
  bool Routed(const std::vector<int>& want) {
    return WaitFor([&] { return m_rig->Routed().size() >= want.size(); }) && m_rig->Routed() == want;
  }
  // The line that says what the first port missed, said once.
  void Expect_Missed_Said() {
    const std::string line = std::string(GetParam().tag) + "::socket_close - UDP port " + std::to_string(m_port) +
                             " not listened to for " + std::to_string(kUnheardMs) + " ms: ";
    ASSERT_TRUE(WaitFor([&] { return m_rig->log.Contains(line); })) << line;
    EXPECT_EQ(m_rig->log.Count("not listened to"), 1);
    if (m_rig->Delivery_Seen()) {
      EXPECT_EQ(m_rig->log.Count(line + std::to_string(kDuringPause) + " datagrams that came meanwhile dropped"), 1);
    }
  }
  // The socket of this process bound to the port, kept while the daemon is
  // closed, holds a datagram.
  bool Kept_Socket_Readable() const {
    for (int fd = 0; fd < 1024; ++fd) {
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
      if (qv::net_local_port(fd) != m_port) continue;
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) return true;
    }
    return false;
  }
  static std::vector<int> Numbers(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  std::unique_ptr<ReceiverRig> m_rig;
  uint16_t m_port = 0;
};

// Before, the close closed the socket: every datagram of the pause went to
// a port nobody held, and nothing said so.
TEST_P(KeptReceiver, WhatCameWhileClosedForAReinitialisationIsRoutedAfterTheStart) {
  Close_And_Send();
  m_rig->Listen(m_port);
  m_rig->Send(m_port, kDuringPause);
  EXPECT_TRUE(Routed(Numbers(0, kDuringPause + 1))) << ::testing::PrintToString(m_rig->Routed());
  EXPECT_FALSE(m_rig->log.Contains("not listened to"));
}

TEST_P(KeptReceiver, AStartOnAnotherPortSaysWhatTheOldPortMissed) {
  Close_And_Send();
  const uint16_t other = m_rig->Free_Port();
  m_rig->Listen(other);
  Expect_Missed_Said();
  m_rig->Send(other, kDuringPause);
  EXPECT_TRUE(Routed({kDuringPause})) << ::testing::PrintToString(m_rig->Routed());
}

TEST_P(KeptReceiver, AStartThatLeavesItClosedSaysWhatThePortMissed) {
  Close_And_Send();
  EXPECT_EQ(m_rig->Switch_Off(), 0);
  Expect_Missed_Said();
}

// Peers sending 1500 datagrams a second for the few hundred ms a
// re-initialisation has the daemon closed send some 600, more than the
// system's default room for a socket holds (about 250 small ones).
TEST_P(KeptReceiver, ABusyPortsSocketHoldsWhatAPauseBrings) {
  if (!m_rig->Busy()) GTEST_SKIP() << "a quiet device";
  constexpr int kBusyPause = 600;
  m_rig->Daemon().close();
  for (int i = 0; i < kBusyPause; ++i) m_rig->Send(m_port, i % 100);
  m_rig->Listen(m_port);
  EXPECT_TRUE(WaitFor([&] { return m_rig->Routed().size() >= kBusyPause; })) << m_rig->Routed().size();
  EXPECT_EQ(m_rig->Routed().size(), static_cast<std::size_t>(kBusyPause));
}

// A pause longer than the socket's room overflows it: what the kernel
// dropped is said with its figure (here by the reader that the next close
// ends), and the rest is routed. (Before, it was counted nowhere.)
TEST_P(KeptReceiver, WhatAPauseOverflowedIsSaidWithItsFigure) {
  if (!KernelCountsDrops()) GTEST_SKIP() << "the system does not count what a socket drops";
  const int flood = m_rig->Busy() ? 6000 : 1500;
  m_rig->Daemon().close();
  for (int i = 0; i < flood; ++i) m_rig->Send(m_port, i % 100);
  m_rig->Listen(m_port);
  ASSERT_TRUE(WaitFor([&] { return !m_rig->Routed().empty(); }));
  m_rig->Daemon().close();
  const std::string tag = std::string(GetParam().tag) + "::";
  const std::string full = " datagrams dropped: the receive buffer was full";
  int dropped = -1;
  for (const std::string& line : m_rig->log.Lines()) {
    const std::size_t at = line.find(tag);
    if (at != std::string::npos && line.find(full) != std::string::npos)
      dropped = std::atoi(line.c_str() + at + tag.size());
  }
  ASSERT_GT(dropped, 0) << "no line of what the kernel dropped";
  EXPECT_EQ(m_rig->log.Count(full), 1);
  m_rig->Listen(m_port);
  const std::size_t kept = static_cast<std::size_t>(flood - dropped);
  EXPECT_TRUE(WaitFor([&] { return m_rig->Routed().size() >= kept; })) << m_rig->Routed().size() << " of " << kept;
  EXPECT_EQ(m_rig->Routed().size(), kept);
}

TEST_P(KeptReceiver, TheProgramsStopKeepsNothing) {
  Close_And_Send(true);
  m_rig->Listen(m_port);
  m_rig->Send(m_port, kDuringPause);
  EXPECT_TRUE(Routed({kDuringPause})) << ::testing::PrintToString(m_rig->Routed());
  EXPECT_FALSE(m_rig->log.Contains("not listened to"));
}

// The stop coming while a re-initialisation has the daemon closed closes
// the kept socket for good: what the device sent meanwhile is read by
// nobody, and one line says how much. (Before, it went without a word.)
TEST_P(KeptReceiver, TheStopSaysWhatCameWhileClosedAndWasNotRead) {
  Close_And_Send();
  // Some of it is in the kept socket (all of it where the rig sees the
  // delivery).
  ASSERT_TRUE(WaitFor([&] { return Kept_Socket_Readable(); }));
  m_rig->host.stopping = true;
  m_rig->Daemon().close();
  m_rig->host.stopping = false;
  const std::string line = std::string(GetParam().tag) + "::close - ";
  const std::string port = " datagrams on UDP port " + std::to_string(m_port) + " not read, lost";
  ASSERT_TRUE(m_rig->log.Contains(line)) << line;
  EXPECT_TRUE(m_rig->log.Contains(port)) << port;
  if (m_rig->Delivery_Seen()) {
    EXPECT_EQ(m_rig->log.Count(line + std::to_string(kDuringPause) + port), 1);
  }
  EXPECT_FALSE(m_rig->log.Contains("not listened to"));
  EXPECT_TRUE(m_rig->Routed().empty());
}
