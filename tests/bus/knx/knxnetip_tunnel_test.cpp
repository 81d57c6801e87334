// The KNXnet/IP tunnelling connection against a fake server on loopback:
// connecting, the heartbeat and its verdicts, back-off and reconnection,
// sending with acknowledgements (what ends the wait for one: the
// acknowledgement, its deadline, the connection's loss), what a loss tells
// the owner (how long the server was silent; the return after it), which
// received datagrams are taken, and the log lines of the link, of an
// outage and of a flood of foreign datagrams.
#include "bus/knx/knxnetip_tunnel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/bus/knx/fake_knxnetip_server.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = FakeKnxNetIpServer::Bytes;

constexpr uint16_t kConnectRequest = 0x0205;
constexpr uint16_t kStateRequest = 0x0207;
constexpr uint16_t kDisconnectRequest = 0x0209;
constexpr uint16_t kTunnelRequest = 0x0420;
constexpr uint16_t kTunnelAck = 0x0421;

class FakeOwner : public CKnxNetIpOwner {
 public:
  void SetLinkState(int up) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    link.push_back(up);
    events.push_back(up ? "up" : "down");
  }
  void Link_Lost(KnxNetIpTunnel&, int64_t unheard_ms) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    events.push_back("lost " + std::to_string(unheard_ms));
  }
  void Link_Back(KnxNetIpTunnel&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    events.push_back("back");
  }
  int64_t Monotonic_Ms() const override { return now_ms.load(); }
  void OnKnxNetIpTelegram(const TelegramRecord& t, KnxNetIpTunnel&) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      telegrams.push_back(t);
    }
    handing_over.Pass();
  }
  bool IgnoreStateErrors() const override { return ignore_state_errors; }
  bool SendWithoutAck() const override { return false; }

  std::vector<int> Link() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return link;
  }
  std::vector<TelegramRecord> Telegrams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return telegrams;
  }
  // What the tunnel told, in order, since the last call.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  std::atomic<bool> ignore_state_errors{true};
  // Held: the reader stays in the hand-over of the telegram it has (it is
  // recorded), and what comes meanwhile waits in its socket.
  Gate handing_over;
  std::atomic<int64_t> now_ms{1000000};  // the owner's clock, moved by the test

 private:
  std::mutex m_mutex;
  std::vector<int> link;
  std::vector<std::string> events;
  std::vector<TelegramRecord> telegrams;
};

// A tunnelling request of the server: L_Data with message code `code`,
// write of the 6-bit value 1 from 1.1.20 to 1/2/3.
Bytes TunnelRequest(uint8_t channel, uint8_t sequence, uint8_t code = 0x29) {
  return FakeKnxNetIpServer::Datagram(
      kTunnelRequest, {0x04, channel, sequence, 0x00, code, 0x00, 0xBC, 0xE0, 0x11, 0x14, 0x0A, 0x03, 0x01, 0x00, 0x81});
}

// A write of 0x7F from 1.1.250 to 1/2/3.
TelegramRecord TunnelWriteTelegram() {
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  const uint8_t src[3] = {1, 1, 250};
  const uint8_t dst[3] = {1, 2, 3};
  Netvar_Set_Source(t, src);
  Netvar_Set_Address(t, dst);
  t.len = 2;
  t.data[0] = 0x7F;
  return t;
}

