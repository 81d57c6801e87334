// The CODESYS daemon on loopback: controllers are UDP sockets on
// 127.0.0.x at the daemon's send port, and one listens for the broadcast
// address 127.255.255.255 as a peer given by its network does.
#include "bus/csys/csysd.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/csys/csys_datagram.h"
#include "settings/settings.h"
#include "tests/support/kept_receiver.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

sockaddr_in Address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

int UdpSocket(const char* dotted, uint16_t port, bool reuse = true) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Address(dotted, port);
  // On a failed bind the socket is closed and -1 returned for the caller to check.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port P whose neighbour P + 1 is free as well: the daemon listens on P
// and sends to P + 1.
uint16_t FreePortPair() {
  for (int tries = 0; tries < 50; ++tries) {
    // Port 0 makes the kernel pick a free port, read back with getsockname.
    const int fd = UdpSocket("0.0.0.0", 0, false);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t p = ntohs(a.sin_port);
    // 65535 has no neighbour, so such a pick counts as a failed try.
    const int next = p < 65535 ? UdpSocket("0.0.0.0", static_cast<uint16_t>(p + 1), false) : -1;
    ::close(fd);
    // Both probe sockets are closed before returning so the daemon and the controllers can bind
    // the pair; 0 after 50 failed tries makes the callers' checks fail.
    if (next >= 0) {
      ::close(next);
      return p;
    }
  }
  return 0;
}

std::vector<uint8_t> ControllerDatagram(const TelegramRecord& t, uint16_t list_index = kCsysListIndexReceived) {
  uint8_t d[kCsysDatagramSize];
  CSYS_build_datagram(t, 1, d);
  // Overwrites the list index in bytes 8 and 9, low byte first; the counter stays 1 in every
  // datagram built here.
  d[8] = static_cast<uint8_t>(list_index);
  d[9] = static_cast<uint8_t>(list_index >> 8);
  return std::vector<uint8_t>(d, d + sizeof d);
}

// A switch telegram (EIS 1) from 1.1.9.
TelegramRecord Tgm(uint8_t main, uint8_t middle, uint8_t sub, uint8_t cmd = CMD_WRITE, uint8_t value = 1) {
  // Origin 0, data length 1, and one data byte holding value.
  return TelegramRecord{{1, 1, 9}, 1, {main, middle, sub}, 0, cmd, 1, {value}};
}

// One controller: collects what the daemon sends it and, when told to,
// acknowledges each datagram at once.
class Controller {
 public:
  Controller(const char* address, uint16_t port, bool acknowledges) : m_ack(acknowledges) {
    // A failed bind is recorded as a test failure, but construction goes on and the thread still
    // starts.
    m_fd = UdpSocket(address, port);
    EXPECT_GE(m_fd, 0) << address;
    m_thread = std::thread([this] { Run(); });
  }
  ~Controller() {
    // Run checks m_stop at least every 20 ms, so the join returns shortly after.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }

  // To the daemon's receive port, from this controller's address.
  void Send(const std::vector<uint8_t>& d, uint16_t daemon_port) {
    // Because it goes out from m_fd, the source the daemon sees is this controller's bound
    // address, which is what marks it as a peer or as foreign.
    const sockaddr_in to = Address("127.0.0.1", daemon_port);
    ASSERT_EQ(::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard<std::mutex> lock(m_lock);
    // A copy taken under the lock, so callers can index it while Run keeps appending.
    return m_received;
  }
  std::size_t Count() { return Received().size(); }

  // Zero until the fixture sets it; while zero, Run sends no acknowledgement even when m_ack is
  // set.
  std::atomic<uint16_t> daemon_port{0};

 private:
  void Run() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request waits; a timeout or a poll error just
      // loops.
      if (::poll(&p, 1, 20) <= 0) continue;
      // 512 bytes holds any datagram these tests send; recvfrom would cut a longer one.
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received.emplace_back(buf, buf + n);
      }
      // Stored before acknowledging, so by the time the daemon's wait ends the datagram already
      // counts; the acknowledgement is an ordinary controller datagram with command CMD_CSYS_ACK
      // to 0/0/0.
      if (m_ack && daemon_port.load() != 0) Send(ControllerDatagram(Tgm(0, 0, 0, CMD_CSYS_ACK)), daemon_port.load());
    }
  }

  int m_fd = -1;
  bool m_ack;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::vector<uint8_t>> m_received;
  std::thread m_thread;
};

