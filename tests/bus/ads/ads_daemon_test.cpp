// The ADS daemon and its client against the PLC simulator
// (tests/support/ads_plc_sim.py) on a loopback port of its own: connect,
// read all, subscribe, notifications into telegrams, telegrams into writes,
// a lost connection or ReadState, malformed packets, and a close while the
// worker is busy.
#include "bus/ads/ads_daemon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "settings/settings.h"
#include "tests/bus/ads/ads_test_variables.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b) {
  std::string s;
  char two[3];
  for (uint8_t c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A packet from the PLC to the client.
Bytes Packet(uint16_t command, const Bytes& data) {
  AmsHeader h;
  h.command = command;
  h.state_flags = 5;
  uint8_t buf[kAdsPacketSize];
  const std::size_t n = ams_build_packet(h, data.data(), data.size(), buf);
  return Bytes(buf, buf + n);
}

// Notification data: one sample per stamp.
Bytes Notification(uint32_t handle, const Bytes& value, uint32_t stamps = 1) {
  Bytes body;
  for (uint32_t s = 0; s < stamps; ++s) {
    Put32(body, 0);
    Put32(body, 0);
    Put32(body, 1);
    Put32(body, handle);
    Put32(body, static_cast<uint32_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
  }
  Bytes n;
  Put32(n, static_cast<uint32_t>(body.size() + 4));
  Put32(n, stamps);
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

// The simulated controller on loopback, with the AMS addresses it answers to.
AdsConfig LoopbackPlc() {
  AdsConfig c{};
  c.m_use_it = 1;
  std::snprintf(c.m_str_ip_sps, sizeof c.m_str_ip_sps, "127.0.0.1");
  std::snprintf(c.m_str_ams_sps, sizeof c.m_str_ams_sps, "127.0.0.1.1.1");
  std::snprintf(c.m_str_ams_lokal, sizeof c.m_str_ams_lokal, "127.0.0.2.1.1");
  c.m_port_sps = 851;
  return c;
}

class AdsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_sim.Start("ads_plc_sim.py", {"--port", "0"}));
    m_port = std::stoi(m_sim.Events("ready ")[0]);
    m_host.system_clock = true;
  }
  void TearDown() override {
    m_daemon.close();
    m_sim.Stop();
    m_host.settings.m_daemon_config.LogAds = 0;
  }

  void Start(std::vector<AdsVariable> vars, int plc_typ = 0) {
    AdsConfig c = LoopbackPlc();
    c.m_plc_typ = plc_typ;
    c.variables = std::move(vars);
    m_host.settings.m_ads_config.Set(c);
    m_daemon.SetPlcPort(m_port);
    ASSERT_EQ(m_daemon.start(), 1);
  }
  bool Sim(const std::string& command) { return m_sim.Command(command); }
  bool SimSaw(const std::string& prefix, std::size_t times) {
    return m_sim.WaitFor(prefix, 20000, times);
  }
  // Seconds from the tick thread, as many as the test wants.
  void Tick(int seconds) {
    for (int i = 0; i < seconds; ++i) m_daemon.Thread_OnTimer_1s();
  }
  std::shared_ptr<CADS_Linux> Client() { return m_daemon.Client(); }

  SimProcess m_sim;
  int m_port = 0;
  RecordingHost m_host;
  CQuorvan_ADS m_daemon{m_host};
};

