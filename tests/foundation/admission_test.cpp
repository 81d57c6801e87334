// Connection slots, one row per shape a listener has met: crowds on port
// 502 that read now and then, churn, or only hold; connect floods against a
// log-in in progress whose device holds an earlier connection; a user with
// few rights against another user's panels; one shared address; a flood
// from one host.
#include "foundation/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A list written as its connections, oldest first: a host letter, then
// "w" waiting and nothing of a log-in being checked (none sent, or one that
// waits out its address's delay), "b" waiting with its log-in being
// checked, "s" settled (logged in, or served recently: a request answered,
// a push taken), "i" settled and not served recently; a settled one of a door with a log-in ends in its
// user's digit. `since` is its place in the list.
std::vector<AdmissionEntry> Conns(const std::string& text) {
  std::vector<AdmissionEntry> list;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    AdmissionEntry e{static_cast<uint32_t>(text[i]), text[i + 1] == 's' || text[i + 1] == 'i'};
    e.begun = text[i + 1] == 'b';
    e.idle = text[i + 1] == 'i';
    e.since = static_cast<int64_t>(list.size());
    i += 2;
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') e.user = static_cast<uint64_t>(text[i++] - '0');
    list.push_back(e);
  }
  return list;
}

// The same connection `count` times.
std::string Times(const char* conn, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(conn) + " ";
  return out;
}

// One of each of `count` hosts from `first` on, in `state`.
std::string Hosts(char first, int count, char state) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(1, static_cast<char>(first + i)) + state + " ";
  return out;
}

const AdmissionLimits kModbus = Admission_Limits(qv::Door_Limits(qv::Door::kModbusSlave));
const AdmissionLimits kTextApi = Admission_Limits(qv::Door_Limits(qv::Door::kTextApi));
const AdmissionLimits kWebApp = Admission_Limits(qv::Door_Limits(qv::Door::kWebApp));
const AdmissionLimits kClientPort = Admission_Limits(qv::Door_Limits(qv::Door::kClientPort));

