// The inter-server link: what a peer's telegram becomes here (a table of
// malformed and filtered cases), and the daemon's log-in state machine,
// subscriptions and supervision, driven through the client hooks as a
// link's reader would call them; and with peers on loopback, what local
// telegrams for a peer do while its link, or every link, is down.
#include "services/inter_svr/inter_svr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "services/inter_svr/inter_svr_link.h"
#include "settings/settings.h"
#include "tests/services/inter_svr/fake_peer.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

std::vector<uint8_t> Wire(uint8_t main, uint8_t middle, uint8_t sub, uint8_t from = FROM_QVN, uint8_t cmd = CMD_WRITE) {
  TelegramRecord t{};
  Netvar_Init(t, cmd);
  Netvar_Set_Address3(t, main, middle, sub);
  t.eis_typ = 1;
  t.len = 1;
  t.data[0] = 1;
  t.from = from;
  uint8_t w[kTelegramSize];
  telegram_to_wire(t, w);
  return std::vector<uint8_t>(w, w + sizeof w);
}

TEST(InterSvrReceive, Table) {
  const std::vector<uint8_t> ok = Wire(1, 2, 3);
  std::vector<uint8_t> longer = ok;
  longer.push_back(0);
  std::vector<uint8_t> two = ok;
  two.insert(two.end(), ok.begin(), ok.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t offset;
    int32_t filter;
    InterSvrRx result;
    uint8_t local_main;
    bool subscribe;
  } cases[] = {
      {"offset 10", ok, 10, 0, InterSvrRx::kOk, 11, false},
      {"offset 250 wraps", Wire(10, 0, 1), 250, 0, InterSvrRx::kOk, 4, false},
      {"negative offset", Wire(1, 0, 1), -3, 0, InterSvrRx::kOk, 254, false},
      {"huge offset", Wire(1, 0, 1), 256 * 1000 + 2, 0, InterSvrRx::kOk, 3, false},
      {"value dump subscribes", Wire(1, 2, 3, FROM_UPDATE_INTERN, CMD_RESPONSE), 0, 0, InterSvrRx::kOk, 1, true},
      {"filter passes its group", Wire(5, 0, 1), 0, 5, InterSvrRx::kOk, 5, false},
      {"filter holds others", Wire(6, 0, 1, FROM_UPDATE_INTERN), 0, 5, InterSvrRx::kFiltered, 0, false},
      {"negative filter passes none", ok, 0, -1, InterSvrRx::kFiltered, 0, false},
      {"listen echo", Wire(1, 2, 3, FROM_LISTEN), 0, 0, InterSvrRx::kFromListen, 0, false},
      {"empty", {}, 0, 0, InterSvrRx::kWrongSize, 0, false},
      {"too short", std::vector<uint8_t>(ok.begin(), ok.end() - 1), 0, 0, InterSvrRx::kWrongSize, 0, false},
      {"too long", longer, 0, 0, InterSvrRx::kWrongSize, 0, false},
      {"two telegrams", two, 0, 0, InterSvrRx::kWrongSize, 0, false},
  };
  for (const Case& c : cases) {
    InterSvrReceived rx{};
    ASSERT_EQ(inter_svr_receive(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), c.offset, c.filter, rx),
              c.result)
        << c.name;
    if (c.result != InterSvrRx::kOk) continue;
    EXPECT_EQ(rx.telegram.dst_addr[0], c.local_main) << c.name;
    EXPECT_EQ(rx.telegram.from, FROM_INTER_SVR) << c.name;
    EXPECT_EQ(rx.received.dst_addr[0], c.bytes[4]) << c.name;  // the peer's own address
    EXPECT_EQ(rx.subscribe, c.subscribe) << c.name;
  }
  EXPECT_EQ(inter_svr_peer_main(11, 10), 1);
  EXPECT_EQ(inter_svr_peer_main(4, 250), 10);
}

using S = CQuorvan_Inter_Svr;

class InterSvr : public ::testing::Test {
 protected:
  void TearDown() override { daemon.close(); }

