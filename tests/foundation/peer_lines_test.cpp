// Lines about peers: one line per kind a minute for each known peer,
// whatever number of connections it opens, strangers counted together, and
// a table that holds a bounded number of peers without a way back to free
// lines for a peer pushed out of it.
#include "foundation/peer_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

int64_t g_peer_now_ms = 1000;
int64_t peer_lines_now() { return g_peer_now_ms; }

TEST(PeerLines, EachPeerHasALineAMinutePerKindAndStrangersShareOne) {
  LogCapture log;
  g_peer_now_ms = 1000;
  qv::PeerLines lines(2, qv::PeerLines::kMaxPeers, 60000, &peer_lines_now);
  const std::string tom = qv::PeerLines::User_Key("tom");
  // A peer's loop of connections: every round has the same lines.
  for (int round = 0; round < 500; ++round) {
    lines.Line(tom, 0, "SVR::address not on the user's pages: 1/2/1\n");
    lines.Line(tom, 1, "SVR::connection closed: 10.0.0.5\n");
    lines.Line("", 1, "SVR::connection closed: 10.0.0.%d\n", 100 + round % 100);
  }
  // Another user has lines of its own; the same user from another address
  // counts with its own.
  EXPECT_TRUE(lines.Line(qv::PeerLines::User_Key("root"), 0, "SVR::root refused\n"));
  EXPECT_FALSE(lines.Line(qv::PeerLines::User_Key("tom"), 0, "SVR::tom elsewhere refused\n"));
  EXPECT_EQ(log.Lines().size(), 4u);
  EXPECT_TRUE(lines.Knows(tom));
  EXPECT_FALSE(lines.Knows("10.0.0.100"));  // a stranger is held by no key
  g_peer_now_ms += 59999;
  EXPECT_FALSE(lines.Line(tom, 0, "SVR::address not on the user's pages: 1/2/1\n"));
  g_peer_now_ms += 1;
  EXPECT_TRUE(lines.Line(tom, 0, "SVR::address not on the user's pages: 1/2/1\n"));
  EXPECT_TRUE(log.Contains("SVR::address not on the user's pages: 1/2/1 (501 more not logged since the last line)\n"));
  EXPECT_TRUE(lines.Drop(1, "SVR::connection closed: 10.0.0.1\n"));
  EXPECT_TRUE(log.Contains("SVR::connection closed: 10.0.0.1 (499 more not logged since the last line)\n"));
  EXPECT_EQ(log.Count("SVR::connection closed: 10.0.0.5"), 1);
}

TEST(PeerLines, ALoopOverMorePeersThanTheTableHoldsBuysNoLines) {
  LogCapture log;
  g_peer_now_ms = 1000;
  constexpr std::size_t kHeld = 4;
  constexpr int kLooped = 40;
  qv::PeerLines lines(1, kHeld, 60000, &peer_lines_now);
  const auto key = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  // Round after round within the minute: each peer is pushed out of the
  // table and comes back, and never has a second line.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < kLooped; ++i) lines.Line(key(i), 0, "SVR::connection closed: %s\n", key(i).c_str());
    g_peer_now_ms += 100;
  }
  EXPECT_EQ(lines.Peers(), kHeld);
  // The first peers came into an empty table; a later one may share the
  // slot of one pushed out before it, and then waits for the minute too.
  EXPECT_LE(log.Lines().size(), static_cast<std::size_t>(kLooped));
  EXPECT_GE(log.Lines().size(), kHeld);
  EXPECT_TRUE(log.Contains("SVR::connection closed: 10.0.0.0\n"));
  // A minute after, each has a line again, and the lines left unlogged are
  // counted in them, wherever the table kept them meanwhile.
  const std::size_t first = log.Lines().size();
  g_peer_now_ms += 60000;
  for (int i = 0; i < kLooped; ++i) lines.Line(key(i), 0, "SVR::connection closed: %s\n", key(i).c_str());
  EXPECT_LE(log.Lines().size() - first, static_cast<std::size_t>(kLooped));
  EXPECT_GE(log.Lines().size() - first, kHeld);
  EXPECT_TRUE(log.Contains("more not logged since the last line)\n"));
}