TelegramRecord Carried(const std::vector<uint8_t>& d) {
  TelegramRecord t{};
  // A datagram of another size is a test failure and yields a zeroed record instead of a read past
  // its end.
  EXPECT_EQ(d.size(), kCsysDatagramSize);
  if (d.size() == kCsysDatagramSize) telegram_from_wire(d.data() + kCsysHeaderSize, kTelegramSize, t);
  return t;
}

// Both read little-endian fields at the offsets LayoutByOffset fixes: list index at byte 8,
// counter at byte 16.
uint16_t ListIndex(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[8] | d[9] << 8); }
uint16_t Counter(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[16] | d[17] << 8); }

class CsysDaemonTest : public ::testing::Test {
 protected:
  // Peers: 0 the default, main group 145 on the loopback network's
  // broadcast address; 1 main group 5 on 127.0.0.2, which acknowledges; 2
  // main group 6 on 127.0.0.3, which stays silent.
  void Configure(int use_ack) {
    // The daemon receives on m_port and sends to m_port + 1, where the three peer controllers
    // listen.
    m_port = FreePortPair();
    ASSERT_NE(m_port, 0);
    CsysdConfig c{};
    c.m_fuse_it = 1;
    c.UseAck = use_ack;
    c.PortCodeSys = m_port;
    c.HG[0] = 145;
    std::snprintf(c.HG_IP[0], sizeof c.HG_IP[0], "127.255.255.255");
    c.HG[1] = 5;
    std::snprintf(c.HG_IP[1], sizeof c.HG_IP[1], "127.0.0.2");
    c.HG[2] = 6;
    std::snprintf(c.HG_IP[2], sizeof c.HG_IP[2], "127.0.0.3");
    m_host.settings.m_csysd_config.Set(c);
    m_host.settings.m_eibd_config.Edit([](EibdConfig& e) { e.TpUartSleeptime = 0; });
    m_network_peer = std::make_unique<Controller>("0.0.0.0", m_port + 1, true);
    m_acking = std::make_unique<Controller>("127.0.0.2", m_port + 1, true);
    m_silent = std::make_unique<Controller>("127.0.0.3", m_port + 1, false);
    // An ephemeral port the daemon never sends to: this host only sends, and counts as foreign
    // except for peer 0, whose network 127/8 includes it.
    m_foreign = std::make_unique<Controller>("127.0.0.9", 0, false);
    // Only these two acknowledge; m_silent and m_foreign keep daemon_port at 0.
    for (Controller* c : {m_network_peer.get(), m_acking.get()}) c->daemon_port = m_port;
  }
  void Start() {
    m_host.system_clock = true;
    // start returns 1 even when the socket could not be opened, as
    // AFailedBindIsAFailureAndIsRetried shows, so the open socket is checked on its own.
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(m_daemon.m_network.is_open());
  }
  // This runs before the members are destroyed, so the daemon is closed before the controllers'
  // sockets close.
  void TearDown() override { m_daemon.close(); }

  uint16_t m_port = 0;
  RecordingHost m_host;
  CQuorvan_CSYSD m_daemon{m_host};
  std::unique_ptr<Controller> m_network_peer, m_acking, m_silent, m_foreign;
};