// Waits far longer than any test: only the event it waits for ends it.
constexpr int kTunnelLongAckWaitMs = 60000;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server.mark_state_answers = true;
    m_tunnel.Setup("127.0.0.1", "127.0.0.1", m_server.Port());
  }

  // Steps until the state machine has taken the server's channel and its
  // first heartbeat answer.
  void Connect() {
    const std::size_t reports = m_owner.Link().size();
    m_tunnel.Step();  // 0: connect request
    // The link is reported up with the response, the last thing the reader
    // does with it, so telegrams are taken from then on, before the state
    // machine's next step. (A report of the link lost that the reader of
    // an earlier connection made as it ended may come after `reports`.)
    ASSERT_TRUE(WaitFor([&] {
      const std::vector<int> link = m_owner.Link();
      return link.size() > reports && link.back() != 0;
    }));
    ASSERT_NE(m_tunnel.Channel(), 0);
    ASSERT_TRUE(m_tunnel.Connected());
    m_tunnel.Step();  // 1: channel seen
    ASSERT_EQ(m_tunnel.ConnectionState(), 3);
    ASSERT_TRUE(m_tunnel.Connected());
    Heartbeat();
    ASSERT_EQ(m_tunnel.ConnectionState(), 9);
  }

  // From state 3: the request, the wait for its answer, the verdict.
  void Heartbeat() {
    const uint64_t dropped = m_tunnel.Dropped();
    m_tunnel.Step();  // 3: request
    ASSERT_EQ(m_tunnel.ConnectionState(), 4);
    if (m_server.state_status >= 0) {
      // The marker after the answer is dropped: the answer has been taken.
      ASSERT_TRUE(WaitFor([&] { return m_tunnel.Dropped() > dropped; }));
    }
    for (int i = 0; i < 5 && m_tunnel.ConnectionState() != 8; ++i) m_tunnel.Step();
    ASSERT_EQ(m_tunnel.ConnectionState(), 8);
    m_tunnel.Step();  // 8: verdict
  }

  // SendTelegram on a thread of its own, for a wait that the test ends.
  void StartSend() {
    m_send_result = -1;
    m_sender = std::thread([this] { m_send_result = m_tunnel.SendTelegram(TunnelWriteTelegram()) ? 1 : 0; });
  }
  void TearDown() override {
    if (m_sender.joinable()) m_sender.join();
    m_owner.handing_over.Release();  // a test that failed while the reader was held
  }

  FakeKnxNetIpServer m_server;
  FakeOwner m_owner;
  DaemonLogConfig m_log;
  KnxNetIpTunnel m_tunnel{m_owner, m_log};
  std::atomic<int> m_send_result{-1};  // -1 while the send waits
  std::thread m_sender;
};

TEST_F(TunnelTest, ConnectsAndSendsAHeartbeatAboutEveryMinute) {
  Connect();
  EXPECT_EQ(m_owner.Link(), (std::vector<int>{1, 1}));  // connect response, then heartbeat
  const Bytes connect = m_server.Received(kConnectRequest).at(0);
  ASSERT_EQ(connect.size(), 26u);
  EXPECT_EQ(connect[8], 127);  // local IP in both endpoints
  EXPECT_EQ((connect[12] << 8) | connect[13], m_tunnel.LocalPort());
  const Bytes state = m_server.Received(kStateRequest).at(0);
  ASSERT_EQ(state.size(), 16u);
  EXPECT_EQ(state[6], 5);

  for (int i = 0; i < 60; ++i) m_tunnel.Step();
  EXPECT_EQ(m_tunnel.ConnectionState(), 9);
  m_tunnel.Step();
  EXPECT_EQ(m_tunnel.ConnectionState(), 3);
  m_tunnel.Step();
  EXPECT_TRUE(WaitFor([&] { return m_server.Count(kStateRequest) == 2; }));
}

TEST_F(TunnelTest, TheHeartbeatAnswerDecidesWhetherTheConnectionLives) {
  struct Case {
    int status;  // -1: no answer
    bool ignore_errors;
    bool alive;
    const char* line;  // logged, or nullptr
  } cases[] = {
      {0x00, true, true, nullptr},
      {0x26, true, true, "State: 0x26: E_DATA_CONNECTION"},
      {0x26, false, false, "State: 0x26: E_DATA_CONNECTION"},
      {0x24, true, false, "State: 0x24: E_NO_MORE_CONNECTIONS"},
      // A server restarted under the connection: whatever errors are tolerated.
      {0x21, true, false, "State: 0x21: E_CONNECTION_ID"},
      {-1, true, false, nullptr},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    if (!m_tunnel.Connected()) {
      m_server.state_status = 0;
      Connect();
    }
    m_owner.ignore_state_errors = c.ignore_errors;
    m_server.state_status = c.status;
    while (m_tunnel.ConnectionState() != 3) m_tunnel.Step();
    const std::size_t disconnects = m_server.Count(kDisconnectRequest);
    Heartbeat();
    EXPECT_EQ(m_tunnel.ConnectionState(), c.alive ? 9 : 0);
    EXPECT_EQ(m_tunnel.Connected(), c.alive);
    EXPECT_TRUE(WaitFor([&] { return m_server.Count(kDisconnectRequest) == disconnects + (c.alive ? 0 : 1); }));
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line));
    }
  }
}