TEST(Admission, ANewConnectionGetsASlotByHostAndByService) {
  const struct {
    const char* name;
    AdmissionLimits limits;
    std::string list;
    char host;
    bool admit;
    std::vector<std::size_t> evict;
  } cases[] = {
      {"room", kModbus, "Ms Aw Bw", 'C', true, {}},
      // Port 502, a door without a log-in.
      {"16 hosts each read once a minute: a host that holds nothing gets the one idle longest",
       kModbus,
       Hosts('A', 16, 'i'),
       'a',
       true,
       {0}},
      {"16 hosts that were never answered give way, the oldest first", kModbus, Hosts('A', 16, 'w'), 'a', true, {0}},
      {"a crowd of 4 hosts x 4 read now and then: the master polling beside it keeps its place",
       kModbus,
       "Ms " + Times("Ai", 3) + Times("Bi", 4) + Times("Ci", 4) + Times("Di", 4),
       'E',
       true,
       {4}},
      {"a crowd of 4 hosts churning, each answered just now: none of them gives way to a master that connects now",
       kModbus,
       Times("As", 4) + Times("Bs", 4) + Times("Cs", 4) + Times("Ds", 4),
       'M',
       false,
       {}},
      {"a crowd of 8 hosts churning: the same",
       kModbus,
       Times("As", 2) + Times("Bs", 2) + Times("Cs", 2) + Times("Ds", 2) + Times("Es", 2) + Times("Fs", 2) +
           Times("Gs", 2) + Times("Hs", 2),
       'M',
       false,
       {}},
      {"a churn beside a polling master: the master keeps its place",
       kModbus,
       "As Ms " + Times("As", 3) + Times("Bs", 4) + Times("Cs", 4) + Times("Ds", 3),
       'E',
       false,
       {}},
      {"a master polling on two connections beside 14 hosts served just now: it keeps both",
       kModbus,
       "Ms Ms " + Hosts('A', 14, 's'),
       'a',
       false,
       {}},
      {"a master polling on four connections beside 12 hosts served just now: it keeps all four",
       kModbus,
       "Ms Ms Ms Ms " + Hosts('A', 12, 's'),
       'a',
       false,
       {}},
      {"a master polling on four connections beside a crowd with one idle: the idle one gives way",
       kModbus,
       "Ms Ms Ms Ms " + Hosts('A', 11, 's') + "Li",
       'a',
       true,
       {15}},
      {"a host holding two, one of them idle: the idle one gives way, never the one served just now",
       kModbus,
       "Ms Mi " + Hosts('A', 14, 's'),
       'a',
       true,
       {1}},
      {"the churning crowd's own host at its share gets nothing",
       kModbus,
       Times("As", 4) + Times("Bs", 4) + Times("Cs", 4) + Times("Ds", 4),
       'A',
       false,
       {}},
      {"a crowd of 8 hosts served just now: one of its hosts gets nothing",
       kModbus,
       Times("As", 2) + Times("Bs", 2) + Times("Cs", 2) + Times("Ds", 2) + Times("Es", 2) + Times("Fs", 2) +
           Times("Gs", 2) + Times("Hs", 2),
       'A',
       false,
       {}},
      {"16 masters alone on their hosts, each served just now: each keeps its place",
       kModbus,
       Hosts('A', 16, 's'),
       'a',
       false,
       {}},
      {"a host holding one gets no idle one of a host holding as few",
       kModbus,
       Hosts('A', 15, 'i') + "as",
       'a',
       false,
       {}},
      {"a host holding one gets an idle one of a host holding three",
       kModbus,
       "as " + Times("Ai", 3) + Hosts('B', 12, 'i'),
       'a',
       true,
       {1}},
      {"one shared address at its share gives up its own connection idle longest",
       kModbus,
       "Ms As Ai Ai As Bs",
       'A',
       true,
       {2}},
      {"one shared address at its share, all served just now: refused", kModbus, "Ms As As As As Bs", 'A', false, {}},
      {"the text API: a newcomer takes a waiting one before any that was served",
       kTextApi,
       Times("As", 16) + Times("Bs", 15) + "Cw",
       'D',
       true,
       {31}},
      {"the text API: a program that only takes pushes (served by them) outlasts silent ones from its host",
       kTextApi,
       "Ps " + Times("Pw", 8),
       'P',
       true,
       {1}},
      // Before the log-in, by host, counting only what is not logged in.
      {"a flood beside a phone whose address holds its earlier, logged-in connection: the phone's log-in stays",
       kWebApp,
       "Ps1 Pb " + Hosts('A', 15, 'w'),
       'Z',
       true,
       {2}},
      {"a panel's log-in in progress outlasts a flood of 64 strangers at the client port",
       kClientPort,
       "~s1 ~s1 ~b " + Hosts('!', 63, 'w'),
       '}',
       true,
       {3}},
      {"strangers whose log-ins wait out their addresses' delays have nothing in progress: the rightful newest "
       "connection stays",
       kClientPort,
       Hosts('!', 63, 'w') + "~w",
       '}',
       true,
       {0}},
      {"every waiting one has begun its log-in: the host holding the most waiting ones, the oldest",
       kWebApp,
       "Ab Bb Bb Pb " + Hosts('C', 12, 'b'),
       'Z',
       true,
       {1}},
      {"a source over its share of waiting ones gives way from its own",
       kWebApp,
       "Ab Aw Aw Aw Aw Aw Aw Aw Bw",
       'A',
       true,
       {1}},
      {"one shared address with its panels logged in: its new one waits beside them",
       kWebApp,
       Times("Ps1", 31) + Hosts('a', 16, 'w'),
       'P',
       true,
       {31}},
      {"one shared address at its share of connections, all logged in: refused",
       kWebApp,
       Times("Ps1", 32),
       'P',
       false,
       {}},
      {"waiting ones never push out logged-in ones", kWebApp, Times("As1", 64) + Hosts('B', 16, 'w'), 'Z', true, {64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AdmissionDecision d = Admission_Decide(Conns(c.list), static_cast<uint32_t>(c.host), c.limits);
    EXPECT_EQ(d.admit, c.admit);
    EXPECT_EQ(d.evict, c.evict);
  }
}

// Once logged in, by user: a user below the floor may push out another
// user's connection idle longest; at the floor it gets the free slots or
// is refused.
TEST(Admission, ALogInGetsASlotByUser) {
  const int floor = kWebApp.user_floor;
  ASSERT_GT(floor, 1);
  const struct {
    const char* name;
    AdmissionLimits limits;
    std::string list;  // the one logging in last
    uint64_t user;
    bool admit;
    std::vector<std::size_t> evict;
  } cases[] = {
      {"a free slot", kWebApp, Times("As1", 10) + "Bw", 2, true, {}},
      {"40 root panels: a user with one switch fills the free slots and no more",
       kWebApp,
       Times("As1", 40) + Times("Bs2", 24) + "Bw",
       2,
       false,
       {}},
      {"64 log-ins of one user: root gets in, the user's connection idle longest gives way",
       kWebApp,
       Times("Bs2", 64) + "Aw",
       1,
       true,
       {0}},
      {"a user below the floor pushes out the user holding the most",
       kWebApp,
       Times("As1", 2) + Times("Bs2", 60) + "Cs3 Cs3 Aw",
       1,
       true,
       {2}},
      {"every user at the floor: a new user is refused",
       {8, 8, 4, 4, floor, true},
       Times("As1", floor) + Times("Bs2", floor) + "Cw",
       3,
       false,
       {}},
      {"the client port's one user at the cap: refused", kClientPort, Times("As1", 256) + "Bw", 1, false, {}},
      {"a log-in again of one already in keeps its slot", kWebApp, Times("As1", 64), 1, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AdmissionEntry> list = Conns(c.list);
    const AdmissionDecision d = Admission_Decide_Log_In(list, list.size() - 1, c.user, c.limits);
    EXPECT_EQ(d.admit, c.admit);
    EXPECT_EQ(d.evict, c.evict);
  }
}

// 500 connections from one host that never log in hold at most their
// share, and a newcomer from another host always gets in.
TEST(Admission, AFloodKeepsToItsShare) {
  std::vector<AdmissionEntry> list;
  for (int i = 0; i < 500; ++i) {
    const AdmissionDecision d = Admission_Decide(list, 'A', kClientPort);
    ASSERT_TRUE(d.admit);
    for (auto it = d.evict.rbegin(); it != d.evict.rend(); ++it) list.erase(list.begin() + static_cast<long>(*it));
    list.push_back({'A', false, false, false, i});
  }
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kClientPort.waiting_per_host));
  const AdmissionDecision d = Admission_Decide(list, 'B', kClientPort);
  EXPECT_TRUE(d.admit);
  EXPECT_TRUE(d.evict.empty());
}

}  // namespace
