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
#include <map>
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

constexpr CLoginThrottle::Kind kReal = CLoginThrottle::Kind::kReal;
constexpr CLoginThrottle::Kind kMadeUp = CLoginThrottle::Kind::kMadeUp;
constexpr uint32_t kAttackers = 0x0000A8C0u;  // 192.168.0.0 and up
constexpr uint32_t kFillers = 0x0000A9C0u;    // 192.169.0.0 and up

struct AttackResult {
  int checks = 0;   // handed on and failed
  int refused = 0;  // refused unchecked
  int checks_last_5_min = 0;
  uint64_t lines = 0;    // lines due about the target
  uint64_t counted = 0;  // the refusals those lines counted
};

// A panel that proved the target before logs in during an attack: at each
// of `at` it opens a connection and sends the right secret.
struct PanelAsks {
  uint32_t source = 0;
  std::vector<int64_t> at;
  int got_in = 0;
  int refused = 0;
  int cleared = 0;  // successes after which the shared budget had fewer failures
};

// `sources` addresses guess `target` for ten minutes, each asking again as
// soon as the throttle lets it: when its wait ends, a millisecond after a
// check (which fails), and after a refusal when the others have had a turn
// (500 asks a second in all, which takes every turn the ration gives).
AttackResult attack(CLoginThrottle& t, int sources, const std::string& target, int64_t start = 0,
                    PanelAsks* panel = nullptr) {
  constexpr int64_t kWindow = 10 * 60 * 1000;
  using Ask = std::pair<int64_t, uint32_t>;
  std::priority_queue<Ask, std::vector<Ask>, std::greater<Ask>> asks;
  for (int i = 0; i < sources; ++i) asks.emplace(start, kAttackers + static_cast<uint32_t>(i));
  if (panel != nullptr)
    for (const int64_t at : panel->at) asks.emplace(start + at, panel->source);
  AttackResult r;
  while (!asks.empty() && asks.top().first < start + kWindow) {
    const auto [now, source] = asks.top();
    asks.pop();
    const bool panel_asks = panel != nullptr && source == panel->source;
    const CLoginThrottle::Turn turn = t.Take_Turn(source, target, CLoginThrottle::Kind::kReal, now);
    switch (turn.verdict) {
      case CLoginThrottle::Verdict::kGo:
        if (panel_asks) {
          const int failures = t.Target_Failures(target);
          t.Report(source, target, true, now + 1);
          ++panel->got_in;
          if (t.Target_Failures(target) < failures) ++panel->cleared;
          break;
        }
        t.Report(source, target, false, now + 1);
        ++r.checks;
        if (now >= start + kWindow - 5 * 60 * 1000) ++r.checks_last_5_min;
        asks.emplace(now + 1, source);
        break;
      case CLoginThrottle::Verdict::kWait:
        asks.emplace(now + turn.wait_ms, source);
        break;
      case CLoginThrottle::Verdict::kTooMany:
        if (panel_asks) {
          ++panel->refused;
          break;
        }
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
    while (alone.May_Try(kAttackers + i, 0)) {
      alone.Report(kAttackers + i, "user root", false, 0);
      ++checks;
    }
  }
  EXPECT_EQ(checks, 4000 * CSourceDelay::kFreeFailures);
}

// The verdict once the source's own delay has passed.
CLoginThrottle::Turn turn_after_wait(CLoginThrottle& t, uint32_t source, const std::string& target, int64_t& now,
                                     CLoginThrottle::Kind kind = kReal) {
  for (;;) {
    const CLoginThrottle::Turn turn = t.Take_Turn(source, target, kind, now);
    if (turn.verdict != CLoginThrottle::Verdict::kWait) return turn;
    now += turn.wait_ms;
  }
}

// Made-up web user names, each guessed once, from as many addresses as
// their free tries need, within 0.4 s from `start`.
void fill_table(CLoginThrottle& t, int names, int64_t start) {
  for (int i = 0; i < names; ++i) {
    const uint32_t source = kFillers + static_cast<uint32_t>(i / CSourceDelay::kFreeFailures);
    const std::string name = "user made-up " + std::to_string(i);
    const int64_t now = start + 400 * i / names;
    ASSERT_EQ(t.Take_Turn(source, name, kMadeUp, now).verdict, CLoginThrottle::Verdict::kGo) << i;
    t.Report(source, name, false, now);
  }
}

struct OwnLogInsResult {
  int root_checks = 0;  // in the minute
  int own_refused = 0;  // the attacker's own log-ins refused unchecked
  int own_checked = 0;
};

// The attack of a user with a log-in of his own (tom), from `sources`
// addresses for a minute from `start`: each guesses root's password as soon
// as it may, and logs in as tom whenever a guess is refused unchecked and
// after every second guess.
OwnLogInsResult guess_between_own_log_ins(CLoginThrottle& t, int sources, int64_t start) {
  constexpr int64_t kMinute = 60 * 1000;
  struct Ask {
    int64_t at;
    uint32_t source;
    bool own;
    bool operator>(const Ask& o) const { return at > o.at; }
  };
  std::priority_queue<Ask, std::vector<Ask>, std::greater<Ask>> asks;
  std::vector<int> guesses(sources, 0);
  for (int i = 0; i < sources; ++i) asks.push({start, kAttackers + static_cast<uint32_t>(i), false});
  OwnLogInsResult r;
  while (!asks.empty() && asks.top().at < start + kMinute) {
    const Ask ask = asks.top();
    asks.pop();
    const std::string target = ask.own ? "user tom" : "user root";
    const CLoginThrottle::Turn turn = t.Take_Turn(ask.source, target, kReal, ask.at);
    int& guessed = guesses[ask.source - kAttackers];
    switch (turn.verdict) {
      case CLoginThrottle::Verdict::kGo:
        t.Report(ask.source, target, ask.own, ask.at + 1);
        if (ask.own) {
          ++r.own_checked;
        } else {
          ++r.root_checks;
          ++guessed;
        }
        asks.push({ask.at + 1, ask.source, !ask.own && guessed % 2 == 0});
        break;
      case CLoginThrottle::Verdict::kWait:
        asks.push({ask.at + turn.wait_ms, ask.source, ask.own});
        break;
      case CLoginThrottle::Verdict::kTooMany:
        if (ask.own) ++r.own_refused;
        asks.push({ask.at + 2 * sources, ask.source, !ask.own});
        break;
    }
  }
  return r;
}

// A full table buys nothing: made-up names fill it in 0.4 s, then root's
// password is guessed between the attacker's own log-ins, from one address
// or from 250. Root keeps its own budget, the own log-ins clear only tom's,
// and tom's log-ins are never refused. (Before, every target after the
// fill shared one budget, which each own log-in cleared.)
TEST(LoginThrottle, AFullTableBuysNothing) {
  struct Case {
    const char* what;
    int fill;
    int sources;
  } cases[] = {
      {"250 addresses without a fill", 0, 250},
      {"one address after a fill", 2 * static_cast<int>(CTargetBudget::kMaxTargets), 1},
      {"250 addresses after a fill", 2 * static_cast<int>(CTargetBudget::kMaxTargets), 250},
      {"5,000 addresses after a fill", static_cast<int>(CTargetBudget::kMaxTargets) + 1, 5000},
  };
  for (const Case& c : cases) {
    CLoginThrottle t;
    fill_table(t, c.fill, 0);
    const OwnLogInsResult r = guess_between_own_log_ins(t, c.sources, 1000);
    EXPECT_LE(r.root_checks, checks_allowed(60 * 1000)) << c.what;
    EXPECT_GE(r.root_checks, c.sources == 1 ? CSourceDelay::kFreeFailures : CTargetBudget::kFreeFailures) << c.what;
    EXPECT_EQ(r.own_refused, 0) << c.what;
    EXPECT_GT(r.own_checked, 0) << c.what;
    // The fill cost its sources their tries (those the attack did not
    // push out of the sources remembered), and nobody else anything.
    if (c.fill > 0 && c.sources < static_cast<int>(CSourceDelay::kMaxSources)) {
      EXPECT_EQ(t.Failures(kFillers), CSourceDelay::kFreeFailures) << c.what;
    }
  }
}

// Made-up names push out only made-up names: root's failures and the panel
// that proved root stay, whatever fills the table. What a check tells of
// names: nothing. After a fill, a name never tried is checked whether it
// exists or not, and a made-up name that was rationed and then pushed out
// by more than kMaxTargets others comes back rationed as a real one stays.
TEST(TargetBudget, MadeUpNamesPushOutOnlyMadeUpNames) {
  CTargetBudget b;
  ASSERT_TRUE(b.Take("user root", CTargetBudget::Kind::kReal, kPanel, 0).go);
  b.Report("user root", kPanel, true, 0);
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    ASSERT_TRUE(b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 1).go);
    b.Report("user root", kAttacker, false, 1);
    ASSERT_TRUE(b.Take("user mallory", CTargetBudget::Kind::kMadeUp, kAttacker, 1).go);
    b.Report("user mallory", kAttacker, false, 1);
  }
  EXPECT_FALSE(b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 2).go);
  EXPECT_FALSE(b.Take("user mallory", CTargetBudget::Kind::kMadeUp, kAttacker, 2).go);
  for (std::size_t i = 0; i < 3 * CTargetBudget::kMaxTargets; ++i) {
    const std::string name = "user made-up " + std::to_string(i);
    ASSERT_TRUE(b.Take(name, CTargetBudget::Kind::kMadeUp, kAttacker, 3).go);
    b.Report(name, kAttacker, false, 3);
  }
  EXPECT_EQ(b.Made_Up_Targets(), CTargetBudget::kMaxTargets);
  EXPECT_EQ(b.Failures("user root"), CTargetBudget::kFreeFailures);
  EXPECT_FALSE(b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 4).go);
  EXPECT_TRUE(b.Take("user root", CTargetBudget::Kind::kReal, kPanel, 4).go);
  // Names never tried, one listed and one not: both checked alike.
  for (const auto kind : {CTargetBudget::Kind::kReal, CTargetBudget::Kind::kMadeUp}) {
    const std::string name = kind == CTargetBudget::Kind::kReal ? "user tom" : "user eve";
    for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
      ASSERT_TRUE(b.Take(name, kind, kAttacker, 5).go) << name;
      b.Report(name, kAttacker, false, 5);
    }
    EXPECT_FALSE(b.Take(name, kind, kAttacker, 5).go) << name;
  }
  // A name spent by 22 failures, real or made up, then a fill of 1,100
  // names, each with a failure (a check in flight at the fill reported
  // after it): one probe of each tells them apart by nothing, neither at
  // once nor once the interval has passed. (Before, mallory was pushed out
  // and checked again at once.)
  struct Spent {
    const char* name;
    CTargetBudget::Kind kind;
  } spent[] = {{"user tom", CTargetBudget::Kind::kReal}, {"user mallory", CTargetBudget::Kind::kMadeUp}};
  CTargetBudget c;
  int64_t now = 0;
  for (int failure = 0; failure < 22; ++failure) {
    for (const Spent& n : spent) {
      while (!c.Take(n.name, n.kind, kAttacker, now).go) now += 100;
      c.Report(n.name, kAttacker, false, now);
    }
  }
  const int64_t spent_at = now;
  ASSERT_TRUE(c.Take("user mallory", CTargetBudget::Kind::kMadeUp, kAttacker, now + 60000).go);
  for (std::size_t i = 0; i < CTargetBudget::kMaxTargets + 76; ++i) {
    const std::string name = "user made-up " + std::to_string(i);
    ASSERT_TRUE(c.Take(name, CTargetBudget::Kind::kMadeUp, kAttacker, now + 60000).go);
    c.Report(name, kAttacker, false, now + 60000);
  }
  c.Report("user mallory", kAttacker, false, now + 60000);
  ASSERT_TRUE(c.Take("user tom", CTargetBudget::Kind::kReal, kAttacker, now + 60000).go);
  c.Report("user tom", kAttacker, false, now + 60000);
  for (const int64_t at : {now + 60001, now + 60000 + CTargetBudget::kMaxIntervalMs}) {
    for (const Spent& n : spent) {
      EXPECT_EQ(c.Take(n.name, n.kind, kAttacker, at).go, at > now + 60001) << n.name << " at " << at - spent_at;
    }
  }
  EXPECT_EQ(c.Failures("user mallory"), c.Failures("user tom"));
}

