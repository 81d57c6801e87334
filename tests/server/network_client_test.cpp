// The client link against a small peer server on a loopback port: log-in
// exchange through its events, reconnect after the peer restarts, LogOff on
// close, whole sends of large messages, the send time-out of a peer that
// stops reading, and malformed headers from the peer.
#include "foundation/network_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "foundation/network_framing.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Builds the plain-mode wire bytes of one message, the same framing the peer's reader parses, so
// tests can put good frames next to hand-made headers.
std::vector<uint8_t> Frame(uint32_t typ, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> wire;
  net_msg_build(typ, payload.data(), payload.size(), NetCryptoMode::Plain, wire);
  return wire;
}

// A peer server of the client protocol: accepts one connection at a time,
// records the messages it reads and lets the test write raw bytes.
class FakePeer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports; a fixed port is passed
  // when a restarted peer must come back where the link already points.
  explicit FakePeer(uint16_t port = 0) { Listen(port); }
  ~FakePeer() { Stop(); }

  uint16_t port() const { return m_port; }

  void Listen(uint16_t port) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Lets a peer rebuilt on the port of a stopped one bind it again at once, as the reconnect
    // test needs.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // With port 0 the real port is known only after bind, so it is read back here.
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_listen, 4);
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
  }

  // Closes the connection and the listener.
  void Stop() {
    // The flag is set before the shutdowns so that Run, woken from accept or recv, leaves its
    // loops instead of going on to another connection.
    m_stop = true;
    // Shutting the sockets down wakes the blocked accept and recv on the peer's thread so the join
    // below returns; the descriptors are closed only after the join, so the thread never works on
    // a closed descriptor.
    if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
    }
    // A second Stop, as the destructor makes after an explicit one, finds the thread joined and
    // both descriptors at -1, so it does nothing.
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_conn >= 0) ::close(m_conn);
    m_conn = -1;
  }

  // Holds the lock so Run cannot close the connection during the send; the test fails when no
  // connection is up or the send is short, and MSG_NOSIGNAL keeps a closed link from raising
  // SIGPIPE in the test process.
  void Write(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    ASSERT_GE(m_conn, 0);
    ASSERT_EQ(::send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Returns a copy so callers can inspect it while the peer's thread keeps appending.
  std::vector<Network_Msg_Item> Messages() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
  }
  // Counts every accepted connection, so a value of 2 shows the link came back after its first
  // connection ended.
  int Accepted() const { return m_accepted.load(); }
  bool Connected() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_conn >= 0;
  }

  // While false the peer reads nothing, so the link's sends back up.
  std::atomic<bool> reading{true};
  // Bytes per receive call; small values force many partial transfers.
  std::atomic<int> chunk{65536};
  // Called on the peer's thread for every message read.
  std::function<void(FakePeer&, const Network_Msg_Item&)> on_message;

 private:
  // Serves connections one after another on the peer's thread: each accepted socket is read until
  // it ends or Stop is asked, and only then is the next accepted, so a new connection from the
  // link waits in the listen backlog meanwhile.
  void Run() {
    std::vector<uint8_t> buf;
    while (!m_stop) {
      const int c = ::accept(m_listen, nullptr, nullptr);
      // accept fails once Stop shuts the listener down, which ends the thread.
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_conn = c;
      }
      ++m_accepted;
      // Bytes left from an earlier connection would be parsed as the start of this one's stream,
      // so the buffer starts empty.
      buf.clear();
      std::vector<uint8_t> chunk_buf(65536);
      while (!m_stop) {
        // Not reading leaves the link's bytes in the socket buffers, which fill until the link's
        // sends block.
        if (!reading) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        // chunk is read on every pass, so a test can change it while the peer runs; the buffer
        // caps it at 64 KiB.
        const ssize_t n = ::recv(c, chunk_buf.data(), std::min<size_t>(chunk, chunk_buf.size()), 0);
        // The link closing (0) or Stop's shutdown ends this connection.
        if (n <= 0) break;
        buf.insert(buf.end(), chunk_buf.begin(), chunk_buf.begin() + n);
        // One receive can hold several messages or only part of one; each complete message is
        // taken off the front, and any status but Ok leaves the rest for more bytes.
        for (;;) {
          Network_Msg_Item item;
          std::size_t used = 0;
          if (net_msg_parse(buf.data(), buf.size(), NetCryptoMode::Plain, item, used) != NetFrameStatus::Ok) break;
          buf.erase(buf.begin(), buf.begin() + used);
          {
            std::lock_guard<std::mutex> lock(m_lock);
            m_messages.push_back(item);
          }
          // Called outside the lock because a handler usually calls Write, which takes m_lock
          // itself.
          if (on_message) on_message(*this, item);
        }
      }
      // Cleared under the lock so Connected() turns false only once the peer has read the
      // connection to its end.
      std::lock_guard<std::mutex> lock(m_lock);
      ::close(m_conn);
      m_conn = -1;
    }
  }

  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  int m_conn = -1;
  std::vector<Network_Msg_Item> m_messages;
  std::atomic<int> m_accepted{0};
};

