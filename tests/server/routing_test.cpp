// Routing: who gets a telegram for each origin and in which order, the
// logic echo, a client's write, internal reads answered from the unit
// table, listen copies and unit updates.
#include "foundation/client_messages.h"
#include "server/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "foundation/eis_codec.h"
#include "server/dispatcher.h"
#include "tests/server/server_fixture.h"

namespace {

using qvtest::Event;
using qvtest::Events;

// Joins the gtest fixture with ServerCoreTest, which puts a recording daemon in every place of the
// daemon list, a recording client sink and platform, an empty unit table and cleared queues before
// each test.
class RoutingTest : public ::testing::Test, public qvtest::ServerCoreTest {
 protected:
  // Drains the shared event log and keeps only the "netvar" events, so every call also throws away
  // start, close or refresh events recorded since the last drain.
  std::vector<Event> Netvars() {
    std::vector<Event> out;
    for (const Event& e : Events().Take())
      if (e.what == "netvar") out.push_back(e);
    return out;
  }
  // Drains the recording client sink and decodes each message back into a telegram; each one must
  // be a NetVar with target 0, which is what a send to all clients records.
  std::vector<TelegramRecord> ClientNetvars() {
    std::vector<TelegramRecord> out;
    for (const qvtest::ClientMsg& m : clients.Take()) {
      EXPECT_EQ(m.typ, netmsg::NetVar);
      EXPECT_EQ(m.target, 0);
      TelegramRecord t;
      EXPECT_TRUE(telegram_from_wire(m.data.data(), m.data.size(), t));
      out.push_back(t);
    }
    return out;
  }
};

using qvtest::GoldenRoute;
using qvtest::kGoldenRouting;

// The daemons in routing order, without `skipped_daemon` (-1: nobody).
std::vector<int> routing_order_without(int skipped_daemon) {
  // Passing -1 matches no entry, so every daemon comes back in kGoldenRouting order.
  std::vector<int> ids;
  for (const GoldenRoute& r : kGoldenRouting)
    if (r.daemon != skipped_daemon) ids.push_back(r.daemon);
  return ids;
}

// Compares position by position; the trace shows the position counted from 1.
TEST_F(RoutingTest, RoutingTableHoldsTheGoldenOrder) {
  for (int i = 0; i < kRouteCount; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(kRoutingTable[i].daemon, kGoldenRouting[i].daemon);
    EXPECT_EQ(kRoutingTable[i].skipped_for_own, kGoldenRouting[i].skipped_for_own);
  }
}

// Server, client-network and listen origins belong to no daemon, so all daemons get them. Each
// daemon's own origin skips that daemon unless its golden entry says otherwise, as for the scene
// daemon. In every case the clients get exactly one copy, with the origin kept in `from`.
TEST_F(RoutingTest, EachOriginReachesEveryDaemonButItsOwnInRoutingOrder) {
  struct Case {
    int32_t origin;
    int skipped;  // DaemonId, or -1 when nobody is skipped
  };
  std::vector<Case> cases = {{FROM_SVR, -1}, {FROM_QVN, -1}, {FROM_LISTEN, -1}};
  // Adds one case per daemon origin, skipping that daemon only when the golden table marks it
  // skipped_for_own.
  for (const GoldenRoute& r : kGoldenRouting) cases.push_back({r.origin, r.skipped_for_own ? r.daemon : -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    SendNetvar(Tgm(CMD_WRITE, 1, 2, 3, EIS_1), c.origin);
    std::vector<int> got;
    for (const Event& e : Netvars()) {
      got.push_back(e.daemon);
      EXPECT_EQ(e.tgm.from, c.origin);
      EXPECT_EQ(e.tgm.cmd, CMD_WRITE);
    }
    EXPECT_EQ(got, routing_order_without(c.skipped));
    const auto sent = ClientNetvars();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from, c.origin);
  }
}

// Exercises Route_Delivery on its own, with no fixture, as a pure decision over route entry, the
// daemon's own origin, telegram and sending origin.
TEST(RouteDelivery, OneDecisionForEachDaemonOriginAndTelegram) {
  // On a daemon that has no entry it records a failure and returns the first entry, so the
  // remaining cases still run.
  auto route_of = [](int daemon) {
    for (const RouteEntry& r : kRoutingTable)
      if (r.daemon == daemon) return r;
    ADD_FAILURE() << "no route for daemon " << daemon;
    return kRoutingTable[0];
  };
  struct Case {
    int daemon;
    int32_t origin;
    uint8_t cmd;
    uint8_t main;  // 16 and above: an internal address
    Delivery want;
  };
  // The logic's rows show the echo rule: its own write or response to an internal address comes
  // back as a response, while its own read or its write to a bus address (main 1) is skipped.
  const Case cases[] = {
      {DAEMON_EIBD, FROM_EIBD, CMD_WRITE, 1, Delivery::Skip},  // its own telegram
      {DAEMON_EIBD, FROM_CAND, CMD_WRITE, 1, Delivery::AsSent},
      {DAEMON_EIBD, kFromClient, CMD_READ, 1, Delivery::AsSent},     // a client's read goes to the bus
      {DAEMON_SCENED, FROM_SCENED, CMD_WRITE, 1, Delivery::AsSent},  // never skipped
      {DAEMON_SCENED, kFromClient, CMD_WRITE, 16, Delivery::AsSent},
      {DAEMON_LOGIC, FROM_LOGIC, CMD_WRITE, 16, Delivery::AsResponse},
      {DAEMON_LOGIC, FROM_LOGIC, CMD_RESPONSE, 16, Delivery::AsResponse},
      {DAEMON_LOGIC, FROM_LOGIC, CMD_READ, 16, Delivery::Skip},
      {DAEMON_LOGIC, FROM_LOGIC, CMD_WRITE, 1, Delivery::Skip},
      {DAEMON_LOGIC, kFromClient, CMD_WRITE, 16, Delivery::AsSent},  // a panel's write, as written
      {DAEMON_LOGIC, FROM_SCRIPT, CMD_WRITE, 16, Delivery::AsSent},
      {DAEMON_BROADCASTD, FROM_BROADCAST, CMD_WRITE, 1, Delivery::Skip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "daemon " << c.daemon << " origin " << c.origin << " cmd " << int(c.cmd)
                                    << " main " << int(c.main));
    TelegramRecord t;
    Netvar_Init(t, c.cmd);
    Netvar_Set_Address3(t, c.main, 0, 1);
    EXPECT_EQ(Route_Delivery(route_of(c.daemon), qvtest::Golden_Origin(c.daemon), t, c.origin), c.want);
  }
}

// A panel's write goes from the dispatcher through the queue every write
// takes, and from there to the daemons in the order of the daemon list
// rather than the routing table's, to the logic as written.
TEST_F(RoutingTest, AClientsWriteReachesEveryDaemonAsWrittenInListOrder) {
  // The server field is edited only for this test, and the saved copy is set back at the end so
  // later tests see the original configuration.
  const NetworkConfig saved = *g_settings.m_network_config.Get();
  g_settings.m_network_config.Edit([](NetworkConfig& n) { n.PW_Server[0] = '\0'; });
  Dispatcher_Install(nullptr);
  std::vector<int> list_order;
  for (int id = 0; id < DAEMON_COUNT; ++id) list_order.push_back(id);
  // If both orders were equal, the test could not tell list order from routing order.
  ASSERT_NE(list_order, routing_order_without(-1));

  for (const int main_group : {16, 1}) {  // an internal and a bus address
    SCOPED_TRACE(main_group);
    TelegramRecord t = Tgm(CMD_WRITE, main_group, 0, 1, EIS_1);
    t.from = FROM_QVN;
    uint8_t wire[kTelegramSize];
    telegram_to_wire(t, wire);
    // Arrives as from connection 5 through the network entry point; the write is only queued, so
    // no daemon sees it until the queue pass runs.
    Network_Msg(netmsg::NetVar, sizeof wire, wire, 5);
    EXPECT_TRUE(Netvars().empty());
    EXPECT_EQ(SendNetvar_Queue_Size(), 1u);
    // One pass of kTelegramsPerPass drains the single queued write, and it then reaches all
    // daemons in list order.
    SendNetvar_Queue_Pass(kTelegramsPerPass);
    std::vector<int> got;
    for (const Event& e : Netvars()) {
      got.push_back(e.daemon);
      EXPECT_EQ(e.tgm.cmd, CMD_WRITE);
      EXPECT_EQ(e.tgm.from, FROM_QVN);
    }
    EXPECT_EQ(got, list_order);
    EXPECT_EQ(SendNetvar_Queue_Size(), 0u);
  }
  g_settings.m_network_config.Set(saved);
}

// Who among the clients hears a client's write: the others always, the
// writer only when no bus answers the address; a write to 0/0/0 reaches
// nobody.
TEST_F(RoutingTest, AClientsWriteGoesBackToTheWriterOnlyForAnInternalAddress) {
  // `others` marks a send to every client except `target`, as opposed to a send to `target` alone.
  struct Sent {
    int32_t target;
    bool others;
    bool operator==(const Sent& o) const { return target == o.target && others == o.others; }
  };
  class WriteSink : public CClientSink {
   public:
    // Records only NetVar sends, and each send reports success.
    int send_msg(int32_t typ, int32_t, const void*, int32_t target) override {
      if (typ == netmsg::NetVar) sent.push_back({target, false});
      return 1;
    }
    int send_msg_others(int32_t typ, int32_t, const void*, int32_t exclude) override {
      if (typ == netmsg::NetVar) sent.push_back({exclude, true});
      return 1;
    }
    std::vector<Sent> sent;
  };
  constexpr int32_t kWriter = 5;
  struct Case {
    int main;
    std::vector<Sent> want;
    std::size_t daemons;
  };
  // Address 16/0/1 sends to the writer first and then to the others. Address 1/0/1 sends only to
  // the others. Address 0/0/0 sends to nobody and reaches no daemon.
  const Case cases[] = {
      {16, {{kWriter, false}, {kWriter, true}}, DAEMON_COUNT},
      {1, {{kWriter, true}}, DAEMON_COUNT},
      {0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    WriteSink sink;
    // The sink is swapped in for this one call, and the fixture's recorder is restored before the
    // checks.
    Set_Clients(&sink);
    // Sub is 0 only for main 0, so only that case writes to 0/0/0.
    SendNetvar_Client(Tgm(CMD_WRITE, c.main, 0, c.main == 0 ? 0 : 1, EIS_1), kWriter);
    Set_Clients(&clients);
    EXPECT_TRUE(sink.sent == c.want);
    EXPECT_EQ(Netvars().size(), c.daemons);
    EXPECT_EQ(SendNetvar_Queue_Size(), 0u);
  }
  // The count covers all three cases, so only the 0/0/0 write logs the line.
  EXPECT_EQ(log.Count("Network_Msg::NetVar - unknown address 0/0/0"), 1);
}

TEST_F(RoutingTest, LogicGetsItsOwnInternalWritesBackAsResponses) {
  struct Case {
    uint8_t cmd;
    int main, middle, sub;
    bool echoed;
  };
  const Case cases[] = {
      {CMD_WRITE, 16, 0, 1, true},      // internal write: echoed
      {CMD_RESPONSE, 0, 16, 1, true},   // internal response: echoed
      {CMD_WRITE, 1, 0, 1, false},      // bus address: not echoed
      {CMD_READ, 16, 0, 1, false},      // logic read: not echoed
      {CMD_WRITE, 15, 15, 255, false},  // still a bus address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.main << "/" << c.middle << "/" << c.sub << " cmd " << int(c.cmd));
    // All cases send as the logic with EIS_5, so any echo is the logic's own telegram coming back.
    SendNetvar(Tgm(c.cmd, c.main, c.middle, c.sub, EIS_5), FROM_LOGIC);
    std::vector<Event> to_logic;
    for (const Event& e : Netvars())
      if (e.daemon == DAEMON_LOGIC) to_logic.push_back(e);
    // Only the copy handed to the logic is checked; the other daemons get the telegram as routed
    // by the usual rules.
    ASSERT_EQ(to_logic.size(), c.echoed ? 1u : 0u);
    if (c.echoed) {
      EXPECT_EQ(to_logic[0].tgm.cmd, CMD_RESPONSE);
      EXPECT_EQ(to_logic[0].tgm.from, FROM_LOGIC);
    }
    // The clients see the telegram as it was sent.
    const auto sent = ClientNetvars();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, c.cmd);
  }
}

// A write to 0/0/0 is refused before routing: nothing reaches a daemon or client, and the unit at
// 1/2/3 keeps the value Unit gave it.
TEST_F(RoutingTest, RefusedTelegramsReachNobodyAndChangeNoUnit) {
  EibUnit u = Unit("u", 1, 2, 3, EIS_1);
  g_settings.m_eib_units.Replace({u});

  SendNetvar(Tgm(CMD_WRITE, 0, 0, 0, EIS_1), FROM_EIBD);
  EXPECT_EQ(log.Count("SendNetvar - unknown address 0/0/0"), 1);

  EXPECT_TRUE(Netvars().empty());
  EXPECT_TRUE(ClientNetvars().empty());
  EibUnit now;
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("u", now));
  EXPECT_EQ(now.Value[0], 0);
}