TEST_F(AdsDaemonTest, ReadsEveryVariableSubscribesAndPublishesNotifications) {
  ASSERT_TRUE(Sim("set 16416 0 34127856"));
  ASSERT_TRUE(Sim("set 16416 100 0000c03f"));
  ASSERT_TRUE(Sim("set 16416 200 feff"));
  Start({Var("A", kAdsPlcToBus, kAdsElementU16, 2, 2, 10, 0), Var("B", kAdsBusToPlc, kAdsElementFloat, 4, 1, 20, 100),
         Var("C", kAdsBothWays, kAdsElementI16, 2, 1, 30, 200), Var("D", 5, kAdsElementU8, 1, 1, 40, 300)});
  ASSERT_TRUE(SimSaw("add ", 2));
  // A: read and first notification, two units each; B: read only; C: read
  // and first notification; D takes no part.
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 7; }));
  EXPECT_EQ(m_sim.Count("read "), 3u);
  EXPECT_EQ(m_sim.Events("add ")[0], "1 16416 0 4 4");
  EXPECT_EQ(m_sim.Events("add ")[1], "2 16416 200 2 4");
  double at[256] = {};
  int count[256] = {};
  for (const auto& r : m_host.RoutedTelegrams()) {
    EXPECT_EQ(r.origin, FROM_ADS);
    at[r.t.dst_addr[2]] = Value(r.t);
    ++count[r.t.dst_addr[2]];
  }
  EXPECT_EQ(count[10], 2);
  EXPECT_EQ(at[10], 0x1234);
  EXPECT_EQ(at[11], 0x5678);
  EXPECT_EQ(count[20], 1);
  EXPECT_EQ(at[20], 1.5);
  EXPECT_EQ(count[30], 2);
  EXPECT_EQ(at[30], -2);

  // The PLC changes a value: the notification becomes telegrams.
  ASSERT_TRUE(Sim("set 16416 2 0100"));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 9; }));
  const TelegramRecord last = m_host.Telegrams().back();
  EXPECT_TRUE(last.IsDestination(3, 1, 11));
  EXPECT_EQ(Value(last), 1);
  EXPECT_EQ(Client()->PendingReads(), 0u);
}

TEST_F(AdsDaemonTest, TelegramsBecomeWritesAtTheirOffsetInEachType) {
  Start({Var("u8", kAdsBusToPlc, kAdsElementU8, 1, 1, 1, 0), Var("u8b", kAdsBusToPlc, kAdsElementU8b, 1, 1, 2, 1),
         Var("u16", kAdsBusToPlc, kAdsElementU16, 2, 1, 3, 2), Var("u32", kAdsBusToPlc, kAdsElementU32, 4, 1, 4, 4),
         Var("i16", kAdsBusToPlc, kAdsElementI16, 2, 1, 5, 8), Var("u16b", kAdsBusToPlc, kAdsElementU16b, 2, 1, 6, 10),
         Var("i32", kAdsBusToPlc, kAdsElementI32, 4, 1, 7, 12), Var("f", kAdsBusToPlc, kAdsElementFloat, 4, 1, 8, 16),
         Var("raw", kAdsBusToPlc, kAdsElementRaw, 4, 1, 9, 20), Var("run", kAdsBothWays, kAdsElementU16, 2, 3, 100, 100)},
        1);
  ASSERT_TRUE(SimSaw("add ", 1));
  ASSERT_TRUE(WaitFor([&] { return Client()->PendingReads() == 0 && m_sim.Count("read ") == 10; }));
  const struct {
    uint8_t sub;
    double value;
    const char* write;
  } cases[] = {
      {1, 300, "16416 0 ff"},         // saturates
      {2, 7, "16416 1 07"},
      {3, 4660, "16416 2 3412"},
      {4, -5, "16416 4 00000000"},    // unsigned: 0
      {5, -2, "16416 8 feff"},
      {6, 70000, "16416 10 ffff"},
      {7, -100000, "16416 12 6079feff"},
      {8, 1.0, "16416 16 803f0000"},  // halves swapped
      {9, 1.5, "16416 20 3fc00000"},  // the telegram's bytes
      {102, 9, "16416 104 0900"},     // the third element of the run
  };
  for (const auto& c : cases) m_daemon.OnNetvar(Write(c.sub, c.value));
  ASSERT_TRUE(SimSaw("write ", 10));
  const std::vector<std::string> writes = m_sim.Events("write ");
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(writes[i], cases[i].write) << i;
}

