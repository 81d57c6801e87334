// Failed log-ins per source address: the delay schedule, tries in flight,
// that 1000 guesses, however parallel, take at least the sum of the delays,
// that a success clears only the failures of what it proved, and that a
// source pushed out of the table comes back without free tries. Per target:
// more addresses and more connections buy no more checks, the source that
// proved a target before still gets in, and a line a minute names the
// target with its count.
#include "foundation/login_throttle.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kAttacker = 0x0300007F;  // 127.0.0.3
constexpr uint32_t kPanel = 0x0200007F;

TEST(SourceDelay, DelayDoublesAfterTheFreeFailuresUpToItsCap) {
  const int64_t want[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (int f = 0; f < 11; ++f) EXPECT_EQ(CSourceDelay::Delay_After(f), want[f]) << f;
  EXPECT_EQ(CSourceDelay::Delay_After(1000000), CSourceDelay::kMaxDelayMs);
}

// An attacker with as many connections as it likes tries whenever the
// throttle lets it; each guess fails a millisecond later.
TEST(SourceDelay, ThousandParallelGuessesTakeTheSumOfTheDelays) {
  CSourceDelay t;
  int64_t now = 0;
  int guesses = 0;
  int64_t sum = 0;
  while (guesses < 1000) {
    int passed = 0;
    while (t.May_Try(kAttacker, now)) ++passed;  // every waiting connection asks at once
    ASSERT_LE(passed, CSourceDelay::kFreeFailures);
    now += 1;
    for (int i = 0; i < passed; ++i) {
      sum += CSourceDelay::Delay_After(guesses);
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
  EXPECT_FALSE(t.May_Try(kAttacker, now - CSourceDelay::kMaxDelayMs));
  ASSERT_TRUE(t.May_Try(kAttacker, now + CSourceDelay::kMaxDelayMs));
  t.Report(kAttacker, "root", true, now + CSourceDelay::kMaxDelayMs);
  EXPECT_EQ(t.Failures(kAttacker), 0);
}

TEST(SourceDelay, UnreportedTriesAndOldFailuresExpire) {
  CSourceDelay t;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.May_Try(kAttacker, 0));
    t.Report(kAttacker, "root", false, 0);
  }
  ASSERT_TRUE(t.May_Try(kAttacker, 250));  // never reported
  EXPECT_FALSE(t.May_Try(kAttacker, 5000));
  EXPECT_TRUE(t.May_Try(kAttacker, 250 + CSourceDelay::kInFlightMs + 1));
  t.Report(kAttacker, "root", false, 20000);
  EXPECT_EQ(t.Failures(kAttacker), 4);
  EXPECT_TRUE(t.May_Try(kAttacker, 20000 + CSourceDelay::kForgetMs + 1));
  EXPECT_EQ(t.Failures(kAttacker), 0);
}

struct ThrottleTry {
  std::string name;
  bool success;
};

TEST(SourceDelay, ASuccessClearsOnlyTheFailuresOfWhatItProved) {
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
    CSourceDelay t;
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
TEST(SourceDelay, OwnLogInsDoNotSpeedUpGuesses) {
  CSourceDelay t;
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
  for (int64_t at = 0; at < window; at += CSourceDelay::Delay_After(allowed)) ++allowed;
  EXPECT_LE(guesses, allowed);
  EXPECT_GE(guesses, CSourceDelay::kFreeFailures);
}

// A source pushed out of the full table leaves its failures behind: when
// it comes back it has no free tries, only the delay it had earned.
TEST(SourceDelay, ASourcePushedOutComesBackWithoutFreeTries) {
  CSourceDelay t;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(t.May_Try(kAttacker, i * 20000)) << i;
    t.Report(kAttacker, "user root", false, i * 20000);
  }
  const int64_t last_fail = 5 * 20000;
  for (uint32_t i = 0; i < CSourceDelay::kMaxSources; ++i) ASSERT_TRUE(t.May_Try(0x0A000000u + i, last_fail + 1));
  EXPECT_EQ(t.Failures(kAttacker), 0);  // gone from the table
  EXPECT_FALSE(t.May_Try(kAttacker, last_fail + 2));
  EXPECT_EQ(t.Failures(kAttacker), CSourceDelay::kFreeFailures);
  const int64_t back = last_fail + CSourceDelay::Delay_After(CSourceDelay::kFreeFailures);
  EXPECT_EQ(t.Wait_Ms(kAttacker, last_fail + 2), back - last_fail - 2);
  // One try at a time: the free ones in parallel are gone.
  ASSERT_TRUE(t.May_Try(kAttacker, back));
  EXPECT_FALSE(t.May_Try(kAttacker, back));
  t.Report(kAttacker, "user root", false, back);
  EXPECT_EQ(t.Wait_Ms(kAttacker, back), CSourceDelay::Delay_After(CSourceDelay::kFreeFailures + 1));
  // What it left behind is forgotten as its entry would have been.
  CSourceDelay u;
  ASSERT_TRUE(u.May_Try(kAttacker, 0));
  u.Report(kAttacker, "user root", false, 0);
  for (uint32_t i = 0; i < CSourceDelay::kMaxSources; ++i) ASSERT_TRUE(u.May_Try(0x0A000000u + i, 1));
  ASSERT_TRUE(u.May_Try(kAttacker, CSourceDelay::kForgetMs + 2));
  EXPECT_EQ(u.Failures(kAttacker), 0);
}

TEST(TargetBudget, IntervalDoublesAfterTheFreeFailuresUpToAMinute) {
  for (int f = 0; f < CTargetBudget::kFreeFailures; ++f) EXPECT_EQ(CTargetBudget::Interval_After(f), 0) << f;
  const int64_t want[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(CTargetBudget::Interval_After(CTargetBudget::kFreeFailures + i), want[i]) << i;
  EXPECT_EQ(CTargetBudget::Interval_After(1000000), CTargetBudget::kMaxIntervalMs);
}

// The most checks of one target that its schedule allows in `window` ms,
// however many ask: the free failures at once, then one per interval.
int checks_allowed(int64_t window) {
  int checks = CTargetBudget::kFreeFailures;
  for (int64_t at = CTargetBudget::Interval_After(checks); at <= window; at += CTargetBudget::Interval_After(checks))
    ++checks;
  return checks;
}

struct AttackResult {
  int checks = 0;   // handed on and failed
  int refused = 0;  // refused unchecked
  int checks_last_5_min = 0;
  uint64_t lines = 0;    // lines due about the target
  uint64_t counted = 0;  // the refusals those lines counted
};

// `sources` addresses guess `target` for ten minutes, each asking again as
// soon as the throttle lets it: when its wait ends, a millisecond after a
// check (which fails), and after a refusal when the others have had a turn
// (500 asks a second in all, which takes every turn the ration gives).
AttackResult attack(CLoginThrottle& t, int sources, const std::string& target, int64_t start = 0) {
  constexpr int64_t kWindow = 10 * 60 * 1000;
  using Ask = std::pair<int64_t, uint32_t>;
  std::priority_queue<Ask, std::vector<Ask>, std::greater<Ask>> asks;
  for (int i = 0; i < sources; ++i) asks.emplace(start, 0x0A000000u + static_cast<uint32_t>(i));
  AttackResult r;
  while (!asks.empty() && asks.top().first < start + kWindow) {
    const auto [now, source] = asks.top();
    asks.pop();
    const CLoginThrottle::Turn turn = t.Take_Turn(source, target, now);
    switch (turn.verdict) {
      case CLoginThrottle::Verdict::kGo:
        t.Report(source, target, false, now + 1);
        ++r.checks;
        if (now >= start + kWindow - 5 * 60 * 1000) ++r.checks_last_5_min;
        asks.emplace(now + 1, source);
        break;
      case CLoginThrottle::Verdict::kWait:
        asks.emplace(now + turn.wait_ms, source);
        break;
      case CLoginThrottle::Verdict::kTooMany:
        ++r.refused;
        if (turn.line_due) {
          ++r.lines;
          r.counted += turn.refused;
        }
        asks.emplace(now + 2 * sources, source);
        break;
    }
  }
  return r;
}

// Root's password guessed from one address, from 250 and from 5,000 (more
// than the sources remembered): the checks stay within the target's
// schedule, about one a minute once the interval has grown, and one line a
// minute counts the refusals.
TEST(LoginThrottle, MoreAddressesBuyNoMoreChecks) {
  for (int sources : {1, 250, 5000}) {
    CLoginThrottle t;
    const AttackResult r = attack(t, sources, "user root");
    EXPECT_LE(r.checks, checks_allowed(10 * 60 * 1000)) << sources;
    EXPECT_GE(r.checks, CTargetBudget::kFreeFailures) << sources;
    EXPECT_LE(r.checks_last_5_min, 6) << sources;
    EXPECT_GT(r.refused, 0) << sources;
    EXPECT_GE(r.lines, 9u) << sources;
    EXPECT_LE(r.lines, 11u) << sources;
    EXPECT_LE(r.counted, static_cast<uint64_t>(r.refused)) << sources;
  }
  // The source delay alone, as before the budget per target, gave 4,000
  // addresses thousands of checks at once.
  CSourceDelay alone;
  int checks = 0;
  for (uint32_t i = 0; i < 4000; ++i) {
    while (alone.May_Try(0x0A000000u + i, 0)) {
      alone.Report(0x0A000000u + i, "user root", false, 0);
      ++checks;
    }
  }
  EXPECT_EQ(checks, 4000 * CSourceDelay::kFreeFailures);
}

// The verdict once the source's own delay has passed.
CLoginThrottle::Turn turn_after_wait(CLoginThrottle& t, uint32_t source, const std::string& target, int64_t& now) {
  for (;;) {
    const CLoginThrottle::Turn turn = t.Take_Turn(source, target, now);
    if (turn.verdict != CLoginThrottle::Verdict::kWait) return turn;
    now += turn.wait_ms;
  }
}

// Parallel connections from many addresses, asking at the same moment the
// ration allows one check: one goes ahead, the others are refused unchecked.
TEST(LoginThrottle, ParallelAsksDoNotMultiplyTheRation) {
  CLoginThrottle t;
  int64_t now = 0;
  uint32_t source = 0x0A000000u;
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    ASSERT_EQ(t.Take_Turn(++source, "the PIN of 2/0/1", now).verdict, CLoginThrottle::Verdict::kGo);
  }
  // The free checks are all in flight: nobody else goes ahead meanwhile.
  EXPECT_EQ(t.Take_Turn(++source, "the PIN of 2/0/1", now).verdict, CLoginThrottle::Verdict::kTooMany);
  for (uint32_t s = 0x0A000001u; s <= 0x0A000000u + CTargetBudget::kFreeFailures; ++s)
    t.Report(s, "the PIN of 2/0/1", false, now + 1);
  now += 1 + CTargetBudget::Interval_After(CTargetBudget::kFreeFailures);
  int go = 0;
  for (int i = 0; i < 100; ++i) {
    const CLoginThrottle::Turn turn = t.Take_Turn(++source, "the PIN of 2/0/1", now);
    if (turn.verdict == CLoginThrottle::Verdict::kGo) ++go;
  }
  EXPECT_EQ(go, 1);
  // Another target keeps its own budget.
  EXPECT_EQ(t.Take_Turn(++source, "the PIN of 2/0/2", now).verdict, CLoginThrottle::Verdict::kGo);
}

// Connections read the clock before they take the throttle's lock: one
// that read it just before another's failure is not refused for it.
TEST(LoginThrottle, ATimeReadBeforeAnotherFailureCountsAsItsTime) {
  CLoginThrottle t;
  ASSERT_EQ(t.Take_Turn(kAttacker, "user root", 100).verdict, CLoginThrottle::Verdict::kGo);
  t.Report(kAttacker, "user root", false, 100);
  EXPECT_EQ(t.Take_Turn(kPanel, "user root", 99).verdict, CLoginThrottle::Verdict::kGo);
}

// While 5,000 addresses guess, the panel that logged in before keeps a
// budget of its own and gets in at once; a new address with the right
// password is refused unchecked. The panel's success clears the shared
// budget, so the new address then gets its check.
TEST(LoginThrottle, TheRightfulUserGetsInWhileTheAttackGoesOn) {
  CLoginThrottle t;
  const std::string target = "the server password";
  ASSERT_EQ(t.Take_Turn(kPanel, target, 0).verdict, CLoginThrottle::Verdict::kGo);
  t.Report(kPanel, target, true, 1);
  const int64_t start = 1000;
  attack(t, 5000, target, start);
  int64_t now = start + 10 * 60 * 1000;
  EXPECT_GT(t.Target_Failures(target), CTargetBudget::kFreeFailures);
  constexpr uint32_t kPhone = 0x0900007F;
  EXPECT_EQ(turn_after_wait(t, kPhone, target, now).verdict, CLoginThrottle::Verdict::kTooMany);
  // The panel (pushed out of the sources meanwhile) mistypes once, then
  // logs in: both are checked, each after the panel's own delay at most.
  const int64_t panel_from = now;
  ASSERT_EQ(turn_after_wait(t, kPanel, target, now).verdict, CLoginThrottle::Verdict::kGo);
  t.Report(kPanel, target, false, ++now);
  ASSERT_EQ(turn_after_wait(t, kPanel, target, now).verdict, CLoginThrottle::Verdict::kGo);
  t.Report(kPanel, target, true, ++now);
  EXPECT_LE(now - panel_from, 2 + CSourceDelay::Delay_After(CSourceDelay::kFreeFailures) +
                                  CSourceDelay::Delay_After(CSourceDelay::kFreeFailures + 1));
  EXPECT_EQ(t.Target_Failures(target), 0);
  EXPECT_EQ(turn_after_wait(t, kPhone, target, now).verdict, CLoginThrottle::Verdict::kGo);
}

// The panel's own budget is rationed too once it fails again and again, so
// an attacker behind the panel's address gains a budget no larger.
TEST(TargetBudget, AnOwnBudgetIsRationedLikeTheShared) {
  CTargetBudget b;
  ASSERT_TRUE(b.Take("user tom", kPanel, 0).go);
  b.Report("user tom", kPanel, true, 1);
  EXPECT_EQ(b.Own_Failures("user tom", kPanel), 0);
  EXPECT_EQ(b.Own_Failures("user tom", kAttacker), -1);
  int64_t now = 2;
  int checks = 0;
  while (now < 10 * 60 * 1000) {
    if (b.Take("user tom", kPanel, now).go) {
      b.Report("user tom", kPanel, false, now);
      ++checks;
    }
    now += 100;
  }
  EXPECT_LE(checks, checks_allowed(10 * 60 * 1000));
  EXPECT_EQ(b.Failures("user tom"), 0);  // the shared budget is untouched
  // Sources that proved it: the eldest goes when more than kOwnBudgets did.
  for (uint32_t s = 1; s <= CTargetBudget::kOwnBudgets; ++s) {
    ASSERT_TRUE(b.Take("user tom", 0x0A000000u + s, now).go);
    b.Report("user tom", 0x0A000000u + s, true, now);
  }
  EXPECT_EQ(b.Own_Failures("user tom", kPanel), -1);
  EXPECT_EQ(b.Own_Failures("user tom", 0x0A000001u), 0);
}

// The line about a target: the first refusal at once, then one a minute
// with the refusals since the last; a full table of attacked targets puts
// a new target into a shared budget instead of forgetting one.
TEST(TargetBudget, OneLineAMinuteAndNoTargetForgottenWhileAttacked) {
  CTargetBudget b;
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    ASSERT_TRUE(b.Take("user root", kAttacker, 0).go);
    b.Report("user root", kAttacker, false, 0);
  }
  CTargetBudget::Turn first = b.Take("user root", kAttacker, 1);
  EXPECT_FALSE(first.go);
  EXPECT_TRUE(first.line_due);
  EXPECT_EQ(first.refused, 1u);
  EXPECT_EQ(first.failures, CTargetBudget::kFreeFailures);
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(b.Take("user root", kAttacker, 2 + i).line_due);
  // After a minute the next refusal counts all since the first line.
  ASSERT_TRUE(b.Take("user root", kAttacker, 60000).go);
  b.Report("user root", kAttacker, false, 60000);
  CTargetBudget::Turn next = b.Take("user root", kAttacker, 60001);
  EXPECT_TRUE(next.line_due);
  EXPECT_EQ(next.refused, 100u);

  CTargetBudget full;
  for (std::size_t i = 0; i < CTargetBudget::kMaxTargets; ++i) {
    const std::string target = "the PIN of " + std::to_string(i);
    ASSERT_TRUE(full.Take(target, kAttacker, 0).go);
    full.Report(target, kAttacker, false, 0);
  }
  ASSERT_TRUE(full.Take("the PIN of new", kAttacker, 0).go);
  full.Report("the PIN of new", kAttacker, false, 0);
  EXPECT_EQ(full.Failures("the PIN of 0"), 1);
  EXPECT_EQ(full.Failures("the PIN of new"), 1);  // the shared budget of the targets without room
  // Once their failures are forgotten, the made-up targets make room, and a
  // target that a source proved keeps its place.
  ASSERT_TRUE(full.Take("the PIN of 1", kPanel, 1).go);
  full.Report("the PIN of 1", kPanel, true, 1);
  const int64_t later = CTargetBudget::kForgetMs + 1;
  for (int i = 0; i < 2; ++i) {
    const std::string target = "the PIN of later " + std::to_string(i);
    for (int f = 0; f < 3; ++f) {
      ASSERT_TRUE(full.Take(target, kAttacker, later).go);
      full.Report(target, kAttacker, false, later);
    }
    EXPECT_EQ(full.Failures(target), 3);  // its own budget, not the shared one
  }
  EXPECT_EQ(full.Own_Failures("the PIN of 1", kPanel), 0);
}

}  // namespace