TEST_F(CsysDaemonTest, RestartReachesEveryPeerAndWritesGoByMainGroup) {
  Configure(0);
  Start();
  // The restart announcement as the re-initialisation hands it over.
  TelegramRecord restart = Tgm(255, 255, 255);
  // EIS 14 with length 0, data byte 10 and origin 0; the daemon still puts FROM_CSYSD on what it
  // sends.
  restart.eis_typ = 14;
  restart.len = 0;
  restart.data[0] = 10;
  restart.from = 0;
  m_daemon.OnNetvar(restart);
  // The all-255 destination reaches all three peers, the silent one included.
  for (Controller* c : {m_network_peer.get(), m_acking.get(), m_silent.get()}) {
    ASSERT_TRUE(WaitFor([&] { return c->Count() == 1; }));
  }
  std::vector<uint16_t> counters;
  for (Controller* c : {m_network_peer.get(), m_acking.get(), m_silent.get()}) {
    const std::vector<uint8_t> d = c->Received()[0];
    EXPECT_EQ(ListIndex(d), kCsysListIndexSent);
    const TelegramRecord t = Carried(d);
    EXPECT_TRUE(t.IsDestination(255, 255, 255));
    EXPECT_EQ(t.from, FROM_CSYSD);
    EXPECT_EQ(t.data[0], 10);
    counters.push_back(Counter(d));
  }
  // One counter runs across the peers, one step per datagram; arrival order is not fixed, hence
  // the sort.
  std::sort(counters.begin(), counters.end());
  EXPECT_EQ(counters, (std::vector<uint16_t>{1, 2, 3}));

  // By main group; a main group without a peer goes nowhere.
  m_daemon.OnNetvar(Tgm(1, 0, 1));
  m_daemon.OnNetvar(Tgm(5, 0, 1, CMD_READ));
  m_daemon.OnNetvar(Tgm(145, 0, 2));
  ASSERT_TRUE(WaitFor([&] { return m_acking->Count() == 2 && m_network_peer->Count() == 2; }));
  EXPECT_TRUE(Carried(m_acking->Received()[1]).IsDestination(5, 0, 1));
  EXPECT_EQ(Carried(m_acking->Received()[1]).cmd, CMD_READ);
  EXPECT_TRUE(Carried(m_network_peer->Received()[1]).IsDestination(145, 0, 2));
  // Still 1: main group 6 was not addressed and main group 1 has no peer.
  EXPECT_EQ(m_silent->Count(), 1u);
  EXPECT_EQ(m_foreign->Count(), 0u);
}

TEST_F(CsysDaemonTest, ASilentPeerGetsOneRepeatAndTheTimeoutLine) {
  Configure(1);
  // With UseAck 1, the daemon waits up to 2000 ms for each datagram's acknowledgement before its
  // single repeat.
  m_daemon.SetAckWaitMs(2000);
  Start();
  LogCapture log;
  m_daemon.OnNetvar(Tgm(5, 0, 1));
  m_daemon.OnNetvar(Tgm(6, 0, 1));
  m_daemon.OnNetvar(Tgm(145, 0, 1));
  ASSERT_TRUE(WaitFor([&] { return m_network_peer->Count() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return m_silent->Count() == 2; }));
  // Peer 1 acknowledges at once, so its telegram is not repeated.
  EXPECT_EQ(m_acking->Count(), 1u);
  EXPECT_EQ(log.Count("CSYSD:: ACK timeout"), 1);
  // The repeat is the same telegram with the next counter.
  const auto twice = m_silent->Received();
  EXPECT_EQ(std::memcmp(twice[0].data() + kCsysHeaderSize, twice[1].data() + kCsysHeaderSize, kTelegramSize), 0);
  // Each send, the repeat too, takes a fresh counter.
  EXPECT_EQ(Counter(twice[1]), Counter(twice[0]) + 1);
}

// Each wait ends with its acknowledgement, long before its deadline.
TEST_F(CsysDaemonTest, AnAcknowledgementEndsItsWaitAtOnce) {
  Configure(1);
  // A 60 s deadline: had any wait run to it, the six sends would take minutes, so finishing within
  // WaitFor shows each ended on its acknowledgement.
  m_daemon.SetAckWaitMs(60000);
  Start();
  LogCapture log;
  for (uint8_t sub = 1; sub <= 3; ++sub) {
    m_daemon.OnNetvar(Tgm(5, 0, sub));
    m_daemon.OnNetvar(Tgm(145, 0, sub));
  }
  ASSERT_TRUE(WaitFor([&] { return m_acking->Count() == 3 && m_network_peer->Count() == 3; }));
  EXPECT_EQ(log.Count("CSYSD:: ACK timeout"), 0);
}