TEST_F(AdsDaemonTest, ALostConnectionOrReadStateReconnectsAndResubscribes) {
  LogCapture log;
  ASSERT_TRUE(Sim("set 16416 0 0500"));
  Start({Var("A", kAdsPlcToBus, kAdsElementU16, 2, 1, 10, 0)});
  ASSERT_TRUE(SimSaw("add ", 1));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 2; }));

  // The PLC drops the connection.
  ASSERT_TRUE(Sim("drop"));
  ASSERT_TRUE(SimSaw("connect", 2));
  ASSERT_TRUE(SimSaw("add ", 2));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 4; }));
  EXPECT_TRUE(log.Contains("ADS_LINUX::ADS_ReadBytes error - rc=0"));

  // ReadState every 4 s: answered, the connection stays. Each answer is
  // in before the next seconds pass.
  m_host.settings.m_daemon_config.LogAds = 1;
  const char* answered = "ADS_LINUX::cmdADSreadState - ADS State: 5";
  Tick(4);
  ASSERT_TRUE(WaitFor([&] { return log.Count(answered) == 1; }));
  Tick(4);
  ASSERT_TRUE(WaitFor([&] { return log.Count(answered) == 2; }));
  // The simulator's lines come through a pipe and may trail its answers.
  ASSERT_TRUE(SimSaw("readstate", 2));
  EXPECT_EQ(m_sim.Count("readstate"), 2u);
  EXPECT_EQ(m_sim.Count("connect"), 2u);

  // Unanswered: the next one finds the PLC gone, and the client starts over.
  ASSERT_TRUE(Sim("readstate silent"));
  Tick(4);
  ASSERT_TRUE(SimSaw("readstate", 3));
  Tick(4);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ADS_LINUX::ADS_ReadState - no answer, closing the connection"); }));
  ASSERT_TRUE(SimSaw("connect", 3));
  ASSERT_TRUE(SimSaw("add ", 3));
  // The old subscription went with its connection.
  ASSERT_TRUE(SimSaw("delete ", 1));
  EXPECT_EQ(Client()->Notifications(), 1u);
}

TEST_F(AdsDaemonTest, MalformedPacketsAreDroppedAndSplitOnesTakenWhole) {
  LogCapture log;
  m_host.settings.m_daemon_config.LogAds = 1;
  Start({Var("A", kAdsPlcToBus, kAdsElementU16, 2, 2, 10, 0)});
  ASSERT_TRUE(SimSaw("add ", 1));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 4; }));

  Bytes run_past = Notification(1, {1, 0, 2, 0});
  qv::put_u32le(run_past.data() + 8 + 8 + 4 + 4, 40);  // a sample of 40 bytes, 4 there
  Bytes stamps = Notification(1, {1, 0});
  qv::put_u32le(stamps.data() + 4, 1001);
  ASSERT_TRUE(Sim("raw " + Hex(Packet(ADSSRVID_DEVICENOTE, stamps))));
  ASSERT_TRUE(Sim("raw " + Hex(Packet(ADSSRVID_DEVICENOTE, run_past))));
  ASSERT_TRUE(Sim("raw " + Hex(Packet(12, {}))));
  ASSERT_TRUE(Sim("raw " + Hex(Packet(ADSSRVID_READ, {0, 0, 0, 0, 2, 0, 0, 0, 1, 2}))));
  ASSERT_TRUE(Sim("raw " + Hex(Packet(ADSSRVID_DEVICENOTE, Notification(99, {1, 0, 2, 0})))));
  // One notification in two parts, the second a moment later.
  const Bytes whole = Packet(ADSSRVID_DEVICENOTE, Notification(1, {7, 0, 8, 0}));
  ASSERT_TRUE(Sim("raw " + Hex(Bytes(whole.begin(), whole.begin() + 20))));
  ASSERT_TRUE(Sim("raw " + Hex(Bytes(whole.begin() + 20, whole.end()))));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 6; }));
  EXPECT_EQ(Value(m_host.Telegrams()[4]), 7);
  EXPECT_EQ(Value(m_host.Telegrams()[5]), 8);
  EXPECT_TRUE(log.Contains("pns->stamps==0(1001) || pns->stamps > 1000(1001)"));
  EXPECT_TRUE(log.Contains("ADS_LINUX::On_ADS_DeviceNotification - runs past its data"));
  EXPECT_TRUE(log.Contains("ADS_LINUX::unknown command; 0xc"));
  EXPECT_TRUE(log.Contains("ADS_LINUX::On_ADS_ReadReq: Read response without request"));
  EXPECT_TRUE(log.Contains("ADS_LINUX::On_ADS_DeviceNotification - handle not found: 99"));
  EXPECT_EQ(m_sim.Count("connect"), 1u);

  // More data than a packet holds: the connection is given up and made anew.
  Bytes too_long = Packet(ADSSRVID_DEVICENOTE, {});
  qv::put_u32le(too_long.data() + 2, 32 + 3000);
  qv::put_u32le(too_long.data() + 26, 3000);
  ASSERT_TRUE(Sim("raw " + Hex(too_long)));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ADS_LINUX::ADS_ReadBytes: remaining > maxDataLen: 3000"); }));
  ASSERT_TRUE(SimSaw("connect", 2));
  ASSERT_TRUE(SimSaw("add ", 2));
}