// A loop from a thousand addresses: each kind's lines of all the known
// addresses together stay within the bound, and what it held back is
// counted in the kind's first line of the next minute. Users, whose keys
// the list bounds, are each named.
TEST(PeerLines, AThousandAddressesBuyNoMoreLinesThanTheBoundAndEveryUserIsNamed) {
  LogCapture log;
  g_peer_now_ms = 1000;
  // A table that holds them all: the bound alone keeps the lines down.
  qv::PeerLines lines(2, 1000, 60000, &peer_lines_now);
  const auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  for (int i = 0; i < 1000; ++i) {
    lines.Line(address(i), 0, "SVR::accept new connection from %s\n", address(i).c_str());
    lines.Line(address(i), 1, "SVR::connection closed: %s\n", address(i).c_str());
  }
  const std::size_t bound = static_cast<std::size_t>(qv::PeerLines::kInAll);
  EXPECT_EQ(log.Count("SVR::accept new connection"), static_cast<int>(bound));
  EXPECT_EQ(log.Count("SVR::connection closed"), static_cast<int>(bound));
  g_peer_now_ms += 60000;
  EXPECT_TRUE(lines.Line(address(999), 0, "SVR::accept new connection from %s\n", address(999).c_str()));
  EXPECT_TRUE(log.Contains("SVR::accept new connection from 10.1.3.249 (992 more not logged since the last line)\n"));

  // The users' lines: no bound in all, one line a minute each.
  LogCapture users_log;
  qv::PeerLines users(1, qv::PeerLines::kMaxPeers, 60000, &peer_lines_now, "not logged", 0);
  for (int i = 0; i < 1000; ++i) users.Line(qv::PeerLines::User_Key("tom"), 0, "SVR::log-in of user tom refused\n");
  for (int i = 0; i < 20; ++i) {
    const std::string user = "user" + std::to_string(i);
    EXPECT_TRUE(users.Line(qv::PeerLines::User_Key(user), 0, "SVR::log-in of user %s refused\n", user.c_str()));
  }
  EXPECT_EQ(users_log.Count("SVR::log-in of user tom refused"), 1);
  EXPECT_EQ(users_log.Lines().size(), 21u);
}

TEST(PeerLines, APeerPushedOutWaitsOutItsMinuteAndKeepsItsCount) {
  LogCapture log;
  g_peer_now_ms = 1000;
  qv::PeerLines lines(2, 1, 60000, &peer_lines_now);
  EXPECT_TRUE(lines.Line("10.0.0.1", 0, "SVR::a refused\n"));
  EXPECT_FALSE(lines.Line("10.0.0.1", 0, "SVR::a refused\n"));
  lines.Line("10.0.0.2", 0, "SVR::b refused\n");  // pushes the first out
  EXPECT_FALSE(lines.Knows("10.0.0.1"));
  // Back within its minute: no line of any kind, its first of a kind included.
  g_peer_now_ms += 30000;
  EXPECT_FALSE(lines.Line("10.0.0.1", 0, "SVR::a refused\n"));
  EXPECT_FALSE(lines.Line("10.0.0.1", 1, "SVR::a closed\n"));
  EXPECT_EQ(log.Count("SVR::a "), 1);
  // Its minute over, the next line says what went unlogged, before it was
  // pushed out and since.
  g_peer_now_ms += 30000;
  EXPECT_TRUE(lines.Line("10.0.0.1", 0, "SVR::a refused\n"));
  EXPECT_TRUE(log.Contains("SVR::a refused (2 more not logged since the last line)\n"));
  EXPECT_TRUE(lines.Line("10.0.0.1", 1, "SVR::a closed\n"));
  EXPECT_TRUE(log.Contains("SVR::a closed (1 more not logged since the last line)\n"));
}

}  // namespace