// One line a minute about a real target, with the refusals since the last
// one; made-up targets, which come and go, share one line a minute.
TEST(TargetBudget, OneLineAMinuteForEachRealTargetAndOneForAllMadeUpOnes) {
  CTargetBudget b;
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    ASSERT_TRUE(b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 0).go);
    b.Report("user root", kAttacker, false, 0);
  }
  CTargetBudget::Turn first = b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 1);
  EXPECT_FALSE(first.go);
  EXPECT_TRUE(first.line_due);
  EXPECT_FALSE(first.made_up);
  EXPECT_EQ(first.refused, 1u);
  EXPECT_EQ(first.failures, CTargetBudget::kFreeFailures);
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 2 + i).line_due);
  // After a minute the next refusal counts all since the first line.
  ASSERT_TRUE(b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 60000).go);
  b.Report("user root", kAttacker, false, 60000);
  CTargetBudget::Turn next = b.Take("user root", CTargetBudget::Kind::kReal, kAttacker, 60001);
  EXPECT_TRUE(next.line_due);
  EXPECT_EQ(next.refused, 100u);

  // 3,000 made-up names, each rationed in turn within the minute: one line.
  CTargetBudget m;
  int lines = 0;
  for (int n = 0; n < 3000; ++n) {
    const std::string name = "user made-up " + std::to_string(n);
    for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
      ASSERT_TRUE(m.Take(name, CTargetBudget::Kind::kMadeUp, kAttacker, n).go);
      m.Report(name, kAttacker, false, n);
    }
    const CTargetBudget::Turn refused = m.Take(name, CTargetBudget::Kind::kMadeUp, kAttacker, n);
    ASSERT_FALSE(refused.go);
    EXPECT_TRUE(refused.made_up);
    if (refused.line_due) ++lines;
  }
  EXPECT_EQ(lines, 1);
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    ASSERT_TRUE(m.Take("user late", CTargetBudget::Kind::kMadeUp, kAttacker, 62000).go);
    m.Report("user late", kAttacker, false, 62000);
  }
  const CTargetBudget::Turn later = m.Take("user late", CTargetBudget::Kind::kMadeUp, kAttacker, 62000);
  EXPECT_TRUE(later.line_due);
  EXPECT_EQ(later.refused, 3000u);
}