TEST_F(AdsDaemonTest, PendingReadsGoWithTheirConnection) {
  ASSERT_TRUE(Sim("reads silent"));
  Start({Var("A", kAdsBusToPlc, kAdsElementU8, 1, 1, 1, 0), Var("B", kAdsBusToPlc, kAdsElementU8, 1, 1, 2, 1),
         Var("C", kAdsBusToPlc, kAdsElementU8, 1, 1, 3, 2)});
  ASSERT_TRUE(SimSaw("read ", 3));
  ASSERT_TRUE(WaitFor([&] { return Client()->PendingReads() == 3; }));
  ASSERT_TRUE(Sim("drop"));
  ASSERT_TRUE(SimSaw("read ", 6));
  // Three, not six: the reads of the first connection went with it.
  ASSERT_TRUE(WaitFor([&] { return Client()->PendingReads() == 3; }));
  EXPECT_EQ(Client()->PendingReads(), 3u);
}

TEST_F(AdsDaemonTest, TheClientOutlivesAWorkerThatAClosingCannotStop) {
  LogCapture log;
  ASSERT_TRUE(Sim("reads silent"));
  std::vector<AdsVariable> vars;
  for (uint8_t i = 0; i < 6; ++i) vars.push_back(Var("slow", kAdsPlcToBus, kAdsElementU8, 1, 1, i, i));
  Start(vars);
  ASSERT_TRUE(SimSaw("read ", 1));
  // Each variable waits a second for its read: the worker outlasts the
  // close's two seconds and ends only when the client is disposed.
  m_daemon.close();
  EXPECT_TRUE(log.Contains("DAEMOND::stop_thread - ADS - worker still busy"));
  EXPECT_EQ(m_daemon.Client(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return m_daemon.m_thread_running.load() == 0; }));
  ASSERT_TRUE(SimSaw("disconnect", 1));

  // And the daemon starts again.
  ASSERT_TRUE(Sim("reads answer"));
  const std::size_t adds = m_sim.Count("add ");
  Start({Var("A", kAdsPlcToBus, kAdsElementU8, 1, 1, 1, 0)});
  ASSERT_TRUE(SimSaw("add ", adds + 1));
  EXPECT_EQ(m_sim.Count("connect"), 2u);
}

// The daemon with a PLC simulator: write i goes to element i of a run of
// 16-bit words that flows to the PLC, at offset 2 i. The PLC goes away
// with its simulator, and a new one comes back on the same port.
class AdsRig : public LineRig {
 public:
  AdsRig() {
    host.system_clock = true;
    NewPlc(0);
    AdsConfig c = LoopbackPlc();
    c.variables = {Var("run", kAdsBusToPlc, kAdsElementU16, 2, 30, 0, 0)};
    host.settings.m_ads_config.Set(c);
    m_daemon.SetPlcPort(m_port);
  }
  void Start() override {
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_daemon.Client() != nullptr && m_daemon.Client()->Connected(); }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return ::Write(static_cast<uint8_t>(i), i + 1); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const auto& plc : m_plcs) {
      for (const std::string& w : plc->Events("write ")) {
        unsigned group = 0, offset = 0;
        if (std::sscanf(w.c_str(), "%u %u", &group, &offset) == 2) taken.push_back(static_cast<int>(offset / 2));
      }
    }
    return taken;
  }
  bool Remove_Unit() override {
    host.settings.m_ads_config.Edit([](AdsConfig& c) { c.variables.clear(); });
    return true;
  }
  void Device_Away() override {
    m_plcs.back()->Stop();
    ASSERT_TRUE(WaitFor([&] { return m_daemon.Client() == nullptr || !m_daemon.Client()->Connected(); }));
  }
  void Device_Back() override { NewPlc(m_port); }

 private:
  void NewPlc(int port) {
    m_plcs.push_back(std::make_unique<SimProcess>());
    ASSERT_TRUE(m_plcs.back()->Start("ads_plc_sim.py", {"--port", std::to_string(port)}));
    m_port = std::stoi(m_plcs.back()->Events("ready ")[0]);
  }

  std::vector<std::unique_ptr<SimProcess>> m_plcs;
  int m_port = 0;
  CQuorvan_ADS m_daemon{host};
};

INSTANTIATE_TEST_SUITE_P(Ads, LineStage,
                         ::testing::Values(LineRowFor<AdsRig>("ADS", "the PLC", "the PLC connection",
                                                              WhileAway::kWaits)),
                         LineRowName);

}  // namespace