TEST_F(RoutingTest, InternalReadIsAnsweredOncePerUnitFromTheServer) {
  // Units a and b share 20/1/1 with different types; `other` at 20/1/2 must not answer. Stored as
  // {a, other, b}, the answers come in table order, a first.
  EibUnit a = Unit("a", 20, 1, 1, EIS_5);
  EibUnit b = Unit("b", 20, 1, 1, EIS_1);
  EibUnit other = Unit("other", 20, 1, 2, EIS_1);
  eis_encode(EIS_5, a.Value, 21.5);
  b.Value[0] = 1;
  g_settings.m_eib_units.Replace({a, other, b});

  // The read itself is routed at once. The drains below discard it, and the two answers wait in
  // the queue.
  SendNetvar(Tgm(CMD_READ, 20, 1, 1), FROM_QVN);
  Netvars();
  ClientNetvars();
  ASSERT_EQ(SendNetvar_Queue_Size(), 2u);

  // The answers are taken only from DAEMON_EIBD so that each answer is counted once, not once per
  // daemon.
  Main_Loop_Pass();  // routes the two answers
  std::vector<TelegramRecord> answers;
  for (const Event& e : Netvars())
    if (e.daemon == DAEMON_EIBD) answers.push_back(e.tgm);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].cmd, CMD_RESPONSE);
  EXPECT_EQ(answers[0].from, FROM_SVR);
  EXPECT_EQ(answers[0].eis_typ, EIS_5);
  EXPECT_DOUBLE_EQ(eis_decode(EIS_5, std::as_const(answers[0].data), 0), 21.5);
  EXPECT_EQ(answers[1].eis_typ, EIS_1);
  EXPECT_EQ(answers[1].data[0], 1);
}