// What the link daemon would see, recorded by the link's events.
struct HookLog {
  std::mutex lock;
  // Type and payload of each message the link passed to On_Message, in arrival order.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> messages;
  std::vector<std::string> hosts;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  // Runs on the reader thread like the link daemon's log-in sequence.
  std::function<void(NETWORK_CLIENT*, int32_t)> reply;

  // Copies just the types under the lock, for WaitFor predicates polled from the test thread.
  std::vector<int32_t> Types() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<int32_t> t;
    for (auto& m : messages) t.push_back(m.first);
    return t;
  }
};
// Records the link's events in a HookLog.
class RecordingEvents : public CNetworkClientEvents {
 public:
  explicit RecordingEvents(HookLog& log) : m_log(log) {}
  // The host is recorded before connects is raised, so a test that waits on connects also sees its
  // host; the reply hook then gets OnConnectClient, so one hook handles both connects and
  // messages.
  void On_Connect(NETWORK_CLIENT* link, const char* host, int) override {
    {
      std::lock_guard<std::mutex> l(m_log.lock);
      m_log.hosts.emplace_back(host);
    }
    ++m_log.connects;
    if (m_log.reply) m_log.reply(link, netmsg::OnConnectClient);
  }
  void On_Message(NETWORK_CLIENT* link, int32_t typ, int32_t len, const uint8_t* data, int) override {
    {
      std::lock_guard<std::mutex> l(m_log.lock);
      // A message without payload may come with a null pointer, so nothing is read from it and the
      // stored payload is empty.
      m_log.messages.emplace_back(typ, std::vector<uint8_t>(data, data + (data ? len : 0)));
    }
    if (m_log.reply) m_log.reply(link, typ);
  }
  void On_Disconnect(NETWORK_CLIENT*) override { ++m_log.disconnects; }

 private:
  HookLog& m_log;
};

class NetworkClientTest : public ::testing::Test {
 protected:
  // Short retry pauses let the reconnect tests see several attempts quickly, and the 300 ms send
  // time-out lets the stalled-peer test fail a send soon; the events are set before any open so
  // the first connect is recorded.
  void SetUp() override {
    m_link.set_events(&m_events);
    NETWORK_CLIENT::Times t;
    t.retry_ms = 50;
    t.socket_retry_ms = 50;
    t.connect_timeout_ms = 2000;
    t.send_timeout_ms = 300;
    m_link.set_times(t);
  }
  void TearDown() override {
    // Ends the link after each test, also in tests that never closed it themselves.
    m_link.close();
  }

  // Host text with the port inside, which network_client_target takes over the port passed to
  // open.
  std::string Host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  HookLog m_log;
  RecordingEvents m_events{m_log};
  NETWORK_CLIENT m_link;
};