  // One link, with the peer's password unless told otherwise. Without an
  // address its client is never opened, so the hooks called here are the
  // only events it sees.
  void Start(const std::string& link_keys, const std::string& password = "Peer-0815") {
    const std::string passwd = password.empty() ? "" : "m_str_passwd=" + password + "\n";
    dir.write_config("quorvan_inter_svr.ini", "[Global]\nm_use_it=1\n[svr_0]\nm_use_it=1\n" + passwd + link_keys);
    dir.write_config("quorvan_network.ini", "[Network]\nPW_Server=Geheim-4711\n");
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Network();
    host.settings.Read_Inter_Svr();
    ASSERT_EQ(daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return daemon.Link_Client(0) != nullptr; }));
    client = daemon.Link_Client(0);
  }
  void Message(int32_t typ, const std::vector<uint8_t>& payload = {}) {
    daemon.INTER_SVR_on_message(client, typ, static_cast<int32_t>(payload.size()),
                                payload.empty() ? nullptr : payload.data());
  }
  S::LinkState State() const { return daemon.Link_States().at(0); }
  // Connect, password, version, configuration name: the link asks for the values.
  void LogIn() {
    daemon.INTER_SVR_on_connect(client);
    Message(netmsg::CheckPassword_Ok);
    Message(netmsg::ReqVersion_Ok, std::vector<uint8_t>(128));
    Message(netmsg::ReqConfigName_Ok);
  }

  SettingsDir dir;
  LogCapture log;
  RecordingHost host;
  CQuorvan_Inter_Svr daemon{host};
  NETWORK_CLIENT* client = nullptr;
};

TEST_F(InterSvr, LogInStepsAndMessagesInTheWrongState) {
  Start("m_offs_addr_hg=10\nm_filter_addr_hg_pass=0\n");
  daemon.INTER_SVR_on_connect(client);
  EXPECT_EQ(State().state, S::kStatePasswordSent);
  Message(netmsg::CheckPassword_Ok);
  EXPECT_EQ(State().state, S::kStateVersionAsked);
  Message(netmsg::ReqConfigName_Ok);  // too early: logged, nothing else
  EXPECT_EQ(State().state, S::kStateVersionAsked);
  Message(netmsg::ReqVersion_Ok, std::vector<uint8_t>(100));  // not a version record
  EXPECT_EQ(State().state, S::kStateVersionAsked);
  Message(netmsg::ReqVersion_Ok, std::vector<uint8_t>(128));
  Message(netmsg::ReqConfigName_Ok);
  EXPECT_EQ(State().state, S::kStateValuesAsked);

  // The value dump, twice for one address: one subscription; another main
  // group is mirrored too (filter 0).
  Message(netmsg::NetVar, Wire(1, 2, 3, FROM_UPDATE_INTERN, CMD_RESPONSE));
  Message(netmsg::NetVar, Wire(1, 2, 3, FROM_UPDATE_INTERN, CMD_RESPONSE));
  Message(netmsg::NetVar, Wire(7, 0, 1, FROM_UPDATE_INTERN, CMD_RESPONSE));
  Message(netmsg::NetVar, Wire(1, 2, 4, FROM_LISTEN, CMD_RESPONSE));  // never taken
  Message(netmsg::ReqEibUpdate_Ok);
  EXPECT_EQ(State().state, S::kStateRunning);
  EXPECT_EQ(State().subscriptions, 2u);
  EXPECT_EQ(State().rx_count, 11);  // every message counts, the connect event too

  const std::vector<RecordingHost::Routed> routed = host.RoutedTelegrams();
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[0].origin, FROM_INTER_SVR);
  EXPECT_EQ(routed[0].t.dst_addr[0], 11);  // 1/2/3 here is 11/2/3
  EXPECT_EQ(routed[0].t.cmd, CMD_RESPONSE);
  EXPECT_EQ(routed[2].t.dst_addr[0], 17);
  EXPECT_TRUE(log.Contains("INTER_SVR::ReqConfigName_Ok"));
  EXPECT_FALSE(log.Contains("Geheim-4711"));
  EXPECT_FALSE(log.Contains("Peer-0815"));
}