// Parallel connections from many addresses, asking at the same moment the
// ration allows one check: one goes ahead, the others are refused unchecked.
TEST(LoginThrottle, ParallelAsksDoNotMultiplyTheRation) {
  CLoginThrottle t;
  int64_t now = 0;
  uint32_t source = kAttackers;
  const std::string pin = "the PIN of 2/0/1 for user tom";
  for (int i = 0; i < CTargetBudget::kFreeFailures; ++i) {
    ASSERT_EQ(t.Take_Turn(++source, pin, kReal, now).verdict, CLoginThrottle::Verdict::kGo);
  }
  // The free checks are all in flight: nobody else goes ahead meanwhile.
  EXPECT_EQ(t.Take_Turn(++source, pin, kReal, now).verdict, CLoginThrottle::Verdict::kTooMany);
  for (uint32_t s = kAttackers + 1; s <= kAttackers + CTargetBudget::kFreeFailures; ++s)
    t.Report(s, pin, false, now + 1);
  now += 1 + CTargetBudget::Interval_After(CTargetBudget::kFreeFailures);
  int go = 0;
  for (int i = 0; i < 100; ++i) {
    const CLoginThrottle::Turn turn = t.Take_Turn(++source, pin, kReal, now);
    if (turn.verdict == CLoginThrottle::Verdict::kGo) ++go;
  }
  EXPECT_EQ(go, 1);
  // Another target keeps its own budget.
  EXPECT_EQ(t.Take_Turn(++source, "the PIN of 2/0/2 for user tom", kReal, now).verdict, CLoginThrottle::Verdict::kGo);
}