TEST_F(TunnelTest, ADeadServerIsTriedAgainAfterTheBackOff) {
  m_server.connect_channel = -1;
  std::vector<int> connects_at;
  std::vector<int> disconnects_at;
  for (int step = 1; step <= 19; ++step) {
    const std::size_t c = m_server.Count(kConnectRequest);
    const std::size_t d = m_server.Count(kDisconnectRequest);
    m_tunnel.Step();
    // The steps that send wait for their datagram; at the others a short
    // look only confirms that nothing was sent.
    if (WaitFor([&] { return m_server.Count(kConnectRequest) > c; },
                std::chrono::milliseconds(step == 1 || step == 19 ? 20000 : 5)))
      connects_at.push_back(step);
    if (WaitFor([&] { return m_server.Count(kDisconnectRequest) > d; },
                std::chrono::milliseconds(step == 8 ? 20000 : 5)))
      disconnects_at.push_back(step);
  }
  EXPECT_EQ(connects_at, (std::vector<int>{1, 19}));
  EXPECT_EQ(disconnects_at, (std::vector<int>{8}));
  EXPECT_TRUE(m_owner.Link().empty());
}

TEST_F(TunnelTest, AnOutageIsSaidOnceWhateverTheTriesAndTheAnswerToo) {
  LogCapture log;
  const std::string peer = "127.0.0.1:" + std::to_string(m_server.Port());
  const std::string no_answer = "KnxNetIp(127.0.0.1)::connect - no answer from " + peer + ", trying again every 18 s\n";
  // Never answered: three tries of 18 steps.
  m_server.connect_channel = -1;
  for (int step = 0; step < 3 * 18; ++step) m_tunnel.Step();
  EXPECT_TRUE(WaitFor([&] { return m_server.Count(kConnectRequest) == 3u; }));
  EXPECT_EQ(log.Count(no_answer), 1);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::socket_open- OK\n"), 1);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::socket_close\n"), 0);
  EXPECT_LE(log.Count("KnxNetIp(127.0.0.1)::thread_sock_reader - enter\n"), 1);

  // It answers with a refusal: another outage, said once too.
  m_server.connect_channel = 0;
  m_server.connect_status = 0x24;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(m_tunnel.ConnectionState(), 0);
    const std::size_t reports = m_owner.Link().size();
    m_tunnel.Step();
    ASSERT_TRUE(WaitFor([&] { return m_owner.Link().size() > reports; }));
    for (int step = 1; step < 18; ++step) m_tunnel.Step();
  }
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::connect - " + peer +
                      " refuses the connection: status 0x24, trying again every 18 s\n"),
            1);

  // It takes the connection: said in one line, before the link's own.
  m_server.connect_channel = 5;
  m_server.connect_status = 0;
  Connect();
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::connect - " + peer + " answers again\n"), 1);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link up\n"), 1);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::socket_open- OK\n"), 1);

  // Lost later: the next outage is said again, once.
  m_server.state_status = -1;
  m_server.connect_channel = -1;
  while (m_tunnel.ConnectionState() != 3) m_tunnel.Step();
  Heartbeat();
  for (int step = 0; step < 2 * 18; ++step) m_tunnel.Step();
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link lost\n"), 1);
  EXPECT_EQ(log.Count(no_answer), 2);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::socket_open- OK\n"), 2);
}