TEST_F(CsysDaemonTest, AcknowledgementsCountOnlyFromThePeerAddressed) {
  Configure(1);
  Start();
  LogCapture log;
  const std::vector<uint8_t> ack = ControllerDatagram(Tgm(0, 0, 0, CMD_CSYS_ACK));
  // Waiting for peer 2 (127.0.0.3): another host's acknowledgement is not it.
  m_daemon.m_network.ExpectAck(2);
  m_foreign->Send(ack, m_port);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ACK from 127.0.0.9 dropped: not the peer addressed"); }));
  EXPECT_FALSE(m_daemon.m_network.AckSeen());
  m_silent->Send(ack, m_port);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_network.AckSeen(); }));
  // For the network peer, any host of its network answers.
  m_daemon.m_network.ExpectAck(0);
  m_foreign->Send(ack, m_port);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_network.AckSeen(); }));
  m_daemon.m_network.ExpectAck(-1);
  // Acknowledgements are consumed by the link and are not routed as telegrams.
  EXPECT_EQ(m_host.RoutedCount(), 0u);
}

TEST_F(CsysDaemonTest, TelegramsAreTakenOnlyFromThePeerOfTheirMainGroup) {
  Configure(0);
  Start();
  LogCapture log;
  m_acking->Send(ControllerDatagram(Tgm(5, 0, 7, CMD_WRITE, 42)), m_port);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
  const RecordingHost::Routed r = m_host.RoutedTelegrams()[0];
  EXPECT_EQ(r.origin, FROM_CSYSD);
  EXPECT_EQ(r.t.from, FROM_CSYSD);
  EXPECT_TRUE(r.t.IsDestination(5, 0, 7));
  EXPECT_EQ(r.t.data[0], 42);

  m_foreign->Send(ControllerDatagram(Tgm(5, 0, 8)), m_port);        // not the peer of 5
  m_silent->Send(ControllerDatagram(Tgm(5, 0, 9)), m_port);         // a peer, but of 6
  m_acking->Send(ControllerDatagram(Tgm(7, 0, 1)), m_port);         // no peer has 7
  m_acking->Send(ControllerDatagram(Tgm(5, 0, 10), 1232), m_port);  // our own list
  std::vector<uint8_t> cut = ControllerDatagram(Tgm(5, 0, 11));
  // 30 bytes with a length field of 30 pass the length check and fail on size.
  cut.resize(30);
  cut[14] = 30;
  m_acking->Send(cut, m_port);
  // An empty datagram: dropped, and the reader reads on.
  m_acking->Send({}, m_port);
  // Sent last, so once it is routed each datagram sent before it has been read.
  m_foreign->Send(ControllerDatagram(Tgm(145, 0, 3)), m_port);  // a host of the network peer's network
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 2; }));
  EXPECT_TRUE(m_host.RoutedTelegrams()[1].t.IsDestination(145, 0, 3));
  EXPECT_TRUE(log.Contains("telegram for main group 5 from 127.0.0.9 dropped: not its peer"));
  EXPECT_TRUE(log.Contains("datagram of 44 bytes from 127.0.0.2 dropped: wrong list index"));
  // One line a minute per kind: the second foreign telegram and the short
  // datagram went without one.
  EXPECT_EQ(log.Count("not its peer"), 1);
  EXPECT_EQ(log.Count("dropped: not 44 bytes"), 0);
  EXPECT_EQ(log.Count("CSYS_NETWORK::thread_sock_reader - leave"), 0);
}

TEST_F(CsysDaemonTest, AFailedBindIsAFailureAndIsRetried) {
  Configure(0);
  // Bound without SO_REUSEADDR on the daemon's receive port, so the daemon's bind fails.
  const int blocker = UdpSocket("0.0.0.0", m_port, false);
  ASSERT_GE(blocker, 0);
  LogCapture log;
  // A failed bind still lets start return 1; the socket is retried later rather than the start
  // failing.
  ASSERT_EQ(m_daemon.start(), 1);
  EXPECT_TRUE(log.Contains("CSYS_NETWORK::socket_open read- error bind on port: " + std::to_string(m_port)));
  EXPECT_FALSE(log.Contains("CSYS_NETWORK::socket_open- OK"));
  EXPECT_FALSE(m_daemon.m_network.is_open());
  ::close(blocker);
  // Advancing the host clock by the reopen pause triggers the retry, which succeeds because the
  // blocker is already closed.
  m_host.clock.Advance(CQuorvan_CSYSD::kReopenMs);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_network.is_open(); }));
  m_daemon.OnNetvar(Tgm(5, 0, 1));
  ASSERT_TRUE(WaitFor([&] { return m_acking->Count() == 1; }));
}