// Connections read the clock before they take the throttle's lock: one
// that read it just before another's failure is not refused for it.
TEST(LoginThrottle, ATimeReadBeforeAnotherFailureCountsAsItsTime) {
  CLoginThrottle t;
  ASSERT_EQ(t.Take_Turn(kAttacker, "user root", kReal, 100).verdict, CLoginThrottle::Verdict::kGo);
  t.Report(kAttacker, "user root", false, 100);
  EXPECT_EQ(t.Take_Turn(kPanel, "user root", kReal, 99).verdict, CLoginThrottle::Verdict::kGo);
}

// Ten panels logged in once; 250 addresses guess the server password for
// ten minutes. From the fifth minute the first panel opens 14 new
// connections in 50 s: all get in (before, only the last 8 addresses per
// target were trusted), and its successes leave the shared budget as the
// attack left it, so the attackers get no more checks than without them.
// After a restart that put back the trusted addresses, the same.
TEST(LoginThrottle, TenPanelsStayTrustedAndTheirSuccessIsNotTheAttackers) {
  const std::string target = "the server password";
  const uint32_t first_panel = 0x0A00007F;  // 127.0.0.10
  auto fourteen_in_50_s = [first_panel] {
    PanelAsks p;
    p.source = first_panel;
    for (int i = 0; i < 14; ++i) p.at.push_back(5 * 60 * 1000 + i * 50000 / 14);
    return p;
  };
  CLoginThrottle t;
  int64_t now = 0;
  for (uint32_t p = 0; p < 10; ++p) {
    ASSERT_EQ(turn_after_wait(t, first_panel + (p << 24), target, now).verdict, CLoginThrottle::Verdict::kGo);
    t.Report(first_panel + (p << 24), target, true, ++now);
  }
  PanelAsks panel = fourteen_in_50_s();
  const AttackResult r = attack(t, 250, target, 1000, &panel);
  EXPECT_EQ(panel.got_in, 14);
  EXPECT_EQ(panel.refused, 0);
  EXPECT_EQ(panel.cleared, 0);
  EXPECT_LE(r.checks, checks_allowed(10 * 60 * 1000));

  CLoginThrottle restarted;
  for (const CTargetBudget::Trusted& kept : t.Trusted_Sources()) restarted.Trust(kept.source, kept.target);
  EXPECT_EQ(restarted.Trusted_Sources().size(), 10u);
  PanelAsks again = fourteen_in_50_s();
  const AttackResult after = attack(restarted, 250, target, 0, &again);
  EXPECT_EQ(again.got_in, 14);
  EXPECT_EQ(again.cleared, 0);
  EXPECT_LE(after.checks, checks_allowed(10 * 60 * 1000));
}

