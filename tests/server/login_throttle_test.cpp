// Failed log-ins per source address: the delay schedule, tries in flight,
// and that 1000 guesses, however parallel, take at least the sum of the
// delays.
#include "server/login_throttle.h"

#include <gtest/gtest.h>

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
      t.Report(kAttacker, false, now);
      ++guesses;
    }
    now += std::max<int64_t>(1, t.Wait_Ms(kAttacker, now));
  }
  EXPECT_GE(now, sum);
  EXPECT_GT(sum, 2 * 3600 * 1000);  // hours, not seconds
  // Another source is not slowed; the attacker's success would clear it.
  EXPECT_TRUE(t.May_Try(kPanel, now));
  t.Report(kPanel, true, now);
  EXPECT_FALSE(t.May_Try(kAttacker, now - CLoginThrottle::kMaxDelayMs));
  ASSERT_TRUE(t.May_Try(kAttacker, now + CLoginThrottle::kMaxDelayMs));
  t.Report(kAttacker, true, now + CLoginThrottle::kMaxDelayMs);
  EXPECT_EQ(t.Failures(kAttacker), 0);
}

TEST(LoginThrottle, UnreportedTriesAndOldFailuresExpire) {
  CLoginThrottle t;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.May_Try(kAttacker, 0));
    t.Report(kAttacker, false, 0);
  }
  ASSERT_TRUE(t.May_Try(kAttacker, 250));  // never reported
  EXPECT_FALSE(t.May_Try(kAttacker, 5000));
  EXPECT_TRUE(t.May_Try(kAttacker, 250 + CLoginThrottle::kInFlightMs + 1));
  t.Report(kAttacker, false, 20000);
  EXPECT_EQ(t.Failures(kAttacker), 4);
  EXPECT_TRUE(t.May_Try(kAttacker, 20000 + CLoginThrottle::kForgetMs + 1));
  EXPECT_EQ(t.Failures(kAttacker), 0);
}

}  // namespace