// Main 1 is a bus address, so the server queues no answer and the unit's stored 1 stays.
TEST_F(RoutingTest, BusReadIsNotAnsweredAndChangesNoUnit) {
  EibUnit u = Unit("u", 1, 1, 1, EIS_1);
  u.Value[0] = 1;
  g_settings.m_eib_units.Replace({u});
  SendNetvar(Tgm(CMD_READ, 1, 1, 1), FROM_QVN);
  EXPECT_EQ(SendNetvar_Queue_Size(), 0u);
  EibUnit now;
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("u", now));
  EXPECT_EQ(now.Value[0], 1);
}

// The unit writes 1/1/1 and listens on 1/1/2. A write to 1/1/2 gives the clients a copy addressed
// to 1/1/1, from FROM_LISTEN with the unit's type, ahead of the routed telegram. The daemons never
// get that copy.
TEST_F(RoutingTest, ListenAddressChangeSendsACopyToTheClientsOnly) {
  EibUnit u = Unit("u", 1, 1, 1, EIS_5);
  u.Addr_Listen[0][0] = 1;
  u.Addr_Listen[0][1] = 1;
  u.Addr_Listen[0][2] = 2;
  g_settings.m_eib_units.Replace({u});

  TelegramRecord t = Tgm(CMD_WRITE, 1, 1, 2, 0);
  eis_encode(EIS_5, t.data, 5.0);
  SendNetvar(t, FROM_EIBD);
  auto sent = ClientNetvars();
  ASSERT_EQ(sent.size(), 2u);
  const TelegramRecord& copy = sent[0];
  EXPECT_EQ(copy.from, FROM_LISTEN);
  EXPECT_EQ(copy.eis_typ, EIS_5);
  EXPECT_EQ(copy.dst_addr[2], 1);
  EXPECT_EQ(sent[1].dst_addr[2], 2);  // the routed telegram itself
  // The listen match gives no type: the routed telegram keeps eis_typ 0.
  EXPECT_EQ(sent[1].eis_typ, 0);
  for (const Event& e : Netvars()) EXPECT_NE(e.tgm.from, FROM_LISTEN);

  // Other bytes that decode to the same value: stored, but no copy.
  t.data[5] = 7;
  SendNetvar(t, FROM_EIBD);
  EXPECT_EQ(ClientNetvars().size(), 1u);
  EibUnit now;
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("u", now));
  EXPECT_EQ(now.Value[5], 7);
}