// The panel's own budget is rationed too once it fails again and again, so
// an attacker behind the panel's address gains a budget no larger. A
// success clears the prover's own budget and never the shared one; a
// source that was not trusted is from then on.
TEST(TargetBudget, ASuccessClearsOnlyTheProversOwnBudget) {
  CTargetBudget b;
  const auto real = CTargetBudget::Kind::kReal;
  ASSERT_TRUE(b.Take("user tom", real, kPanel, 0).go);
  b.Report("user tom", kPanel, true, 1);
  EXPECT_EQ(b.Own_Failures("user tom", kPanel), 0);
  EXPECT_EQ(b.Own_Failures("user tom", kAttacker), -1);
  int64_t now = 2;
  int checks = 0;
  while (now < 10 * 60 * 1000) {
    if (b.Take("user tom", real, kPanel, now).go) {
      b.Report("user tom", kPanel, false, now);
      ++checks;
    }
    now += 100;
  }
  EXPECT_LE(checks, checks_allowed(10 * 60 * 1000));
  EXPECT_EQ(b.Failures("user tom"), 0);  // the shared budget is untouched
  for (int i = 0; i < 20; ++i) {
    if (b.Take("user tom", real, kAttacker, now).go) b.Report("user tom", kAttacker, false, now);
    now += 100000;
  }
  const int shared = b.Failures("user tom");
  EXPECT_GT(shared, CTargetBudget::kFreeFailures);
  now += CTargetBudget::kMaxIntervalMs;
  ASSERT_TRUE(b.Take("user tom", real, kPanel, now).go);
  b.Report("user tom", kPanel, true, now);
  EXPECT_EQ(b.Own_Failures("user tom", kPanel), 0);
  EXPECT_EQ(b.Failures("user tom"), shared);
  // A phone that was never trusted gets the shared ration's turn and logs
  // in: it is trusted from then on, and the shared budget stays as the
  // attackers left it.
  constexpr uint32_t kPhone = 0x0900007F;
  ASSERT_TRUE(b.Take("user tom", real, kPhone, now).go);
  b.Report("user tom", kPhone, true, now);
  EXPECT_EQ(b.Failures("user tom"), shared);
  EXPECT_EQ(b.Own_Failures("user tom", kPhone), 0);
  EXPECT_FALSE(b.Take("user tom", real, kAttacker, now).go);
  // A made-up target has no trusted sources: nobody can prove it.
  ASSERT_TRUE(b.Take("user mallory", CTargetBudget::Kind::kMadeUp, kPhone, now).go);
  b.Report("user mallory", kPhone, true, now);
  EXPECT_EQ(b.Own_Failures("user mallory", kPhone), -1);
}