TEST_F(TunnelTest, ALostPeerIsDroppedAndConnectedAgain) {
  LogCapture log;
  Connect();
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link up\n"), 1);
  m_server.state_status = -1;  // the peer is gone
  while (m_tunnel.ConnectionState() != 3) m_tunnel.Step();
  Heartbeat();
  EXPECT_EQ(m_tunnel.ConnectionState(), 0);
  EXPECT_FALSE(m_tunnel.Connected());
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link lost\n"), 1);
  const uint16_t old_port = m_tunnel.LocalPort();

  m_server.state_status = 0;  // and back, with another channel
  m_server.connect_channel = 6;
  Connect();
  EXPECT_EQ(m_tunnel.Channel(), 6);
  EXPECT_EQ(m_server.Count(kConnectRequest), 2u);
  EXPECT_NE(m_tunnel.LocalPort(), 0);
  (void)old_port;
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link up\n"), 2);
  m_tunnel.socket_close();
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link closed\n"), 1);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::link lost\n"), 1);
}

// A server restarted under the connection knows it no more: the heartbeat
// finds that out, and so does a send it never acknowledges. Each tells the
// owner how long the server had shown nothing of the connection, counted
// from its last datagram on it (an answer, an acknowledgement, a telegram).
// The connection made after a loss, found or ended by the server, is said
// back before it is reported up; one made after the daemon's own close is
// not.
TEST_F(TunnelTest, ALossFoundSaysHowLongTheServerWasSilentAndTheNextConnectionIsBack) {
  using Events = std::vector<std::string>;
  Connect();
  EXPECT_EQ(m_owner.Events(), (Events{"up", "up"}));  // the first connection is no return

  struct Loss {
    const char* name;
    std::function<void()> lose;
    const char* told;  // what the owner hears of the loss
  };
  const Loss losses[] = {
      {"heartbeat answered with E_CONNECTION_ID",
       [&] {
         // Heard last by a bus telegram 10 s after the heartbeat's answer.
         m_owner.now_ms += 10000;
         m_server.SendToClient(TunnelRequest(5, 1));
         ASSERT_TRUE(WaitFor([&] { return m_owner.Telegrams().size() == 1; }));
         m_owner.now_ms += 51234;
         m_server.state_status = 0x21;
         while (m_tunnel.ConnectionState() != 3) m_tunnel.Step();
         Heartbeat();
       },
       "lost 51234"},
      {"heartbeat unanswered",
       [&] {
         m_owner.now_ms += 64000;
         m_server.state_status = -1;
         while (m_tunnel.ConnectionState() != 3) m_tunnel.Step();
         Heartbeat();
       },
       "lost 64000"},
      {"send never acknowledged",
       [&] {
         m_owner.now_ms += 7000;
         m_server.ack_status = -1;
         m_tunnel.SetAckWaitMs(30);
         EXPECT_FALSE(m_tunnel.SendTelegram(TunnelWriteTelegram()));
       },
       "lost 7000"},
      {"ended by the server",
       [&] {
         const std::size_t reports = m_owner.Link().size();
         m_server.SendToClient(
             FakeKnxNetIpServer::Datagram(kDisconnectRequest, {0x05, 0x00, 0x08, 0x01, 127, 0, 0, 1, 0x0E, 0x57}));
         ASSERT_TRUE(WaitFor([&] { return m_owner.Link().size() > reports; }));  // reported last
       },
       "down"},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    loss.lose();
    EXPECT_FALSE(m_tunnel.Connected());
    EXPECT_EQ(m_owner.Events(), (Events{loss.told}));
    m_server.state_status = 0;
    m_server.ack_status = 0;
    while (m_tunnel.ConnectionState() != 0) m_tunnel.Step();
    Connect();
    EXPECT_EQ(m_owner.Events(), (Events{"back", "up", "up"}));
  }
  // The daemon closes the connection: no loss, and no return after it.
  m_tunnel.socket_close();
  m_tunnel.Setup("127.0.0.1", "127.0.0.1", m_server.Port());
  Connect();
  EXPECT_EQ(m_owner.Events(), (Events{"up", "up"}));
}

TEST_F(TunnelTest, AServerDisconnectTakesTheLinkDown) {
  Connect();
  LogCapture log;
  const std::size_t reports = m_owner.Link().size();
  m_server.SendToClient(FakeKnxNetIpServer::Datagram(0x0209, {0x05, 0x00, 0x08, 0x01, 127, 0, 0, 1, 0x0E, 0x57}));
  ASSERT_TRUE(WaitFor([&] { return m_owner.Link().size() > reports; }));  // reported last
  EXPECT_FALSE(m_tunnel.Connected());
  EXPECT_EQ(m_tunnel.ConnectionState(), 0);
  EXPECT_EQ(m_owner.Link().back(), 0);
  EXPECT_TRUE(log.Contains("KnxNetIp(127.0.0.1)::DisConnectRequest\n"));
  EXPECT_TRUE(log.Contains("KnxNetIp(127.0.0.1)::link lost\n"));
}