// Whoever answers on the peer's address is taken for the peer only once it
// has accepted the link's password: nothing it sends before is routed, in
// any state before the value request.
TEST_F(InterSvr, NothingIsRoutedBeforeTheLogIn) {
  Start("m_filter_addr_hg_pass=0\n");
  const auto sent = [&] { Message(netmsg::NetVar, Wire(1, 2, 3, FROM_UPDATE_INTERN, CMD_RESPONSE)); };
  sent();  // not even connected
  daemon.INTER_SVR_on_connect(client);
  sent();  // password sent, no answer yet
  Message(netmsg::CheckPassword_Error);
  sent();  // refused
  daemon.INTER_SVR_on_disconnect(client);
  daemon.INTER_SVR_on_connect(client);
  Message(netmsg::CheckPassword_Ok);
  sent();  // version asked
  Message(netmsg::ReqVersion_Ok, std::vector<uint8_t>(128));
  sent();  // configuration name asked
  EXPECT_EQ(host.RoutedCount(), 0u);
  EXPECT_EQ(State().subscriptions, 0u);
  EXPECT_EQ(log.Count("INTER_SVR::NetVar from :19001 before log-in dropped"), 1);  // one line a minute

  Message(netmsg::ReqConfigName_Ok);
  sent();  // the value dump
  Message(netmsg::ReqEibUpdate_Ok);
  sent();
  EXPECT_EQ(host.RoutedCount(), 2u);
  EXPECT_EQ(State().subscriptions, 1u);
}

// A link says once when it is up and once when it is lost.
TEST_F(InterSvr, UpAndLostAreSaidOnce) {
  Start("m_filter_addr_hg_pass=0\nm_offs_addr_hg=10\n");
  LogIn();
  Message(netmsg::NetVar, Wire(1, 2, 3, FROM_UPDATE_INTERN, CMD_RESPONSE));
  Message(netmsg::ReqEibUpdate_Ok);
  Message(netmsg::ReqEibUpdate_Ok);
  EXPECT_EQ(log.Count("INTER_SVR::link to :19001 up"), 1);

  daemon.INTER_SVR_on_disconnect(client);
  daemon.INTER_SVR_on_disconnect(client);  // the reconnect attempts
  EXPECT_EQ(log.Count("INTER_SVR::link to :19001 lost"), 1);
  LogIn();
  Message(netmsg::ReqEibUpdate_Ok);
  EXPECT_EQ(log.Count("INTER_SVR::link to :19001 up"), 2);
}

// Links to peers on loopback, which answer the log-in at once and report
// 1/0/0 to 1/0/49: link i adds i to its peer's main groups.
void Configure_Links(CQuorvan_Inter_Svr& daemon, RecordingHost& host, const SettingsDir& dir,
                     const std::vector<const FakePeer*>& peers) {
  std::string file = "[Global]\nm_use_it=1\n";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    file += "[svr_" + std::to_string(i) +
            "]\nm_use_it=1\nm_str_addr=127.0.0.1\nm_port=" + std::to_string(peers[i]->port()) +
            "\nm_filter_addr_hg_pass=0\nm_offs_addr_hg=" + std::to_string(i) + "\nm_str_passwd=peer\n";
  }
  dir.write_config("quorvan_inter_svr.ini", file);
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Inter_Svr();
  NETWORK_CLIENT::Times times;
  times.retry_ms = 50;
  daemon.Set_Client_Times(times);
}
// Link i has logged in and has its peer's 50 subscriptions; or is down.
bool Link_Running(const CQuorvan_Inter_Svr& daemon, std::size_t i) {
  const auto s = daemon.Link_States();
  return i < s.size() && s[i].state == CQuorvan_Inter_Svr::kStateRunning && s[i].subscriptions == 50;
}
bool Link_Down(const CQuorvan_Inter_Svr& daemon, std::size_t i) {
  const auto s = daemon.Link_States();
  return i < s.size() && s[i].state == CQuorvan_Inter_Svr::kStateIdle;
}
// A local write to main/0/sub.
TelegramRecord Local(uint8_t main, int sub) {
  TelegramRecord t{};
  Netvar_Init(t, CMD_WRITE);
  Netvar_Set_Address3(t, main, 0, static_cast<uint8_t>(sub));
  t.from = FROM_QVN;
  return t;
}

class InterSvrPeers : public ::testing::Test {
 protected:
  void TearDown() override { daemon.close(); }

  void Configure(const std::vector<const FakePeer*>& peers) { Configure_Links(daemon, host, dir, peers); }
  bool Running(std::size_t i) const { return Link_Running(daemon, i); }
  bool Down(std::size_t i) const { return Link_Down(daemon, i); }

  SettingsDir dir;
  LogCapture log;
  RecordingHost host;
  CQuorvan_Inter_Svr daemon{host};
};

