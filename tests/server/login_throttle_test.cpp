// Failed log-ins per source address: the delay schedule, tries in flight,
// that 1000 guesses, however parallel, take at least the sum of the delays,
// and that a success clears only the failures of what it proved.
#include "server/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kAttacker = 0x0300007F;  // 127.0.0.3
constexpr uint32_t kPanel = 0x0200007F;

TEST(LoginThrottle, DelayDoublesAfterTheFreeFailuresUpToItsCap) {
  const int64_t want[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (int f = 0; f < 11; ++f) EXPECT_EQ(CLoginThrottle::Delay_After(f), want[f]) << f;
  EXPECT_EQ(CLoginThrottle::Delay_After(1000000), CLoginThrottle::kMaxDelayMs);
}

// An attacker with as many connections as it likes tries whenever the
// throttle lets it; each guess fails a millisecond later.
TEST(LoginThrottle, ThousandParallelGuessesTakeTheSumOfTheDelays) {
  CLoginThrottle t;
  int64_t now = 0;
  int guesses = 0;
  int64_t sum = 0;
  while (guesses < 1000) {
    int passed = 0;
    while (t.May_Try(kAttacker, now)) ++passed;  // every waiting connection asks at once
    ASSERT_LE(passed, CLoginThrottle::kFreeFailures);
    now += 1;
    for (int i = 0; i < passed; ++i) {
      sum += CLoginThrottle::Delay_After(guesses);
      t.Report(kAttacker, "root", false, now);
      ++guesses;
    }
    now += std::max<int64_t>(1, t.Wait_Ms(kAttacker, now));
  }
  EXPECT_GE(now, sum);
  EXPECT_GT(sum, 2 * 3600 * 1000);  // hours, not seconds
  // Another source is not slowed; the attacker's success would clear it.
  EXPECT_TRUE(t.May_Try(kPanel, now));
  t.Report(kPanel, "root", true, now);
  EXPECT_FALSE(t.May_Try(kAttacker, now - CLoginThrottle::kMaxDelayMs));
  ASSERT_TRUE(t.May_Try(kAttacker, now + CLoginThrottle::kMaxDelayMs));
  t.Report(kAttacker, "root", true, now + CLoginThrottle::kMaxDelayMs);
  EXPECT_EQ(t.Failures(kAttacker), 0);
}

TEST(LoginThrottle, UnreportedTriesAndOldFailuresExpire) {
  CLoginThrottle t;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.May_Try(kAttacker, 0));
    t.Report(kAttacker, "root", false, 0);
  }
  ASSERT_TRUE(t.May_Try(kAttacker, 250));  // never reported
  EXPECT_FALSE(t.May_Try(kAttacker, 5000));
  EXPECT_TRUE(t.May_Try(kAttacker, 250 + CLoginThrottle::kInFlightMs + 1));
  t.Report(kAttacker, "root", false, 20000);
  EXPECT_EQ(t.Failures(kAttacker), 4);
  EXPECT_TRUE(t.May_Try(kAttacker, 20000 + CLoginThrottle::kForgetMs + 1));
  EXPECT_EQ(t.Failures(kAttacker), 0);
}

struct ThrottleTry {
  std::string name;
  bool success;
};

TEST(LoginThrottle, ASuccessClearsOnlyTheFailuresOfWhatItProved) {
  const std::string long_name(100, 'a');
  struct Case {
    const char* what;
    std::vector<ThrottleTry> tries;
    int failures_left;
  } cases[] = {
      {"own log-ins between root guesses",
       {{"user:root", false}, {"user:root", false}, {"user:tom", true}, {"user:root", false}, {"user:tom", true}},
       3},
      {"a user's own slips are cleared by its log-in",
       {{"user:tom", false}, {"user:tom", false}, {"user:tom", true}},
       0},
      {"one PIN proved leaves the guesses at another",
       {{"pin:2/0/1", false}, {"pin:2/0/1", false}, {"pin:1/2/1", true}, {"user:root", true}},
       2},
      {"wrong PINs and passwords count alike", {{"pin:2/0/1", false}, {"user:root", false}, {"pin:2/0/1", true}}, 1},
      {"names past the table count and stay",
       {{"n1", false},
        {"n2", false},
        {"n3", false},
        {"n4", false},
        {"n5", false},
        {"n6", false},
        {"n7", false},
        {"n8", false},
        {"n9", false},
        {"n9", true},
        {"n1", true}},
       8},
      {"a long name is kept cut, and found again", {{long_name, false}, {long_name + "b", true}}, 0},
  };
  for (const Case& c : cases) {
    CLoginThrottle t;
    int64_t now = 0;
    for (const ThrottleTry& tr : c.tries) {
      now += t.Wait_Ms(kAttacker, now);
      ASSERT_TRUE(t.May_Try(kAttacker, now)) << c.what;
      t.Report(kAttacker, tr.name, tr.success, now + 1);
    }
    EXPECT_EQ(t.Failures(kAttacker), c.failures_left) << c.what;
  }
}

// Somebody with a log-in of its own guesses root's password: two guesses,
// then its own log-in, again and again. Its successes do not make the
// guesses any faster than the schedule without them.
TEST(LoginThrottle, OwnLogInsDoNotSpeedUpGuesses) {
  CLoginThrottle t;
  const int64_t window = 60000;
  int64_t now = 0;
  int guesses = 0;
  for (int round = 0; now < window; ++round) {
    const bool own = round % 3 == 2;
    now += t.Wait_Ms(kAttacker, now);
    if (now >= window) break;
    ASSERT_TRUE(t.May_Try(kAttacker, now));
    now += 1;  // the check's own time
    t.Report(kAttacker, own ? "user:tom" : "user:root", own, now);
    guesses += own ? 0 : 1;
  }
  int allowed = 0;
  for (int64_t at = 0; at < window; at += CLoginThrottle::Delay_After(allowed)) ++allowed;
  EXPECT_LE(guesses, allowed);
  EXPECT_GE(guesses, CLoginThrottle::kFreeFailures);
}

}  // namespace