TEST_F(TunnelTest, SendsATelegramAndWaitsForItsAcknowledgement) {
  Connect();
  const TelegramRecord t = TunnelWriteTelegram();
  EXPECT_TRUE(m_tunnel.SendTelegram(t));
  EXPECT_EQ(m_server.Received(kTunnelRequest).at(0),
            (Bytes{0x06, 0x10, 0x04, 0x20, 0x00, 0x16, 0x04, 0x05, 0x00, 0x00, 0x11,
                   0x00, 0x8C, 0xE0, 0x11, 0xFA, 0x0A, 0x03, 0x02, 0x00, 0x80, 0x7F}));
  EXPECT_TRUE(m_tunnel.SendTelegram(t));
  EXPECT_EQ(m_server.Received(kTunnelRequest).at(1)[8], 1);  // next sequence

  // An acknowledgement of another sequence is no acknowledgement: the
  // request goes out four times, then the connection is given up.
  LogCapture log;
  m_tunnel.SetAckWaitMs(30);
  m_server.ack_sequence_offset = 1;
  m_server.Clear();
  EXPECT_FALSE(m_tunnel.SendTelegram(t));
  ASSERT_TRUE(WaitFor([&] { return m_server.Count(kTunnelRequest) == 4; }));
  const std::vector<Bytes> tries = m_server.Received(kTunnelRequest);
  ASSERT_EQ(tries.size(), 4u);
  for (const Bytes& r : tries) EXPECT_EQ(r[8], 2);
  EXPECT_TRUE(log.Contains("KnxNetIp(127.0.0.1)::tunnel_request timeout, try again 3 from 3\n"));
  EXPECT_TRUE(log.Contains("KnxNetIp(127.0.0.1)::Error Send Timeout!\n"));
  EXPECT_FALSE(m_tunnel.Connected());
  EXPECT_EQ(m_tunnel.ConnectionState(), 0);
  EXPECT_TRUE(WaitFor([&] { return m_server.Count(kDisconnectRequest) == 1; }));
  EXPECT_FALSE(m_tunnel.SendTelegram(t));  // not connected: not sent
  EXPECT_EQ(m_server.Count(kTunnelRequest), 4u);
}

TEST_F(TunnelTest, TheAcknowledgementOfTheRequestEndsTheWaitAsItComes) {
  Connect();
  m_tunnel.SetAckWaitMs(kTunnelLongAckWaitMs);
  m_server.ack_status = -1;  // the test acknowledges
  StartSend();
  ASSERT_TRUE(WaitFor([&] { return m_server.Count(kTunnelRequest) == 1; }));
  const uint8_t sequence = m_server.Received(kTunnelRequest).at(0)[8];
  // An acknowledgement of another sequence wakes the sender but does not end
  // its wait; the marker behind it is dropped once the reader has taken it.
  const uint64_t dropped = m_tunnel.Dropped();
  m_server.SendToClient(FakeKnxNetIpServer::Datagram(kTunnelAck, {0x04, 0x05, uint8_t(sequence + 1), 0x00}));
  m_server.SendToClient(FakeKnxNetIpServer::Datagram(kTunnelAck, {0x04, 0xFF, sequence, 0x00}));
  ASSERT_TRUE(WaitFor([&] { return m_tunnel.Dropped() > dropped; }));
  EXPECT_EQ(m_send_result.load(), -1);
  m_server.SendToClient(FakeKnxNetIpServer::Datagram(kTunnelAck, {0x04, 0x05, sequence, 0x00}));
  EXPECT_TRUE(WaitFor([&] { return m_send_result.load() != -1; }));
  EXPECT_EQ(m_send_result.load(), 1);
  EXPECT_EQ(m_server.Count(kTunnelRequest), 1u);  // not repeated
}