// A port in the text wins; without one the default port is used, or with relay set 19001 becomes
// 19003. A port part must be a whole number from 1 to 65535, so abc, 70000, 0 and 80x fail; text
// whose host or port part is empty is kept whole with the default port.
TEST(NetworkClientTarget, HostTextPortAndRelay) {
  struct Case {
    const char* host;
    int port, relay;
    bool ok;
    const char* want_host;
    int want_port;
  } cases[] = {
      {"10.0.0.5:19005", 19001, 0, true, "10.0.0.5", 19005},
      {"10.0.0.5:19005", 19001, 1, true, "10.0.0.5", 19005},  // the text beats the relay port
      {"peer.example", 19001, 1, true, "peer.example", 19003},
      {"peer.example", 19001, 0, true, "peer.example", 19001},
      {"10.0.0.5:", 19001, 0, true, "10.0.0.5:", 19001},  // one part only: the text stays whole
      {":19005", 19001, 0, true, ":19005", 19001},
      {"10.0.0.5:abc", 19001, 0, false, "", 0},
      {"10.0.0.5:70000", 19001, 0, false, "", 0},
      {"10.0.0.5:0", 19001, 0, false, "", 0},
      {"10.0.0.5:80x", 19001, 0, false, "", 0},
  };
  for (const Case& c : cases) {
    NetworkClientTarget t;
    EXPECT_EQ(network_client_target(c.host, c.port, c.relay, t), c.ok) << c.host;
    // A failed parse makes no promise about t, so only the accepted cases check it.
    if (!c.ok) continue;
    EXPECT_EQ(t.host, c.want_host) << c.host;
    EXPECT_EQ(t.port, c.want_port) << c.host;
  }
}

// The peer's answers and the hook's replies together play a whole log-in: connect, CheckPassword
// from the hook, CheckPassword_Ok from the peer, ReqVersion from the hook, then ReqVersion_Ok with
// 128 bytes.
TEST_F(NetworkClientTest, LogInExchangeRunsThroughTheHooks) {
  FakePeer peer;
  // The peer answers like a server: password ok, then the version.
  peer.on_message = [](FakePeer& p, const Network_Msg_Item& m) {
    if (m.typ == netmsg::CheckPassword) p.Write(Frame(netmsg::CheckPassword_Ok, {}));
    if (m.typ == netmsg::ReqVersion) p.Write(Frame(netmsg::ReqVersion_Ok, std::vector<uint8_t>(128, 'v')));
  };
  m_log.reply = [](NETWORK_CLIENT* link, int32_t typ) {
    if (typ == netmsg::OnConnectClient) link->send_msg(netmsg::CheckPassword, 64, std::vector<uint8_t>(64, 0).data());
    if (typ == netmsg::CheckPassword_Ok) link->send_msg_id(netmsg::ReqVersion);
  };
  const std::string host = Host(peer.port());
  ASSERT_EQ(m_link.open(host.c_str(), 1, 0), 1);

  // OnConnectClient reaches the hook only through On_Connect, so the message list holds just the
  // two answers.
  ASSERT_TRUE(WaitFor([&] { return m_log.Types().size() == 2; }));
  EXPECT_EQ(m_log.Types(), (std::vector<int32_t>{netmsg::CheckPassword_Ok, netmsg::ReqVersion_Ok}));
  {
    std::lock_guard<std::mutex> l(m_log.lock);
    EXPECT_EQ(m_log.hosts, std::vector<std::string>{host});
    EXPECT_EQ(m_log.messages[0].second.size(), 0u);
    EXPECT_EQ(m_log.messages[1].second, std::vector<uint8_t>(128, 'v'));
  }
  const auto sent = peer.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].typ, netmsg::CheckPassword);
  EXPECT_EQ(sent[0].len, 64);
  EXPECT_EQ(sent[1].typ, netmsg::ReqVersion);
  EXPECT_EQ(m_link.connected.load(), 1);
}