// While another link is up, what a peer whose link is down would have got
// is counted for that link and said, with the count, when it is up again.
TEST_F(InterSvrPeers, ATelegramForAPeerThatIsAwayIsCountedWhileAnotherLinkIsUp) {
  FakePeer a, b;
  Configure({&a, &b});
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return Running(0) && Running(1); }));
  const std::string b_name = "127.0.0.1:" + std::to_string(b.port());
  b.away = true;
  ASSERT_TRUE(WaitFor([&] { return Down(1); }));
  EXPECT_EQ(log.Count("INTER_SVR::link to " + b_name + " lost"), 1);
  // Link 1's offset is 1: its peer's 1/0/n is 2/0/n here.
  for (int i = 0; i < 3; ++i) daemon.OnNetvar(Local(2, i));
  daemon.OnNetvar(Local(1, 7));  // a's
  ASSERT_TRUE(WaitFor([&] { return a.Received() == std::vector<int>{7}; }));
  ASSERT_TRUE(WaitFor([&] { return daemon.Send_Stage()->Done() == 4; }));
  b.away = false;
  ASSERT_TRUE(WaitFor([&] { return Running(1); }));
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains("INTER_SVR::link to " + b_name + ": 3 telegrams dropped while it was down"); }));
  EXPECT_TRUE(b.Received().empty());

  // A link that closes at the program's stop with a count says it, and the
  // stop fails.
  b.away = true;
  ASSERT_TRUE(WaitFor([&] { return Down(1); }));
  daemon.OnNetvar(Local(2, 9));
  ASSERT_TRUE(WaitFor([&] { return daemon.Send_Stage()->Done() == 5; }));
  host.stop_send_deadline = host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
  host.stopping = true;
  EXPECT_EQ(daemon.close(), 0);
  EXPECT_EQ(log.Count("INTER_SVR::link to " + b_name + ": 1 telegrams dropped while it was down"), 1);
  host.stopping = false;
}

// A link goes out only once the peer's values have come: before that it
// knows none of the peer's addresses, and what waited would go nowhere.
TEST_F(InterSvrPeers, WhatWaitsGoesOnceThePeerHasSentItsValues) {
  FakePeer a;
  Configure({&a});
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return Running(0); }));
  // A re-initialisation with writes for the peer; the new link logs in, and
  // the peer holds its values back.
  ASSERT_EQ(daemon.close(), 1);
  a.Hold_Values();
  for (int i = 0; i < 3; ++i) daemon.OnNetvar(Local(1, i));
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] {
    const auto s = daemon.Link_States();
    return !s.empty() && s[0].state == CQuorvan_Inter_Svr::kStateValuesAsked;
  }));
  daemon.Wake_Worker();
  EXPECT_FALSE(WaitFor([&] { return daemon.Send_Stage()->Done() > 0; }, std::chrono::milliseconds(500)));
  a.Release_Values();
  EXPECT_TRUE(WaitFor([&] {
    return a.Received() == std::vector<int>{0, 1, 2};
  })) << ::testing::PrintToString(a.Received());
  // Said once the last of them is sent: the peer may have it a moment before.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("INTER_SVR::3 telegrams that waited for the peer links sent"); }));
}

// The daemon with one link: write i goes to its peer's 1/0/i. The peer
// goes away by dropping the link and refusing it.
class InterSvrRig : public LineRig {
 public:
  InterSvrRig() { Configure_Links(m_daemon, host, m_dir, {&m_peer}); }
  void Start() override {
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return Link_Running(m_daemon, 0); }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return Local(1, i); }
  std::vector<int> Taken() override { return m_peer.Received(); }
  void Device_Away() override {
    m_peer.away = true;
    ASSERT_TRUE(WaitFor([&] { return Link_Down(m_daemon, 0); }));
  }
  void Device_Back() override { m_peer.away = false; }

 private:
  FakePeer m_peer;
  SettingsDir m_dir;
  CQuorvan_Inter_Svr m_daemon{host};
};

// With every link down the telegrams wait, kept across a re-initialisation
// and sent at the stop.
INSTANTIATE_TEST_SUITE_P(InterSvr, LineStage,
                         ::testing::Values(LineRowFor<InterSvrRig>("INTER_SVR", "the peer servers", "the peer links",
                                                                   WhileAway::kWaits)),
                         LineRowName);