// As many trusted addresses as a building has: per target and in all, the
// one whose last proof is oldest goes first; a proof again keeps it.
TEST(TargetBudget, TrustedAddressesAreKeptForABuildingTheLeastRecentlyProvedGoFirst) {
  CTargetBudget b;
  const auto real = CTargetBudget::Kind::kReal;
  auto prove = [&b, real](const std::string& target, uint32_t source) {
    ASSERT_TRUE(b.Take(target, real, source, 0).go);
    b.Report(target, source, true, 0);
  };
  const uint64_t changes = b.Trust_Changes();
  for (uint32_t s = 0; s < 300; ++s) prove("the server password", kAttackers + s);
  EXPECT_EQ(b.Trust_Changes(), changes + 300);
  EXPECT_EQ(b.Trusted_Sources().size(), CTargetBudget::kOwnBudgets);
  EXPECT_EQ(b.Own_Failures("the server password", kAttackers + 43), -1);
  EXPECT_EQ(b.Own_Failures("the server password", kAttackers + 44), 0);
  // The panel at 44 logs in again: it is kept, and the next newcomer
  // pushes out 45 instead.
  const uint64_t moves = b.Trust_Moves();
  prove("the server password", kAttackers + 44);
  EXPECT_EQ(b.Trust_Moves(), moves + 1);
  prove("the server password", kAttackers + 1000);
  EXPECT_EQ(b.Own_Failures("the server password", kAttackers + 44), 0);
  EXPECT_EQ(b.Own_Failures("the server password", kAttackers + 45), -1);
  // In all: 5 targets of 256 addresses each share the 1,024 alike, each
  // keeping its newest.
  for (int user = 0; user < 4; ++user)
    for (uint32_t s = 0; s < CTargetBudget::kOwnBudgets; ++s) prove("user " + std::to_string(user), kFillers + s);
  const std::vector<CTargetBudget::Trusted> kept = b.Trusted_Sources();
  ASSERT_EQ(kept.size(), CTargetBudget::kMaxTrusted);
  std::map<std::string, std::size_t> held;
  for (const CTargetBudget::Trusted& k : kept) ++held[k.target];
  for (const auto& [target, count] : held) {
    EXPECT_GE(count, CTargetBudget::kMaxTrusted / 5) << target;
    EXPECT_LE(count, CTargetBudget::kMaxTrusted / 5 + 1) << target;
  }
  EXPECT_EQ(kept.back().target, "user 3");
  EXPECT_EQ(kept.back().source, kFillers + CTargetBudget::kOwnBudgets - 1);
  EXPECT_EQ(b.Own_Failures("the server password", kAttackers + 1000), 0);
  // What a server puts back after a restart is kept in the same order.
  CTargetBudget again;
  for (const CTargetBudget::Trusted& k : kept) again.Trust(k.source, k.target);
  const std::vector<CTargetBudget::Trusted> back = again.Trusted_Sources();
  ASSERT_EQ(back.size(), kept.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].source, kept[i].source) << i;
    EXPECT_EQ(back[i].target, kept[i].target) << i;
  }
  EXPECT_EQ(again.Trust_Changes(), 0u);
}