TEST_F(NetworkClientTest, CloseSendsOneLogOffOnlyWhileConnected) {
  FakePeer peer;
  const std::string host = Host(peer.port());
  m_link.open(host.c_str(), 1, 0);
  // Waiting for the peer's accept as well makes sure the close finds a live connection to send the
  // log-off on.
  ASSERT_TRUE(WaitFor([&] { return m_log.connects.load() == 1 && peer.Accepted() == 1; }));
  m_link.close();
  // close returns only with the reader stopped and the link marked down.
  EXPECT_EQ(m_link.reader_running.load(), 0);
  EXPECT_EQ(m_link.connected.load(), 0);
  // The peer reads the connection to its end.
  ASSERT_TRUE(WaitFor([&] { return !peer.Connected(); }));
  ASSERT_EQ(peer.Messages().size(), 1u);
  // The one message the peer read is the log-off, type 102, sent once by the close.
  EXPECT_EQ(peer.Messages()[0].typ, 102);

  // A second close has no connection: nothing more goes out.
  m_link.close();
  // A send on the closed link reports failure and writes nothing.
  EXPECT_FALSE(m_link.send_msg_id(1000));
  EXPECT_EQ(peer.Messages().size(), 1u);
}

TEST_F(NetworkClientTest, ReconnectsAfterThePeerRestarts) {
  auto peer = std::make_unique<FakePeer>();
  const uint16_t port = peer->port();
  const std::string host = Host(port);
  m_link.open(host.c_str(), 1, 0);
  ASSERT_TRUE(WaitFor([&] { return m_log.connects.load() == 1; }));

  // Stopping the peer ends the link's connection; the new peer binds the same port, where the
  // link's retries, 50 ms apart, find it.
  peer->Stop();
  ASSERT_TRUE(WaitFor([&] { return m_log.disconnects.load() >= 1; }));
  peer = std::make_unique<FakePeer>(port);

  // connects reaching 2 shows On_Connect ran again for the new connection.
  ASSERT_TRUE(WaitFor([&] { return m_log.connects.load() == 2 && m_link.connected.load() == 1; }));
  EXPECT_TRUE(m_link.send_msg_id(1000));
  ASSERT_TRUE(WaitFor([&] { return peer->Messages().size() == 1; }));
  EXPECT_EQ(peer->Messages()[0].typ, 1000);
}

// Ended by its owner in the connect hook, the connection is tried again
// after the retry pause.
TEST_F(NetworkClientTest, AConnectionEndedInTheConnectHookIsTriedAgain) {
  FakePeer peer;
  // The counter sits in a shared_ptr captured by value, so the hook running on the link's thread
  // holds its own reference; fetch_add returns 0 only once, so only the first connect is ended.
  auto ended = std::make_shared<std::atomic<int>>(0);
  m_log.reply = [ended](NETWORK_CLIENT* link, int32_t typ) {
    if (typ == netmsg::OnConnectClient && ended->fetch_add(1) == 0) link->disconnect();
  };
  const std::string host = Host(peer.port());
  m_link.open(host.c_str(), 1, 0);
  ASSERT_TRUE(WaitFor([&] { return m_log.connects.load() == 2 && m_link.connected.load() == 1; }));
  // The ended connection raises exactly one disconnect before the retry connects.
  EXPECT_EQ(m_log.disconnects.load(), 1);
  EXPECT_TRUE(m_link.send_msg_id(1000));
  ASSERT_TRUE(WaitFor([&] { return peer.Messages().size() == 1; }));
}

TEST_F(NetworkClientTest, UnreachablePeerRaisesDisconnectOnEveryAttempt) {
  // A port with nobody behind it.
  uint16_t port;
  {
    // The peer binds a free port and closes it at the end of this block, leaving a port that
    // refuses connections.
    FakePeer gone;
    port = gone.port();
  }
  const std::string host = Host(port);
  m_link.open(host.c_str(), 1, 0);
  // Three disconnects and no connect show that every failed attempt raises its own event and the
  // link keeps retrying.
  ASSERT_TRUE(WaitFor([&] { return m_log.disconnects.load() >= 3; }));
  EXPECT_EQ(m_log.connects.load(), 0);
  EXPECT_FALSE(m_link.send_msg_id(1000));
}

