// The broadcast daemon: which telegrams its filters let out and in, and the
// whole daemon on the loopback broadcast address 127.255.255.255, where a
// plain UDP socket on the same port plays the other servers.
#include "services/broadcastd/broadcastd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/netvar_datagram.h"
#include "settings/settings.h"
#include "tests/support/kept_receiver.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

TelegramRecord Tgm(uint8_t main, uint8_t middle, uint8_t sub, uint8_t cmd = CMD_WRITE, uint8_t value = 1) {
  TelegramRecord t{};
  Netvar_Init(t, cmd);
  Netvar_Set_Address3(t, main, middle, sub);
  t.eis_typ = 1;
  t.len = 1;
  t.data[0] = value;
  return t;
}

BroadcastConfig Config(int send, int receive, int block) {
  BroadcastConfig c{};
  c.PortBroadcast = 16001;
  c.BroadcastSend = send;
  c.BroadcastReceive = receive;
  c.Broadcast_Block_255_255_255 = block;
  return c;
}

TEST(BroadcastFilters, Send) {
  struct Case {
    const char* name;
    BroadcastConfig config;
    TelegramRecord tgm;
    bool sent;
  } cases[] = {
      {"write", Config(1, 0, 0), Tgm(1, 2, 3), true},
      {"read", Config(1, 0, 0), Tgm(1, 2, 3, CMD_READ), true},
      {"response", Config(1, 0, 0), Tgm(1, 2, 3, CMD_RESPONSE), true},
      {"sending off", Config(0, 1, 0), Tgm(1, 2, 3), false},
      {"CODESYS ack", Config(1, 0, 0), Tgm(1, 2, 3, CMD_CSYS_ACK), false},
      {"0/0/0", Config(1, 0, 0), Tgm(0, 0, 0), false},
      {"0/5/0", Config(1, 0, 0), Tgm(0, 5, 0), true},
      {"restart announcement", Config(1, 0, 0), Tgm(255, 255, 255), true},
      {"restart announcement blocked", Config(1, 0, 1), Tgm(255, 255, 255), false},
      {"255/254/255 with block", Config(1, 0, 1), Tgm(255, 254, 255), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Broadcast_Send_Filter(c.config, c.tgm), c.sent) << c.name;
}

TEST(BroadcastFilters, Receive) {
  struct Case {
    const char* name;
    BroadcastConfig config;
    TelegramRecord tgm;
    bool taken;
  } cases[] = {
      {"write", Config(0, 1, 0), Tgm(1, 2, 3), true},
      {"response", Config(0, 1, 0), Tgm(1, 2, 3, CMD_RESPONSE), true},
      {"receiving off", Config(1, 0, 0), Tgm(1, 2, 3), false},
      {"CODESYS ack", Config(0, 1, 0), Tgm(1, 2, 3, CMD_CSYS_ACK), false},
      {"unknown command", Config(0, 1, 0), Tgm(1, 2, 3, 7), false},
      {"0/0/0", Config(0, 1, 0), Tgm(0, 0, 0), false},
      {"0/5/0", Config(0, 1, 0), Tgm(0, 5, 0), true},
      {"255/255/255 is taken even with the send block", Config(0, 1, 1), Tgm(255, 255, 255), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Broadcast_Receive_Filter(c.config, c.tgm), c.taken) << c.name;
}

// Another server on the loopback segment: bound to the link's port beside
// the daemon, it gets every broadcast and sends its own.
class OtherServer {
 public:
  uint16_t port() const { return m_sock.Port(); }

  void Broadcast(const TelegramRecord& t, uint32_t sender_id) {
    uint8_t d[kNetvarDatagramSize];
    NETVAR_build_datagram(t, sender_id, 1, d);
    ASSERT_TRUE(m_sock.SendTo(port(), d, sizeof d, 0x7FFFFFFF));  // 127.255.255.255
  }
  // The next datagram of another sender than `skip`, empty after a time-out.
  std::vector<uint8_t> Receive(uint32_t skip, std::chrono::milliseconds wait = 10s) {
    for (;;) {
      const std::vector<uint8_t> buf = m_sock.Receive(wait);
      if (buf.empty()) return {};
      NetvarDatagram d;
      if (NETVAR_parse_datagram(buf.data(), buf.size(), d) == NetvarParseResult::kOk && d.sender_id == skip) continue;
      return buf;
    }
  }

 private:
  UdpPeer m_sock{true};  // the link's port, shared with the daemon
};

// The link on the loopback broadcast address and `port`.
void Configure_Broadcast(RecordingHost& host, uint16_t port, int send, int receive) {
  host.settings.m_network_config.Edit([&](NetworkConfig& n) {
    std::snprintf(n.BroadcastIpAdress, sizeof n.BroadcastIpAdress, "127.255.255.255");
    n.PortBroadcast = port;
    n.BroadcastSend = send;
    n.BroadcastReceive = receive;
    n.Broadcast_Block_255_255_255 = 1;
  });
}

// The sender id of the other server.
constexpr uint32_t kOther = 0x5A5A0001;

class BroadcastDaemonTest : public ::testing::Test {
 protected:
  void Configure(int send, int receive) { Configure_Broadcast(m_host, m_other.port(), send, receive); }
  void TearDown() override { m_daemon.close(); }

  OtherServer m_other;
  RecordingHost m_host;
  CQuorvan_BROADCASTD m_daemon{m_host};
};

TEST_F(BroadcastDaemonTest, SendsFilteredTelegramsAndRoutesThoseOfOtherServers) {
  Configure(1, 1);
  ASSERT_EQ(m_daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_netvar.is_open() == 1; }));
  const uint32_t own = NETVAR::own_sender_id();

  // Out: the blocked announcement and 0/0/0 stay home, the write goes.
  m_daemon.OnNetvar(Tgm(255, 255, 255));
  m_daemon.OnNetvar(Tgm(0, 0, 0));
  m_daemon.OnNetvar(Tgm(1, 2, 3, CMD_WRITE, 42));
  const std::vector<uint8_t> out = m_other.Receive(kOther);
  ASSERT_EQ(out.size(), kNetvarDatagramSize);
  EXPECT_EQ(out[20 + 4], 1);   // dst main
  EXPECT_EQ(out[20 + 10], 42);  // data[0]

  // In: a write of another server is queued for routing; our own datagram
  // came back by the broadcast as well and was dropped.
  m_other.Broadcast(Tgm(4, 5, 6), kOther);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
  m_other.Broadcast(Tgm(0, 0, 0), kOther);
  m_other.Broadcast(Tgm(4, 5, 7, CMD_CSYS_ACK), kOther);
  m_other.Broadcast(Tgm(7, 7, 7), own);
  m_other.Broadcast(Tgm(4, 5, 8), kOther);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() >= 2; }));
  EXPECT_EQ(m_host.RoutedCount(), 2u);

  // A re-initialisation's pause drops nothing: the telegram goes to
  // routing, where it waits.
  m_host.pause = true;
  m_other.Broadcast(Tgm(4, 5, 9), kOther);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() >= 3; }));
  m_host.pause = false;

  // Once the server has begun to stop it takes no more: the first refusal
  // is said at once, the others with their count at the close. The trace
  // of the datagram after them shows that the reader is past them.
  LogCapture log;
  m_host.doors_shut = true;
  m_host.settings.m_daemon_config.LogBroadcast = 1;
  for (int sub = 10; sub < 13; ++sub) m_other.Broadcast(Tgm(4, 5, sub), kOther);
  m_other.Broadcast(Tgm(0, 0, 0), kOther);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("->0/0/0"); }));
  m_host.settings.m_daemon_config.LogBroadcast = 0;
  EXPECT_EQ(m_host.RoutedCount(), 3u);
  EXPECT_EQ(log.Count("BROADCASTD::telegram from 127.0.0.1 to 4/5/10 refused: the server is stopping"), 1);
  EXPECT_EQ(log.Count("refused: the server is stopping"), 1);
  m_daemon.close();
  EXPECT_EQ(log.Count("BROADCASTD::2 more writes refused while the server stopped"), 1);
}