// The daemon on `port` with one controller, main group 5 on 127.0.0.2,
// which does not acknowledge.
CsysdConfig OneController(uint16_t port) {
  CsysdConfig c{};
  c.m_fuse_it = 1;
  c.UseAck = 0;
  c.PortCodeSys = port;
  // Only slot 1 is filled; slot 0, the default, stays unconfigured.
  c.HG[1] = 5;
  std::snprintf(c.HG_IP[1], sizeof c.HG_IP[1], "127.0.0.2");
  return c;
}

// The daemon with one controller: write i goes to 5/0/i. The link goes
// down as after a receive error, and the worker sets it up again 10 s
// later.
class CsysRig : public LineRig {
 public:
  CsysRig() {
    m_port = FreePortPair();
    // FreePortPair leaves port + 1 free for the controller, where the daemon sends.
    host.settings.m_csysd_config.Set(OneController(m_port));
    host.settings.m_eibd_config.Edit([](EibdConfig& e) { e.TpUartSleeptime = 0; });
    m_controller = std::make_unique<Controller>("127.0.0.2", m_port + 1, false);
  }
  void Start() override {
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(m_daemon.m_network.is_open());
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return Tgm(5, 0, static_cast<uint8_t>(i)); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const auto& d : m_controller->Received()) taken.push_back(Carried(d).dst_addr[2]);
    return taken;
  }
  bool Remove_Unit() override {
    // Moving the controller to main group 6 leaves writes to 5/0/i without a peer.
    host.settings.m_csysd_config.Edit([](CsysdConfig& c) { c.HG[1] = 6; });  // the controller serves 6 instead
    return true;
  }
  // Waits for the reader thread to leave, as after a receive error; the link stays down until it
  // is reopened.
  void Device_Away() override { m_daemon.m_network.wait_thread_leave(); }
  // The reopen pause elapses on the host clock, so the worker sets the link up again.
  void Device_Back() override { host.clock.Advance(CQuorvan_CSYSD::kReopenMs); }

 private:
  uint16_t m_port = 0;
  std::unique_ptr<Controller> m_controller;
  CQuorvan_CSYSD m_daemon{host};
};

// The daemon with one controller: datagram i carries a write to 5/0/i.
class CsysReceiverRig : public ReceiverRig {
 public:
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  uint16_t Free_Port() override { return FreePortPair(); }
  void Listen(uint16_t port) override {
    host.settings.m_csysd_config.Set(OneController(port));
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(m_daemon.m_network.is_open());
  }
  int Switch_Off() override {
    host.settings.m_csysd_config.Edit([](CsysdConfig& c) { c.m_fuse_it = 0; });
    // Reports start's result with the driver switched off in the configuration.
    return m_daemon.start();
  }
  void Send(uint16_t port, int i) override {
    m_controller.Send(ControllerDatagram(Tgm(5, 0, static_cast<uint8_t>(i))), port);
  }
  std::vector<int> Routed() override {
    std::vector<int> out;
    for (const auto& r : host.RoutedTelegrams()) out.push_back(r.t.dst_addr[2]);
    return out;
  }
  bool Busy() const override { return true; }

 private:
  Controller m_controller{"127.0.0.2", 0, false};
  CQuorvan_CSYSD m_daemon{host};
};

// Runs the shared kept-receiver cases against this rig under the name CSYS_NETWORK.
INSTANTIATE_TEST_SUITE_P(Csys, KeptReceiver, ::testing::Values(ReceiverRowFor<CsysReceiverRig>("CSYS_NETWORK")),
                         ReceiverRowName);

// Runs the shared line-stage cases against CsysRig with WhileAway::kWaits, where the DMX row uses
// kIsState.
INSTANTIATE_TEST_SUITE_P(Csys, LineStage,
                         ::testing::Values(LineRowFor<CsysRig>("CSYSD", "the CODESYS controllers", "the CODESYS link",
                                                               WhileAway::kWaits)),
                         LineRowName);

}  // namespace