TEST_F(NetworkClientTest, LargeMessageArrivesWholeThroughPartialTransfers) {
  FakePeer peer;
  peer.chunk = 1000;  // the peer drains slowly, in small pieces
  NETWORK_CLIENT::Times t;
  // Draining 3 MiB in 1000-byte reads would outlast the fixture's 300 ms send time-out.
  t.send_timeout_ms = 20000;
  m_link.set_times(t);
  const std::string host = Host(peer.port());
  m_link.open(host.c_str(), 1, 0);
  ASSERT_TRUE(WaitFor([&] { return m_link.connected.load() == 1; }));

  // 3 MiB through the peer's 1000-byte reads forces the link through many partial sends.
  std::vector<uint8_t> big(3 * 1024 * 1024);
  // i*7 varies each byte and i>>12 shifts the pattern every 4096 bytes, so a lost, repeated or
  // reordered piece changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  ASSERT_TRUE(m_link.send_msg(62, static_cast<int32_t>(big.size()), big.data()));
  EXPECT_TRUE(m_link.send_msg_int(40, 0x01020304));

  ASSERT_TRUE(WaitFor([&] { return peer.Messages().size() == 2; }));
  const auto got = peer.Messages();
  EXPECT_EQ(got[0].typ, 62);
  EXPECT_EQ(got[0].data, big);
  // The int arrives little-endian, 0x01020304 as 4, 3, 2, 1, and only after the whole large
  // message.
  EXPECT_EQ(got[1].data, (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST_F(NetworkClientTest, PeerThatStopsReadingTimesOutAndTheLinkIsDropped) {
  LogCapture log;
  FakePeer peer;
  peer.reading = false;
  const std::string host = Host(peer.port());
  m_link.open(host.c_str(), 1, 0);
  ASSERT_TRUE(WaitFor([&] { return m_link.connected.load() == 1; }));

  std::vector<uint8_t> big(kNetworkMsgMaxPayload, 0x55);
  bool failed = false;
  // Each send is a maximum-size message; with the peer reading nothing the socket buffers fill,
  // and a send then waits past the 300 ms time-out; 20 tries bound the loop.
  for (int i = 0; i < 20 && !failed; ++i) failed = !m_link.send_msg(62, static_cast<int32_t>(big.size()), big.data());
  ASSERT_TRUE(failed);
  // Exactly one log line, since the loop stops at the first failed send.
  EXPECT_EQ(log.Count("NETWORK_CLIENT::send_msg - send timeout\n"), 1);
  EXPECT_GE(m_log.disconnects.load(), 1);

  // The link starts afresh; a reading peer gets whole messages again.
  peer.reading = true;
  // The peer's thread is still on the old connection; once reading resumes it drains it, sees it
  // end and accepts the new one, which the second connect shows.
  ASSERT_TRUE(WaitFor([&] { return m_log.connects.load() == 2 && m_link.connected.load() == 1; }));
}

TEST_F(NetworkClientTest, RefusesOversizedMessageWithoutDroppingTheLink) {
  LogCapture log;
  FakePeer peer;
  NETWORK_CLIENT::Times t;
  t.send_timeout_ms = 20000;
  m_link.set_times(t);
  const std::string host = Host(peer.port());
  m_link.open(host.c_str(), 1, 0);
  ASSERT_TRUE(WaitFor([&] { return m_link.connected.load() == 1; }));
  // One byte over kNetworkMsgMaxPayload: the logged size 4194289 is 4194288 plus one.
  std::vector<uint8_t> big(kNetworkMsgMaxPayload + 1);
  EXPECT_FALSE(m_link.send_msg(62, static_cast<int32_t>(big.size()), big.data()));
  EXPECT_EQ(log.Count("NETWORK_CLIENT::send_msg - message size too big: ID: 62, size: 4194289\n"), 1);
  // The refused message leaves the connection up, and a message of exactly the maximum size then
  // goes through.
  EXPECT_EQ(m_link.connected.load(), 1);
  EXPECT_TRUE(m_link.send_msg(62, static_cast<int32_t>(big.size() - 1), big.data()));
}

TEST_F(NetworkClientTest, MalformedHeadersFromThePeer) {
  // Builds a plain header with any cob_id and size_org, which net_msg_build would never produce,
  // for the peer to send raw.
  auto header = [](uint32_t typ, uint32_t size, uint32_t cob, uint32_t size_org) {
    Network_Msg_Header h(typ, size);
    h.cob_id = cob;
    h.size_org = size_org;
    uint8_t raw[kNetworkMsgHeaderSize];
    h.Store(raw);
    return std::vector<uint8_t>(raw, raw + sizeof raw);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* log_line;
    bool drops_link;
  } cases[] = {
      {"wrong cob_id is skipped", header(1, 0, 1234, 0), "NETWORK_CLIENT::unknown cob_id: 1234\n", false},
      {"size above the limit", header(1, 0x400000, kNetworkMsgCobId, 0), "NETWORK_CLIENT:: message too big\n", true},
      {"size_org beyond size", header(1, 8, kNetworkMsgCobId, 9), "NETWORK_CLIENT:: message size mismatch\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakePeer peer;
    // A fresh link and peer per case; the shared m_events keeps writing into m_log, so its connect
    // count and messages are reset each time.
    NETWORK_CLIENT link;
    NETWORK_CLIENT::Times t;
    t.retry_ms = 50;
    link.set_times(t);
    link.set_events(&m_events);
    m_log.connects = 0;
    {
      std::lock_guard<std::mutex> l(m_log.lock);
      m_log.messages.clear();
    }
    const std::string host = Host(peer.port());
    link.open(host.c_str(), 1, 0);
    // Waiting for peer.Connected too makes sure Write has a connection to write on.
    ASSERT_TRUE(WaitFor([&] { return link.connected.load() == 1 && peer.Connected(); }));

    std::vector<uint8_t> bytes = c.bytes;
    // A good frame right behind the bad header shows whether the link stays in step with the
    // stream.
    const std::vector<uint8_t> good = Frame(1000, {});
    bytes.insert(bytes.end(), good.begin(), good.end());
    peer.Write(bytes);

    if (c.drops_link) {
      // A dropped link reconnects, seen as the peer's second accept, and the good frame behind the
      // bad header is never delivered.
      ASSERT_TRUE(WaitFor([&] { return peer.Accepted() == 2; }));
      EXPECT_TRUE(m_log.Types().empty());
    } else {
      // A skipped cob_id costs only the header's 16 bytes, so the good frame is parsed on the same
      // connection.
      ASSERT_TRUE(WaitFor([&] { return m_log.Types().size() == 1; }));
      EXPECT_EQ(m_log.Types()[0], 1000);
      EXPECT_EQ(peer.Accepted(), 1);
    }
    EXPECT_EQ(log.Count(c.log_line), 1);
    link.close();
  }
}

TEST_F(NetworkClientTest, GarbageStreamEndsTheConnection) {
  FakePeer peer;
  const std::string host = Host(peer.port());
  m_link.open(host.c_str(), 1, 0);
  ASSERT_TRUE(WaitFor([&] { return m_link.connected.load() == 1 && peer.Connected(); }));
  // 1024 bytes of one repeated value hold no valid header; the link ends the connection and
  // reconnects, seen as a second accept at the peer.
  peer.Write(std::vector<uint8_t>(16 * 64, 0xEE));
  ASSERT_TRUE(WaitFor([&] { return peer.Accepted() == 2; }));
}

}  // namespace