TEST_F(TunnelTest, ALostConnectionEndsTheWaitWithoutRepeats) {
  LogCapture log;
  m_tunnel.SetAckWaitMs(kTunnelLongAckWaitMs);
  m_server.ack_status = -1;
  // The server ends the connection, then the daemon closes the tunnel.
  const std::function<void()> losses[] = {
      [&] {
        m_server.SendToClient(
            FakeKnxNetIpServer::Datagram(kDisconnectRequest, {0x05, 0x00, 0x08, 0x01, 127, 0, 0, 1, 0x0E, 0x57}));
      },
      [&] { m_tunnel.socket_close(); },
  };
  for (const std::function<void()>& lose : losses) {
    Connect();
    m_server.Clear();
    StartSend();
    ASSERT_TRUE(WaitFor([&] { return m_server.Count(kTunnelRequest) == 1; }));
    lose();
    EXPECT_TRUE(WaitFor([&] { return m_send_result.load() != -1; }));
    m_sender.join();
    EXPECT_EQ(m_send_result.load(), 0);
    EXPECT_EQ(m_server.Count(kTunnelRequest), 1u);
    EXPECT_FALSE(log.Contains("tunnel_request timeout"));
    EXPECT_FALSE(log.Contains("Error Send Timeout!"));
  }
}

TEST_F(TunnelTest, ReceivedRequestsAreTakenOnlyFromTheServerAndForOurChannel) {
  Connect();
  LogCapture log;
  // From the server, for channel 5: acknowledged with exactly these bytes
  // and passed on once, even when the server repeats it.
  m_server.SendToClient(TunnelRequest(5, 7));
  ASSERT_TRUE(WaitFor([&] { return m_owner.Telegrams().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return m_server.Count(kTunnelAck) == 1; }));
  EXPECT_EQ(m_server.Received(kTunnelAck).at(0), (Bytes{0x06, 0x10, 0x04, 0x21, 0x00, 0x0A, 0x04, 0x05, 0x07, 0x00}));
  const TelegramRecord t = m_owner.Telegrams().at(0);
  EXPECT_EQ(t.from, FROM_EIBD);
  EXPECT_EQ(t.cmd, CMD_WRITE);
  EXPECT_TRUE(t.IsDestination(1, 2, 3));
  EXPECT_EQ(t.src_addr[2], 20);
  EXPECT_EQ(t.data[0], 1);

  m_server.SendToClient(TunnelRequest(5, 7));            // repetition
  m_server.SendToClient(TunnelRequest(5, 8, 0x2E));      // the server's confirmation of a send
  ASSERT_TRUE(WaitFor([&] { return m_server.Count(kTunnelAck) == 3; }));

  // Not acknowledged, not passed on.
  const uint64_t dropped = m_tunnel.Dropped();
  m_server.SendToClient(TunnelRequest(9, 9));  // another channel
  Bytes oversized = FakeKnxNetIpServer::Datagram(kTunnelRequest, Bytes(1200, 0));
  m_server.SendToClient(oversized);
  Bytes short_header = TunnelRequest(5, 10);
  short_header[5] = 0x30;  // header length differs from the datagram
  m_server.SendToClient(short_header);
  // The same request from somebody else on this machine.
  ASSERT_TRUE(UdpPeer().SendTo(m_tunnel.LocalPort(), TunnelRequest(5, 11)));
  // An empty datagram from the server: counted as a drop, and the reader reads on.
  m_server.SendToClient(Bytes{});
  ASSERT_TRUE(WaitFor([&] { return m_tunnel.Dropped() == dropped + 5; }));
  // The reader counts a drop before it writes its line.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("dropped: not the server"); }));
  EXPECT_TRUE(log.Contains("KnxNetIp(127.0.0.1)::datagram of 1206 bytes dropped: too long\n"));
  EXPECT_TRUE(log.Contains("header length differs from datagram size"));

  // A new request after all that is taken as usual. The reader takes
  // datagrams in order: once this one is in, the ones above were handled,
  // and none of them was acknowledged or passed on.
  m_server.SendToClient(TunnelRequest(5, 12));
  ASSERT_TRUE(WaitFor([&] { return m_owner.Telegrams().size() == 2 && m_server.Count(kTunnelAck) >= 4; }));
  const std::vector<Bytes> acks = m_server.Received(kTunnelAck);
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[3][8], 12);
  EXPECT_EQ(m_owner.Telegrams().size(), 2u);
}