TEST_F(RoutingTest, WriteAddressFillsInTheTypeAndStoresTheValue) {
  // Both entries at 1/2/3 are updated. The telegram's eis_typ 0 becomes EIS_5 from the units for
  // daemons and clients, and u1's Valid 0 and countdown 3 become 1 and 0.
  EibUnit u1 = Unit("u", 1, 2, 3, EIS_5);
  EibUnit u2 = Unit("u", 1, 2, 3, EIS_5);  // same name and address: both updated
  u1.Valid = 0;
  u1.Response_Countdown = 3;
  g_settings.m_eib_units.Replace({u1, u2});

  TelegramRecord t = Tgm(CMD_WRITE, 1, 2, 3, 0);
  eis_encode(EIS_5, t.data, 19.5);
  SendNetvar(t, FROM_EIBD);
  for (const Event& e : Netvars()) EXPECT_EQ(e.tgm.eis_typ, EIS_5);
  const auto sent = ClientNetvars();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].eis_typ, EIS_5);

  for (const EibUnit& now : g_settings.m_eib_units.Snapshot()) {
    EXPECT_DOUBLE_EQ(EibUnit_Get_Value(now), 19.5);
    EXPECT_EQ(now.Valid, 1);
    EXPECT_EQ(now.Response_Countdown, 0);
  }
}