// A user who knows his own password and three PINs proves each from 260
// addresses: at the bound in all his targets give up their own oldest,
// never root's phone, which keeps its own budget while anyone guesses
// root. (Before, the oldest proof of any target went: root's first.)
TEST(TargetBudget, AtTheBoundTheTargetHoldingTheMostGivesUpItsOldest) {
  CTargetBudget b;
  const auto real = CTargetBudget::Kind::kReal;
  constexpr uint32_t kRootPhone = 0x1400A8C0u;  // 192.168.0.20
  ASSERT_TRUE(b.Take("user root", real, kRootPhone, 0).go);
  b.Report("user root", kRootPhone, true, 0);
  const std::string tom[] = {"user tom", "the PIN of 2/0/1 for user tom", "the PIN of 2/0/2 for user tom",
                             "the PIN of 2/0/3 for user tom"};
  for (uint32_t s = 0; s < 260; ++s) {
    for (const std::string& target : tom) {
      ASSERT_TRUE(b.Take(target, real, kFillers + s, 1).go);
      b.Report(target, kFillers + s, true, 1);
    }
  }
  const std::vector<CTargetBudget::Trusted> kept = b.Trusted_Sources();
  EXPECT_EQ(kept.size(), CTargetBudget::kMaxTrusted);
  EXPECT_EQ(b.Own_Failures("user root", kRootPhone), 0);
  for (const std::string& target : tom) {
    // Each his newest: 1,023 shared alike.
    EXPECT_EQ(b.Own_Failures(target, kFillers + 259), 0) << target;
    EXPECT_EQ(b.Own_Failures(target, kFillers + 259 - 256), -1) << target;
  }
  for (int i = 0; i < 3 * CTargetBudget::kFreeFailures; ++i) {
    if (b.Take("user root", real, kAttackers + static_cast<uint32_t>(i), 2).go)
      b.Report("user root", kAttackers + static_cast<uint32_t>(i), false, 2);
  }
  EXPECT_FALSE(b.Take("user root", real, kAttacker, 3).go);
  EXPECT_TRUE(b.Take("user root", real, kRootPhone, 3).go);
}

}  // namespace