TEST_F(BroadcastDaemonTest, ReceiveOnlyOpensTheLinkAndTakesTelegramsIn) {
  Configure(0, 1);
  ASSERT_EQ(m_daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_netvar.is_open() == 1; }));
  m_daemon.OnNetvar(Tgm(1, 2, 3));
  m_other.Broadcast(Tgm(4, 5, 6), kOther);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
}

TEST_F(BroadcastDaemonTest, BothKeysOffLeaveTheDaemonClosed) {
  Configure(1, 1);
  ASSERT_EQ(m_daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_netvar.is_open() == 1; }));
  Configure(0, 0);
  EXPECT_EQ(m_daemon.start(), 0);
  EXPECT_EQ(m_daemon.m_netvar.is_open(), 0);
  EXPECT_EQ(m_daemon.m_thread_running.load(), 0);
}

TEST(BroadcastReopen, APauseThatDoublesUpToAMinuteAfterFailuresInARow) {
  const int64_t pauses[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (int failed = 1; failed <= 10; ++failed)
    EXPECT_EQ(Broadcast_Reopen_Pause_Ms(failed), pauses[failed - 1]) << failed;
  EXPECT_EQ(Broadcast_Reopen_Pause_Ms(1000), kBroadcastMaxReopenPauseMs);
}

// The daemon that only sends, with another server on its port: write i
// goes to 1/2/i. The link is away while its sends fail, here for want of a
// port to send to, which a restart takes as a re-initialisation would.
class BroadcastRig : public LineRig {
 public:
  BroadcastRig() { Configure_Broadcast(host, m_other.port(), 1, 0); }
  void Start() override {
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_daemon.m_netvar.is_open() == 1; }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return Tgm(1, 2, static_cast<uint8_t>(i)); }
  std::vector<int> Taken() override {
    for (;;) {
      const std::vector<uint8_t> d = m_other.Receive(kOther, 0ms);
      if (d.empty()) return m_taken;
      NetvarDatagram parsed;
      if (NETVAR_parse_datagram(d.data(), d.size(), parsed) == NetvarParseResult::kOk &&
          parsed.sender_id == NETVAR::own_sender_id())
        m_taken.push_back(d[20 + 6]);
    }
  }
  void Device_Away() override {
    Configure_Broadcast(host, 0, 1, 0);
    ASSERT_EQ(m_daemon.start(), 1);
  }
  void Device_Back() override {
    Configure_Broadcast(host, m_other.port(), 1, 0);
    ASSERT_EQ(m_daemon.start(), 1);
  }

 private:
  OtherServer m_other;
  std::vector<int> m_taken;
  CQuorvan_BROADCASTD m_daemon{host};
};