// Without a password of its own a link logs in with the empty one (a peer
// left without PW_Server takes it): this server's password is never sent
// in its place. A refusal says once which key to set, or that the peer
// may only be holding back log-ins after too many failed attempts: its
// answer is the same for both.
TEST_F(InterSvr, ALinkWithoutItsPasswordSendsTheEmptyOne) {
  Start("m_port=19005\n", "");
  daemon.INTER_SVR_on_connect(client);
  EXPECT_EQ(State().state, S::kStatePasswordSent);
  const std::string hint =
      "INTER_SVR:::19005 refused the log-in: either it holds back log-ins after too many failed attempts and "
      "did not check this one (then wait: the link tries again every minute), or m_str_passwd in [svr_0] of "
      "quorvan_inter_svr.ini is not its PW_Server (then set it); its answer does not tell which\n";
  for (int i = 0; i < 2; ++i) {
    Message(netmsg::CheckPassword_Error);
    daemon.INTER_SVR_on_connect(client);
  }
  EXPECT_EQ(log.Count("INTER_SVR::CheckPassword_Error"), 2);
  EXPECT_EQ(log.Count(hint), 1);
  EXPECT_FALSE(log.Contains("Geheim-4711"));
}

TEST_F(InterSvr, ADisconnectStartsTheLogInAfresh) {
  Start("m_filter_addr_hg_pass=0\n");
  LogIn();
  Message(netmsg::NetVar, Wire(1, 2, 3, FROM_UPDATE_INTERN, CMD_RESPONSE));
  Message(netmsg::ReqEibUpdate_Ok);
  ASSERT_EQ(State().state, S::kStateRunning);
  daemon.INTER_SVR_on_disconnect(client);
  EXPECT_EQ(State().state, S::kStateIdle);
  EXPECT_EQ(State().subscriptions, 1u);
  // The reconnected link logs in again.
  daemon.INTER_SVR_on_connect(client);
  EXPECT_EQ(State().state, S::kStatePasswordSent);
}

TEST_F(InterSvr, ARefusedPasswordDropsTheLinkTwoSecondsLater) {
  Start("");
  daemon.INTER_SVR_on_connect(client);
  Message(netmsg::CheckPassword_Error);
  EXPECT_EQ(State().state, S::kStateIdle);
  EXPECT_EQ(State().drop_countdown, 2);
  daemon.Thread_OnTimer_1s();
  EXPECT_EQ(State().drop_countdown, 1);
  daemon.Thread_OnTimer_1s();
  EXPECT_EQ(State().drop_countdown, 0);
  EXPECT_EQ(State().rx_count, 0);
  EXPECT_TRUE(log.Contains("NETWORK_CLIENT::close()"));
}

TEST_F(InterSvr, APeerThatNeverAnswersTimesOut) {
  Start("");
  daemon.INTER_SVR_on_connect(client);
  Message(netmsg::CheckPassword_Ok);
  for (int s = 1; s < S::kLoginTimeoutS; ++s) daemon.Thread_OnTimer_1s();
  EXPECT_EQ(State().state, S::kStateVersionAsked);
  daemon.Thread_OnTimer_1s();
  EXPECT_TRUE(log.Contains("INTER_SVR::login timeout - disconnecting"));
  EXPECT_EQ(State().state, S::kStateIdle);
  EXPECT_EQ(State().drop_countdown, 2);
}

TEST_F(InterSvr, SubscriptionsAreBounded) {
  Start("m_filter_addr_hg_pass=0\n");
  LogIn();
  for (std::size_t i = 0; i < S::kMaxSubscriptions + 10; ++i) {
    Message(netmsg::NetVar, Wire(static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                                 FROM_UPDATE_INTERN, CMD_RESPONSE));
  }
  EXPECT_EQ(State().subscriptions, S::kMaxSubscriptions);
  EXPECT_EQ(log.Count("INTER_SVR::subscriptions full"), 1);
  // Every value still reaches this server.
  EXPECT_EQ(host.RoutedCount(), S::kMaxSubscriptions + 10);
}

TEST_F(InterSvr, SwitchedOff) {
  dir.write_config("quorvan_inter_svr.ini", "[Global]\nm_use_it=0\n[svr_0]\nm_use_it=1\nm_str_addr=127.0.0.1\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Inter_Svr();
  EXPECT_EQ(daemon.start(), 0);
  EXPECT_EQ(daemon.Link_Client(0), nullptr);
}

}  // namespace