// Bus telegrams that wait unread in the socket when the program's stop
// closes it (here behind the one the reader holds) are said lost, in one
// line; nothing else that waits there is counted: not the server's answer
// to the disconnect, nor what the reader would not have passed on. Any
// other close says nothing.
TEST_F(TunnelTest, TelegramsUnreadAtTheStopAreSaidLost) {
  for (const bool for_good : {false, true}) {
    Connect();
    const std::string port = std::to_string(m_tunnel.LocalPort());
    const std::size_t taken = m_owner.Telegrams().size();
    m_owner.handing_over.Hold();
    m_server.SendToClient(TunnelRequest(5, 1));
    ASSERT_TRUE(WaitFor([&] { return m_owner.Telegrams().size() == taken + 1; }));  // in the reader's hand
    // Three telegrams, and what the reader would not pass on: a repetition,
    // the server's confirmation of a send, a request on another channel, a
    // heartbeat answer, and a request from somebody else.
    for (uint8_t sequence = 2; sequence <= 4; ++sequence) m_server.SendToClient(TunnelRequest(5, sequence));
    m_server.SendToClient(TunnelRequest(5, 4));
    m_server.SendToClient(TunnelRequest(5, 5, 0x2E));
    m_server.SendToClient(TunnelRequest(9, 6));
    m_server.SendToClient(FakeKnxNetIpServer::Datagram(0x0208, {0x05, 0x00}));
    ASSERT_TRUE(UdpPeer().SendTo(m_tunnel.LocalPort(), TunnelRequest(5, 7)));

    LogCapture log;
    m_server.Clear();
    std::atomic<pid_t> closer{0};
    std::thread closing([&] {
      closer = static_cast<pid_t>(::syscall(SYS_gettid));
      m_tunnel.Send_DisConnectRequest();
      m_tunnel.socket_close(for_good);
    });
    // The answer to the disconnect waits behind them, and the close has
    // asked the reader to stop: its line before that is written, and it
    // waits for the reader.
    EXPECT_TRUE(WaitFor([&] {
      return m_server.Answered(kDisconnectRequest) == 1 && log.Contains("KnxNetIp(127.0.0.1)::link closed\n") &&
             ThreadIsBlocked(closer.load());
    }));
    m_owner.handing_over.Release();
    closing.join();
    EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::close - 3 datagrams on UDP port " + port + " not read, lost\n"),
              for_good ? 1 : 0);
    EXPECT_EQ(log.Count("not read"), for_good ? 1 : 0);
    EXPECT_EQ(m_owner.Telegrams().size(), taken + 1);  // the one in hand was passed on
    m_tunnel.Setup("127.0.0.1", "127.0.0.1", m_server.Port());
  }
}

TEST_F(TunnelTest, AFloodOfForeignDatagramsCostsOneLinePerKind) {
  Connect();
  LogCapture log;
  const uint64_t dropped = m_tunnel.Dropped();
  UdpPeer stranger;
  // In rounds the reader keeps up with, so no datagram is lost on the way.
  for (uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(stranger.SendTo(m_tunnel.LocalPort(), TunnelRequest(5, static_cast<uint8_t>(i))));
    m_server.SendToClient(TunnelRequest(9, static_cast<uint8_t>(i)));  // another channel
    m_server.SendToClient(FakeKnxNetIpServer::Datagram(0x0999, {}));   // no such service
    ASSERT_TRUE(WaitFor([&] { return m_tunnel.Dropped() >= dropped + 3 * (i + 1); }));
  }
  EXPECT_EQ(log.Count("dropped: not the server"), 1);
  EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::unknown SID\n"), 1);
  // The foreign channel's line came with the heartbeat's marker already.
  EXPECT_LE(log.Count("dropped: not ours"), 1);
  EXPECT_TRUE(m_owner.Telegrams().empty());
}

}  // namespace