TEST_F(RoutingTest, OnlyResponsesAndWritesStopTheResponseCountdown) {
  struct Case {
    uint8_t cmd;
    int countdown_after;
  };
  // Response and write clear a countdown of 4. CMD_CSYS_ACK leaves it at 4 but still stores the
  // value and sets Valid.
  const Case cases[] = {{CMD_RESPONSE, 0}, {CMD_WRITE, 0}, {CMD_CSYS_ACK, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.cmd));
    EibUnit u = Unit("u", 1, 2, 3, EIS_1);
    u.Response_Countdown = 4;
    u.Valid = 0;
    g_settings.m_eib_units.Replace({u});
    TelegramRecord t = Tgm(c.cmd, 1, 2, 3, EIS_1);
    t.data[0] = 1;
    SendNetvar(t, FROM_CSYSD);
    EibUnit now;
    ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("u", now));
    EXPECT_EQ(now.Response_Countdown, c.countdown_after);
    EXPECT_EQ(now.Valid, 1);
    EXPECT_EQ(now.Value[0], 1);
  }
}

// The preset `from` of 99 is replaced by the queue's origin FROM_CAND, and the CAN daemon is
// skipped for its own origin.
TEST_F(RoutingTest, QueuedTelegramsCarryTheirOriginInFrom) {
  TelegramRecord t = Tgm(CMD_WRITE, 1, 2, 3, EIS_1);
  t.from = 99;
  SendNetvar_Intern(t, FROM_CAND);
  Main_Loop_Pass();
  const auto got = Netvars();
  ASSERT_FALSE(got.empty());
  for (const Event& e : got) {
    EXPECT_EQ(e.tgm.from, FROM_CAND);
    EXPECT_NE(e.daemon, DAEMON_CAND);
  }
}

// Each daemon gets a telegram with its writer: a module's connection
// through the queue, a client's connection at once, a module itself.
TEST_F(RoutingTest, EveryDaemonGetsTheWriterOfTheTelegram) {
  // The web app's connection 7 travels through the queue. The logic writes with connection 0. A
  // client's connection 12 arrives as FROM_QVN with 12.
  struct Case {
    const char* what;
    std::function<void()> write;
    TelegramWriter writer;
  } cases[] = {
      {"a web app connection", [] { SendNetvar_Intern(Tgm(CMD_WRITE, 1, 2, 3), FROM_WEBAPP, 7); }, {FROM_WEBAPP, 7}},
      {"the logic", [] { SendNetvar_Intern(Tgm(CMD_WRITE, 1, 2, 3), FROM_LOGIC); }, {FROM_LOGIC, 0}},
      {"a client", [] { SendNetvar_Client(Tgm(CMD_WRITE, 1, 2, 3), 12); }, {FROM_QVN, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    // Delivers what the queue holds; the client case was already delivered at once.
    Main_Loop_Pass();
    const auto got = Netvars();
    ASSERT_FALSE(got.empty());
    for (const Event& e : got) EXPECT_EQ(e.writer, c.writer) << e.daemon;
    // Drops this case's client copies so they do not pile up in the sink across cases.
    clients.Take();
  }
}

}  // namespace
