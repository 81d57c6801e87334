// The one wait for a log-in turn of every server: it sleeps out its
// source's delay and then checks, says the delay once, ends at once when the
// peer hangs up or the server says so, and hands a due refusal line on.
#include "foundation/login_turn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kTurnSource = 0x0300007F;

class LoginTurnTest : public ::testing::Test {
 protected:
  // The socket pair is connected, so m_fds[0] is the connection the wait watches, and closing
  // m_fds[1] makes that connection look hung up to it.
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
  // Ends that are -1 are skipped, because the hang-up test closes m_fds[1] itself and marks it -1,
  // which keeps it from being closed twice.
  void TearDown() override {
    for (int fd : m_fds)
      if (fd >= 0) close(fd);
  }
  // A wait on the connection whose clock moves 100 ms at each look.
  qv::LoginTurnWait Wait() {
    qv::LoginTurnWait w;
    w.fd = m_fds[0];
    w.look_ms = 1;
    // Each look moves m_now on by 100, so the wait covers a delay by looking at the clock: a 1000
    // ms delay takes about ten looks.
    w.now_ms = [this] { return m_now += 100; };
    w.ended = [this] { return m_ended; };
    w.delayed = [this](int failures) { m_delayed.push_back(failures); };
    w.refused_line = [this](const CLoginThrottle::Turn& turn) { m_lines.push_back(turn.refused); };
    return w;
  }
  // Each failure first has to win its turn (kCheck) and is then reported at m_now, so the throttle
  // counts its failures on the same clock the wait reads.
  void Fail(int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(qv::wait_login_turn(m_throttle, kTurnSource, "user root", CLoginThrottle::Kind::kReal, Wait()),
                qv::LoginTurn::kCheck);
      m_throttle.Report(kTurnSource, "user root", false, m_now);
    }
  }

  int m_fds[2] = {-1, -1};
  CLoginThrottle m_throttle;
  int64_t m_now = 0;
  bool m_ended = false;
  std::vector<int> m_delayed;
  std::vector<uint64_t> m_lines;
};

TEST_F(LoginTurnTest, TheDelayIsSleptOutAndSaidOnce) {
  // Up to kFreeFailures failures bring no delay, so nothing is said. The next turn is the first
  // one delayed, and it is said once, with that failure count.
  Fail(CSourceDelay::kFreeFailures);
  EXPECT_TRUE(m_delayed.empty());
  const int64_t before = m_now;
  EXPECT_EQ(qv::wait_login_turn(m_throttle, kTurnSource, "user root", CLoginThrottle::Kind::kReal, Wait()),
            qv::LoginTurn::kCheck);
  EXPECT_GE(m_now - before, CSourceDelay::Delay_After(CSourceDelay::kFreeFailures));
  EXPECT_EQ(m_delayed, std::vector<int>{CSourceDelay::kFreeFailures});
}

TEST_F(LoginTurnTest, AHangUpOrTheServerEndsTheWait) {
  // Four failures beyond the free ones give a longer delay. The same delay is then cut short by
  // the hang-up, because the clock moved less than the delay.
  Fail(CSourceDelay::kFreeFailures + 4);
  m_ended = true;
  EXPECT_EQ(qv::wait_login_turn(m_throttle, kTurnSource, "user root", CLoginThrottle::Kind::kReal, Wait()),
            qv::LoginTurn::kEnd);
  m_ended = false;
  close(m_fds[1]);
  m_fds[1] = -1;
  const int64_t before = m_now;
  EXPECT_EQ(qv::wait_login_turn(m_throttle, kTurnSource, "user root", CLoginThrottle::Kind::kReal, Wait()),
            qv::LoginTurn::kEnd);
  EXPECT_LT(m_now - before, CSourceDelay::Delay_After(CSourceDelay::kFreeFailures + 4));
}

TEST_F(LoginTurnTest, ARefusalHandsItsDueLineOn) {
  // Failures from other sources on the same target use up the target's budget, so kTurnSource is
  // refused twice. Only the first refusal hands on a line, numbered 1.
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    const uint32_t other = 0x0000A8C0u + static_cast<uint32_t>(i);
    ASSERT_EQ(m_throttle.Take_Turn(other, "user root", CLoginThrottle::Kind::kReal, 0).verdict,
              CLoginThrottle::Verdict::kGo);
    m_throttle.Report(other, "user root", false, 0);
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(qv::wait_login_turn(m_throttle, kTurnSource, "user root", CLoginThrottle::Kind::kReal, Wait()),
              qv::LoginTurn::kRefused);
  EXPECT_EQ(m_lines, std::vector<uint64_t>{1});
}

}  // namespace