// What it broadcasts goes through the send stage: held while the link's
// sends fail, kept across a re-initialisation and sent at the stop.
INSTANTIATE_TEST_SUITE_P(Broadcastd, LineStage,
                         ::testing::Values(LineRowFor<BroadcastRig>("BROADCASTD", "the other servers",
                                                                    "the broadcast link", WhileAway::kWaits)),
                         LineRowName);

// The daemon that only receives, with the other servers on each port it
// is given: datagram i is a write to 4/5/i.
class BroadcastReceiverRig : public ReceiverRig {
 public:
  // The daemon has no close of its own at its end: its worker must be gone
  // before its members go.
  ~BroadcastReceiverRig() override {
    host.stopping = true;
    m_daemon.close();
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  uint16_t Free_Port() override {
    m_others.push_back(std::make_unique<OtherServer>());
    return m_others.back()->port();
  }
  void Listen(uint16_t port) override {
    Configure_Broadcast(host, port, 0, 1);
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_daemon.m_netvar.is_open() == 1; }));
  }
  int Switch_Off() override {
    Configure_Broadcast(host, 0, 0, 0);
    return m_daemon.start();
  }
  void Send(uint16_t port, int i) override {
    OtherServer& other = Other(port);
    other.Broadcast(Tgm(4, 5, static_cast<uint8_t>(i)), kOther);
    // A broadcast reaches every socket on the port at once: the daemon's
    // has it when the other server's has.
    ASSERT_FALSE(other.Receive(0).empty());
  }
  std::vector<int> Routed() override {
    std::vector<int> out;
    for (const auto& r : host.RoutedTelegrams()) out.push_back(r.t.dst_addr[2]);
    return out;
  }
  bool Delivery_Seen() const override { return true; }
  bool Busy() const override { return true; }

 private:
  OtherServer& Other(uint16_t port) {
    for (auto& o : m_others)
      if (o->port() == port) return *o;
    ADD_FAILURE() << "no other server on " << port;
    return *m_others.front();
  }

  std::vector<std::unique_ptr<OtherServer>> m_others;
  CQuorvan_BROADCASTD m_daemon{host};
};

INSTANTIATE_TEST_SUITE_P(Broadcastd, KeptReceiver, ::testing::Values(ReceiverRowFor<BroadcastReceiverRig>("NETVAR")),
                         ReceiverRowName);

// A send that fails (here every one: no port to send to) is held for the
// transport, not dropped, and the stop counts what is still held.
TEST_F(BroadcastDaemonTest, WhatCouldNotBeSentWaitsAndTheStopCountsIt) {
  LogCapture log;
  Configure(1, 0);
  m_host.settings.m_network_config.Edit([](NetworkConfig& n) { n.PortBroadcast = 0; });
  ASSERT_EQ(m_daemon.start(), 1);
  for (uint8_t i = 0; i < 3; ++i) m_daemon.OnNetvar(Tgm(1, 2, i));
  // Tried again once the transport was open again, and held again.
  ASSERT_TRUE(WaitFor([&] {
    return log.Count("NETVAR::PutData sendto - Error") >= 2 && m_daemon.Send_Stage_Size() == 3 &&
           !m_daemon.Send_Stage()->Ready();
  }));
  // Its reader goes on taking the other servers' telegrams while the sends
  // pause.
  EXPECT_EQ(m_daemon.m_netvar.is_open(), 1);
  EXPECT_EQ(m_daemon.Send_Stage()->Done(), 0u);
  m_host.stop_send_deadline = m_host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
  m_host.stopping = true;
  EXPECT_EQ(m_daemon.close(), 0);
  EXPECT_EQ(log.Count("BROADCASTD::close - 3 telegrams queued for the other servers could not be sent (0 sent)"), 1);
  m_host.stopping = false;
}

}  // namespace
