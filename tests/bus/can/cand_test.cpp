// The CAN daemon on the loopback CAN bus, against a node simulator on
// another endpoint of the same bus: node frames become telegrams, written
// telegrams become output frames, the cyclic resend and re-read, SDO reads
// and writes from the panels, and the segmented download with its
// acknowledgements, its time-out and the refusals that keep it sound.
#include "bus/can/cand.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/eis_codec.h"
#include "foundation/platform.h"
#include "foundation/wake_event.h"
#include "settings/settings.h"
#include "tests/bus/can/node_sim.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

using cantest::Data;
using cantest::Frame;
using cantest::NodeSim;
using cantest::Words;

TelegramRecord Tgm(uint8_t cmd, int main, int middle, int sub, double value, unsigned eis) {
  const uint8_t dst[3] = {static_cast<uint8_t>(main), static_cast<uint8_t>(middle), static_cast<uint8_t>(sub)};
  const uint8_t src[3] = {1, 1, 10};
  TelegramRecord t;
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  return t;
}

// A link that opens but can send nothing: the board's socket with a full
// queue.
class FullLink : public CCanLink {
 public:
  bool Open(const char*, qv::NetError*) override { return m_open = true; }
  void Close() override {
    m_open = false;
    m_wake.Wake();
  }
  bool IsOpen() const override { return m_open; }
  int Send(const CanFrame&, qv::NetError* err) override {
    if (err) {
      err->call = "send";
      err->code = ENOBUFS;
    }
    return -1;
  }
  int Receive(CanFrame&, int timeout_ms, qv::NetError*) override {
    m_wake.Wait(timeout_ms);
    return m_open ? 0 : -1;
  }
  void Wake() override { m_wake.Wake(); }

 private:
  std::atomic<bool> m_open{false};
  qv::WakeEvent m_wake;
};

class FullLinkPlatform : public CPlatform {
 public:
  std::unique_ptr<CCanLink> Can_Link() override { return std::make_unique<FullLink>(); }
};

// The board's link on the loopback bus, whose open or receive fails while
// the test says so: an interface that is missing, or fails under the
// reader. It counts the failures it made.
class GatePlatform : public CPlatform {
 public:
  std::unique_ptr<CCanLink> Can_Link() override {
    auto link = std::make_unique<Link>(CPlatform::Can_Link(), *this);
    last = link.get();
    return link;
  }

  std::atomic<bool> refuse_open{false};
  std::atomic<bool> fail_receive{false};
  std::atomic<int> refused_opens{0};
  std::atomic<int> failed_receives{0};
  std::atomic<CCanLink*> last{nullptr};  // the link made last

 private:
  class Link : public CCanLink {
   public:
    Link(std::unique_ptr<CCanLink> inner, GatePlatform& gate) : m_inner(std::move(inner)), m_gate(gate) {}
    bool Open(const char* interface, qv::NetError* err) override {
      if (!m_gate.refuse_open) return m_inner->Open(interface, err);
      ++m_gate.refused_opens;
      if (err) *err = qv::NetError{"socket", ENODEV};
      return false;
    }
    void Close() override { m_inner->Close(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    int Send(const CanFrame& frame, qv::NetError* err) override { return m_inner->Send(frame, err); }
    int Receive(CanFrame& frame, int timeout_ms, qv::NetError* err) override {
      if (!m_gate.fail_receive) return m_inner->Receive(frame, timeout_ms, err);
      ++m_gate.failed_receives;
      if (err) *err = qv::NetError{"recv", ENETDOWN};
      return -1;
    }
    void Wake() override { m_inner->Wake(); }

   private:
    std::unique_ptr<CCanLink> m_inner;
    GatePlatform& m_gate;
  };
};

class CandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_platform.can_loopback = &m_bus;
    m_host.platform = &m_platform;
    m_config.UseCand = 1;
    m_config.BaseAddrHG = 170;
    m_config.Sleeptime = 20;
    m_config.ZyklSenden = 0;
    m_config.NodeId = 127;
    m_config.HG = 250;
    m_config.DownloadCode = 0xCAFEBABE;
    m_host.settings.m_daemon_config.LogCanRead = 0;
    m_host.settings.m_daemon_config.LogCanWrite = 0;
  }
  void TearDown() override {
    m_cand.reset();
    m_host.settings.m_cand_config.Set(CandConfig{});
    m_host.settings.m_daemon_config.LogCanRead = 0;
    m_host.settings.m_daemon_config.LogCanWrite = 0;
  }

  void Start() {
    m_host.settings.m_cand_config.Set(m_config);
    m_cand = std::make_unique<CQuorvan_CAND>(m_host);
    ASSERT_EQ(m_cand->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_log.Contains("CAND::Thread_Init ok"); }));
    ASSERT_TRUE(WaitFor([&] { return m_log.Contains("CAND::thread_can_read - enter"); }));
  }
  void Message(int32_t typ, const std::vector<uint8_t>& payload, int32_t sock = 77) {
    m_cand->ON_DATA_READ_SERVER(typ, static_cast<int32_t>(payload.size()), payload.empty() ? nullptr : payload.data(),
                                sock);
  }
  // Waits until n telegrams have been routed.
  bool Routed(std::size_t n) {
    return WaitFor([&] { return m_host.RoutedCount() >= n; });
  }
  // A frame that produces a telegram; once it is routed, everything the
  // daemon was sent before it has been handled.
  void Sentinel() {
    const std::size_t before = m_host.RoutedCount();
    m_sim.Send(Frame(kCanIdDigitalInputs + 30, {0}));
    ASSERT_TRUE(Routed(before + 2));
  }
  static CanFrame Analog(uint32_t id, std::initializer_list<double> values) {
    CanFrame f = Frame(id, {});
    int i = 0;
    for (double v : values) qv::put_u16be(f.data + 2 * i++, knx_float_encode(v));
    return f;
  }
  static double Value(const TelegramRecord& t) { return eis_decode(t.eis_typ, t.data, 0); }

  CCanLoopbackBus m_bus;
  GatePlatform m_platform;
  RecordingHost m_host;
  LogCapture m_log;
  NodeSim m_sim{m_bus};
  CandConfig m_config{};
  std::unique_ptr<CQuorvan_CAND> m_cand;
};

TEST_F(CandTest, NodeFramesBecomeTelegramsOnTheNodeAddresses) {
  Start();
  const bool r5308 = qvtest::kRelease5308;
  const int32_t ticks = m_host.WatchdogTicks(WatchdogSwitch::Can);
  m_sim.Send(Analog(0x283, {21.5, 0, -3, 100}));
  ASSERT_TRUE(Routed(r5308 ? 3 : 4));
  std::vector<RecordingHost::Routed> got = m_host.RoutedTelegrams();
  const TelegramRecord& first = got[0].t;
  EXPECT_EQ(got[0].origin, FROM_CAND);
  EXPECT_TRUE(first.IsDestination(170, 3, 1));
  EXPECT_EQ(first.eis_typ, EIS_5);
  EXPECT_EQ(first.cmd, CMD_WRITE);
  EXPECT_DOUBLE_EQ(Value(first), 21.5);
  EXPECT_EQ(std::memcmp(first.src_addr, m_host.sender, 3), 0);
  if (r5308) {
    // Only changes: the 0 of channel 2 equals the cleared image.
    EXPECT_TRUE(got[1].t.IsDestination(170, 3, 3));
  } else {
    EXPECT_TRUE(got[1].t.IsDestination(170, 3, 2));
    EXPECT_EQ(got[1].t.cmd, CMD_RESPONSE) << "a first 0 equals the cleared image";
    EXPECT_TRUE(got[3].t.IsDestination(170, 3, 4));
    EXPECT_DOUBLE_EQ(Value(got[3].t), 100);
  }
  EXPECT_GT(m_host.WatchdogTicks(WatchdogSwitch::Can), ticks) << "received frames count for the watchdog";

  // The same values again: repeated as responses, or (5.308) not at all.
  m_host.Clear();
  m_sim.Send(Analog(0x283, {21.5, 0, -3, 100}));
  m_sim.Send(Analog(0x383, {1.5, 0, 0, 0}));
  if (!r5308) {
    ASSERT_TRUE(Routed(8));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m_host.Telegrams()[i].cmd, CMD_RESPONSE);
    EXPECT_TRUE(m_host.Telegrams()[4].IsDestination(170, 3, 5));
    EXPECT_EQ(m_host.Telegrams()[4].cmd, CMD_WRITE);
  } else {
    ASSERT_TRUE(Routed(1));
    EXPECT_TRUE(m_host.Telegrams()[0].IsDestination(170, 3, 5));
  }

  // Digital inputs: both bits, always as writes.
  m_host.Clear();
  for (int i = 0; i < 2; ++i) m_sim.Send(Frame(0x183, {3}));
  ASSERT_TRUE(Routed(4));
  for (const TelegramRecord& t : m_host.Telegrams()) {
    EXPECT_EQ(t.cmd, CMD_WRITE);
    EXPECT_EQ(t.eis_typ, EIS_1);
    EXPECT_EQ(t.data[0], 1);
  }
  EXPECT_TRUE(m_host.Telegrams()[0].IsDestination(170, 3, 9));
  EXPECT_TRUE(m_host.Telegrams()[1].IsDestination(170, 3, 10));

  // Without m_reread_outputs and Receive, read-back outputs and the other
  // server's telegrams are dropped; so is a frame of nobody.
  m_host.Clear();
  m_sim.Send(Frame(0x203, {1, 2, 3, 4, 5, 6, 7, 8}));
  m_sim.Send(Frame(0x303, {9}));
  m_sim.Send(Frame(0x67F, {0, 2, 4, 5, 0, 0, 0x48, 0x41}));
  m_sim.Send(Frame(0x123, {1}));
  Sentinel();
  EXPECT_EQ(m_host.RoutedCount(), 2u);
}

TEST_F(CandTest, ReadBackOutputsAndInterServerTelegramsWhenSwitchedOn) {
  m_config.m_reread_outputs = 1;
  m_config.Receive = 1;
  Start();
  m_sim.Send(Frame(0x203, {1, 2, 3, 4, 5, 6, 7, 8}));
  m_sim.Send(Frame(0x303, {9}));
  ASSERT_TRUE(Routed(9));
  const auto got = m_host.Telegrams();
  for (int k = 0; k < 9; ++k) {
    EXPECT_TRUE(got[k].IsDestination(170, 3, 11 + k)) << k;
    EXPECT_EQ(got[k].eis_typ, EIS_14);
    EXPECT_EQ(got[k].cmd, CMD_WRITE);
    EXPECT_DOUBLE_EQ(Value(got[k]), k + 1);
  }
  m_host.Clear();
  CanFrame inter = Frame(0x67F, {0, 2, 4, 5});
  qv::put_f32le(inter.data + 4, 12.5f);
  m_sim.Send(inter);
  ASSERT_TRUE(Routed(1));
  const TelegramRecord t = m_host.Telegrams()[0];
  EXPECT_TRUE(t.IsDestination(250, 4, 5));
  EXPECT_EQ(t.eis_typ, EIS_9);
  EXPECT_EQ(t.cmd, CMD_WRITE);
  EXPECT_DOUBLE_EQ(Value(t), 12.5);
  EXPECT_EQ(m_host.RoutedTelegrams()[0].origin, FROM_CAND);
}

TEST_F(CandTest, WrittenTelegramsBecomeOutputFrames) {
  Start();
  const int32_t ticks = m_host.WatchdogTicks(WatchdogSwitch::Can);
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 11, 100, EIS_6));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x303) == 1; }));
  ASSERT_EQ(m_sim.Count(0x203), 1u);
  EXPECT_EQ(Data(m_sim.Frames(0x203)[0]), (std::vector<uint8_t>{254, 0, 0, 0, 0, 0, 0, 0}))
      << "100 % is 254 with the nodes' single-precision factor";
  EXPECT_EQ(Data(m_sim.Frames(0x303)[0]), (std::vector<uint8_t>(8, 0)));
  EXPECT_GT(m_host.WatchdogTicks(WatchdogSwitch::Can), ticks) << "sent frames count for the watchdog";

  // Out of range saturates instead of wrapping.
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 19, 300.0, EIS_9));
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 12, -5.0, EIS_9));
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 13, 1e12, EIS_9));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x303) == 4; }));
  EXPECT_EQ(m_sim.Frames(0x303)[1].data[0], 255) << "300 is full output, not 44";
  EXPECT_EQ(Data(m_sim.Frames(0x203)[3]), (std::vector<uint8_t>{254, 0, 255, 0, 0, 0, 0, 0}));

  // Nothing for other channels, nodes, main groups or commands.
  for (const TelegramRecord& t :
       {Tgm(CMD_WRITE, 170, 3, 10, 1, EIS_14), Tgm(CMD_WRITE, 170, 3, 20, 1, EIS_14),
        Tgm(CMD_WRITE, 170, 32, 11, 1, EIS_14), Tgm(CMD_WRITE, 171, 3, 11, 1, EIS_14),
        Tgm(CMD_READ, 170, 3, 11, 1, EIS_14), Tgm(CMD_RESPONSE, 170, 3, 11, 1, EIS_14)})
    m_cand->OnNetvar(t);
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 31, 18, 7, EIS_14));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x31F) == 1; }));
  EXPECT_EQ(m_sim.Frames(0x21F)[0].data[7], 7);
  EXPECT_EQ(m_sim.Total(), 10u);
}

TEST_F(CandTest, InterServerSendTakesPrecedenceOnItsMainGroup) {
  m_config.Send = 1;
  m_config.HG = 170;
  m_host.settings.m_daemon_config.LogCanWrite = 1;
  Start();
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 11, 50, EIS_6));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x67F) == 1; }));
  const CanFrame f = m_sim.Frames(0x67F)[0];
  EXPECT_EQ(f.data[0], 0);
  EXPECT_EQ(f.data[1], CMD_WRITE);
  EXPECT_EQ(f.data[2], 3);
  EXPECT_EQ(f.data[3], 11);
  EXPECT_NEAR(qv::get_f32le(f.data + 4), 127.0, 1.0) << "EIS 6 percent times 2.55";
  EXPECT_TRUE(m_log.Contains("CAN(INTER_SVR)->"));
  EXPECT_EQ(m_sim.Count(0x203), 0u);
}

TEST_F(CandTest, CyclicResendReachesPresentNodesAndTheRereadAsksAll) {
  m_config.ZyklSenden = 1;
  m_config.Sleeptime = 0;
  m_sim.SetObject(5, kSdoIndexClientFirst, 1, 0x1234);
  Start();
  // SDO data of node 5 makes it present; only 0x2511..0x25FF reach the clients.
  m_sim.Send(Frame(0x605, {0x43, 0x10, 0x25, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
  m_sim.Send(Frame(0x605, {0x4B, 0x00, 0x26, 1, 1, 0}));
  Sentinel();
  m_cand->Thread_OnTimer_1s();
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x305) >= 1; }));
  EXPECT_EQ(m_sim.Count(0x205), m_sim.Count(0x305));
  EXPECT_EQ(m_sim.Count(0x204) + m_sim.Count(0x206) + m_sim.Count(0x200), 0u) << "absent nodes get no resend";
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Read_Ok).empty());

  // The one re-read, 10 s after the start: object 0x2511/1 of every node.
  for (int i = 0; i < 9; ++i) m_cand->Thread_OnTimer_1s();
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x61F) == 1; }));
  for (int n = 0; n < kCanNodes; ++n) {
    const auto reads = m_sim.Frames(kCanIdSdo + n);
    ASSERT_EQ(reads.size(), 1u) << n;
    EXPECT_EQ(Data(reads[0]), (std::vector<uint8_t>{0x40, 0x11, 0x25, 1, 0, 0, 0, 0}));
  }
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Read_Ok).size() == 1; }));
  const auto msg = m_host.Messages(netmsg::Can_Sdo_Read_Ok)[0];
  EXPECT_EQ(msg.target, 0);
  auto expected = Words({5, 0x2511, 1, 4, 0x1234});
  expected.resize(32, 0);
  EXPECT_EQ(msg.payload, expected);
  for (int i = 0; i < 12; ++i) m_cand->Thread_OnTimer_1s();
  EXPECT_EQ(m_sim.Count(0x61F), 1u) << "no second re-read";
}

TEST_F(CandTest, SdoReadAndWriteFromPanels) {
  m_sim.SetObject(5, 0x2520, 3, 0xBEEF);
  Start();
  auto write = Words({5, 0x2100, 3, 2}, {0x34, 0x12, 0x56, 0x78});
  write.resize(32, 0);
  Message(netmsg::Can_Sdo_Write, write);
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Write_Ok).size() == 1; }));
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Write_Ok)[0].payload, write);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Write_Ok)[0].target, 77);
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x605) == 1; }));
  EXPECT_EQ(Data(m_sim.Frames(0x605)[0]), (std::vector<uint8_t>{0x2B, 0x00, 0x21, 3, 0x34, 0x12, 0, 0}));

  // Size 5 builds no frame and answers the sender with the error.
  auto bad = Words({5, 0x2100, 3, 5});
  bad.resize(32, 0);
  Message(netmsg::Can_Sdo_Write, bad);
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Write_Error).size() == 1; }));
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Write_Error)[0].target, 77);
  // Any length but 32 is ignored.
  Message(netmsg::Can_Sdo_Write, std::vector<uint8_t>(write.begin(), write.end() - 1));
  Message(netmsg::Can_Sdo_Read, std::vector<uint8_t>(33, 0));

  auto read = Words({5, 0x2520, 3});
  read.resize(32, 0);
  Message(netmsg::Can_Sdo_Read, read, 78);
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Read_Ok).size() == 1; }));
  auto expected = Words({5, 0x2520, 3, 4, 0xBEEF});
  expected.resize(32, 0);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Read_Ok)[0].payload, expected);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Read_Ok)[0].target, 0);
  EXPECT_EQ(m_sim.Count(0x605), 2u);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Write_Ok).size() + m_host.Messages(netmsg::Can_Sdo_Write_Error).size(), 2u);
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Read_Error).empty());
}

TEST_F(CandTest, SegmentedDownloadWithItsAcknowledgements) {
  m_host.settings.m_daemon_config.LogCanWrite = 1;
  Start();
  std::vector<uint8_t> block;
  for (uint8_t i = 1; i <= 17; ++i) block.push_back(i);
  Message(netmsg::Can_Sdo_Segmented, Words({5, 0x1F50, 1, 17}, block));
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Segmented).size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x605) == 6; }));
  const auto frames = m_sim.Frames(0x605);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(Data(frames[0]), (std::vector<uint8_t>{0x23, 0x55, 0x00, 0, 0xBE, 0xBA, 0xFE, 0xCA})) << "unlock";
  EXPECT_EQ(Data(frames[1]), (std::vector<uint8_t>{0x21, 0x50, 0x1F, 1, 17, 0, 0, 0})) << "initiate";
  EXPECT_EQ(Data(frames[2]), (std::vector<uint8_t>{0x00, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Data(frames[3]), (std::vector<uint8_t>{0x10, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(Data(frames[4]), (std::vector<uint8_t>{0x09, 15, 16, 17, 0, 0, 0, 0})) << "4 unused, last";
  EXPECT_EQ(Data(frames[5]), (std::vector<uint8_t>{0x23, 0xAA, 0x00, 0, 0xBE, 0xBA, 0xFE, 0xCA})) << "lock";
  for (const auto& m : m_host.Messages(netmsg::Can_Sdo_Segmented)) {
    EXPECT_EQ(m.target, 0);
    EXPECT_TRUE(m.payload.empty());
  }
  EXPECT_TRUE(m_log.Contains("CAND::SDO_Segmented_Start: 8016/1"));
  // The download code is traced masked, never in the clear.
  EXPECT_EQ(m_log.Count("CAN->0605: [8] 23 55 00 00 ** ** ** **"), 1);
  EXPECT_EQ(m_log.Count("CAN->0605: [8] 23 aa 00 00 ** ** ** **"), 1);
  EXPECT_EQ(m_log.Count("be ba fe ca"), 0);
  m_cand->Thread_OnTimer_1s();
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented_Progress).empty());
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).empty());
}

TEST_F(CandTest, SegmentedDownloadTimesOutWithoutAcknowledgements) {
  m_sim.auto_ack = false;
  Start();
  Message(netmsg::Can_Sdo_Segmented, Words({5, 0x1F50, 1, 17}, std::vector<uint8_t>(17, 0xEE)));
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Segmented).size() == 1; }));
  for (int i = 0; i < 3; ++i) m_cand->Thread_OnTimer_1s();
  const auto progress = m_host.Messages(netmsg::Can_Sdo_Segmented_Progress);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].payload, Words({17}));
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).empty());
  m_cand->Thread_OnTimer_1s();
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).size(), 1u);
  EXPECT_TRUE(m_log.Contains("CAND::Thread_SDO_Segmented - error timeout"));
  for (int i = 0; i < 3; ++i) m_cand->Thread_OnTimer_1s();
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Segmented_Progress).size(), 3u) << "no progress after the end";
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).size(), 1u);
}

TEST_F(CandTest, OnlyTheTransferNodeAcknowledgesAndAnAbortEndsTheTransfer) {
  m_sim.auto_ack = false;
  Start();
  // No transfer: an acknowledgement runs no finishing sequence.
  m_sim.Send(Frame(0x585, {0x60}));
  Sentinel();
  Message(netmsg::Can_Sdo_Segmented, Words({5, 0x1F50, 1, 10}, std::vector<uint8_t>(10, 0xEE)));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x605) == 2; }));
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Segmented).size() == 1; }));
  m_sim.Send(Frame(0x586, {0x60, 0x50, 0x1F, 1}));
  m_sim.Send(Frame(0x585, {0x60, 0x50, 0x1F, 1}));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x605) == 3; }));
  EXPECT_EQ(Data(m_sim.Frames(0x605)[2])[0], 0x00) << "the first segment, once";
  // The node aborts: the transfer ends with the failure message.
  m_sim.Send(Frame(0x585, {0x80, 0x50, 0x1F, 1, 0x00, 0x00, 0x04, 0x05}));
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).size() == 1; }));
  EXPECT_TRUE(m_log.Contains("CAND::SDO_Segmented - node 5 aborted the transfer, code 05040000"));
  m_sim.Send(Frame(0x585, {0x20}));
  Sentinel();
  for (int i = 0; i < 5; ++i) m_cand->Thread_OnTimer_1s();
  EXPECT_EQ(m_sim.Count(0x605), 3u) << "no segment and no lock write after the abort";
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Segmented).size(), 1u);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).size(), 1u);
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented_Progress).empty());
}

TEST_F(CandTest, ASegmentedRequestShorterThanItsSizeIsRefused) {
  Start();
  Message(netmsg::Can_Sdo_Segmented, Words({5, 0x1F50, 1, 10}, {1, 2, 3, 4, 5}));
  Message(netmsg::Can_Sdo_Segmented, Words({5, 0x1F50}));
  auto read = Words({5, 0x2520, 3});
  read.resize(32, 0);
  Message(netmsg::Can_Sdo_Read, read);
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x605) == 1; }));
  EXPECT_EQ(m_sim.Frames(0x605)[0].data[0], kSdoReadRequest) << "not even the unlock went out";
  EXPECT_TRUE(m_log.Contains("CAND::SDO_Segmented - request announces 10 data bytes but carries 5"));
  EXPECT_TRUE(m_log.Contains("CAND::SDO_Segmented - request of 8 bytes lacks"));
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented).empty());
}

TEST_F(CandTest, FailedSendsAnswerTheSenderAndAFailedInitiateEndsAtOnce) {
  FullLinkPlatform full;
  m_host.platform = &full;
  Start();
  auto write = Words({5, 0x2100, 3, 1}, {1});
  write.resize(32, 0);
  Message(netmsg::Can_Sdo_Write, write);
  auto read = Words({5, 0x2520, 3});
  read.resize(32, 0);
  Message(netmsg::Can_Sdo_Read, read, 78);
  Message(netmsg::Can_Sdo_Segmented, Words({5, 0x1F50, 1, 3}, {1, 2, 3}));
  ASSERT_TRUE(WaitFor([&] { return !m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).empty(); }));
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Write_Error).size(), 1u);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Read_Error).size(), 1u);
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Read_Error)[0].target, 78);
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented).empty());
  EXPECT_TRUE(m_log.Contains("CAND::send failed: ENOBUFS"));
  EXPECT_TRUE(m_log.Contains("CAND::SDO_Segmented_Start - initiate not sent"));
  for (int i = 0; i < 5; ++i) m_cand->Thread_OnTimer_1s();
  EXPECT_TRUE(m_host.Messages(netmsg::Can_Sdo_Segmented_Progress).empty()) << "no progress for a transfer never begun";
  EXPECT_EQ(m_host.Messages(netmsg::Can_Sdo_Segmented_Timeout).size(), 1u);
  m_cand.reset();
  m_host.platform = &m_platform;
}

TEST_F(CandTest, StaysClosedWithoutUseCandAndRestartsCleanly) {
  m_config.UseCand = 0;
  m_host.settings.m_cand_config.Set(m_config);
  CQuorvan_CAND idle(m_host);
  EXPECT_EQ(idle.start(), 0);
  EXPECT_EQ(idle.m_thread_running.load(), 0);
  m_config.UseCand = 1;
  Start();
  const int inits = m_log.Count("CAND::Thread_Init ok");
  EXPECT_EQ(m_cand->start(), 1);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("CAND::Thread_Init ok") == inits + 1; }));
  m_sim.Send(Frame(0x183, {1}));
  ASSERT_TRUE(Routed(2));
  EXPECT_EQ(m_log.Count("CAND::thread_can_read - enter"), 1) << "the restart kept the link and its reader";
  // The program's stop closes both.
  m_host.stopping = true;
  EXPECT_EQ(m_cand->close(), 1);
  m_host.stopping = false;
  EXPECT_TRUE(m_log.Contains("CAND::thread_can_read - leave"));
  EXPECT_TRUE(m_log.Contains("CAND::Thread_Socket_Close()...OK"));
}

// Analog input 1 of node 5 on the bus, one distinct value per frame from
// `first`; the values of it routed so far, in order.
std::vector<int> Input1Values(RecordingHost& host) {
  std::vector<int> values;
  for (const TelegramRecord& t : host.Telegrams())
    if (t.IsDestination(170, 5, 1)) values.push_back(static_cast<int>(eis_decode(t.eis_typ, t.data, 0)));
  return values;
}

// A re-initialisation and the module's own restart close the daemon with
// the link left open and read: what the nodes send meanwhile is routed, in
// order with what comes before and after, the link is opened once, and
// written telegrams reach the nodes after the start. The program's stop
// closes the link.
TEST_F(CandTest, TheBusIsHeardThroughAReinitialisationAndARestart) {
  Start();
  std::vector<int> expected;
  int value = 1;
  const auto bus_frames = [&](int n) {
    for (int i = 0; i < n; ++i, ++value) {
      m_sim.Send(Analog(0x285, {static_cast<double>(value)}));
      expected.push_back(value);
    }
  };
  const auto all_routed = [&] {
    return WaitFor([&] { return Input1Values(m_host).size() >= expected.size(); }) && Input1Values(m_host) == expected;
  };
  bus_frames(5);
  ASSERT_TRUE(all_routed()) << ::testing::PrintToString(Input1Values(m_host));
  for (const CloseKind kind : {CloseKind::kReinit, CloseKind::kRestart}) {
    m_host.pause = kind == CloseKind::kReinit;
    m_cand->Tell_Close(kind);
    EXPECT_EQ(m_cand->close(), 1);
    bus_frames(10);
    EXPECT_TRUE(all_routed()) << ::testing::PrintToString(Input1Values(m_host));
    const int inits = m_log.Count("CAND::Thread_Init ok");
    ASSERT_EQ(m_cand->start(), 1);
    m_host.pause = false;
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("CAND::Thread_Init ok") == inits + 1; }));
    bus_frames(5);
    EXPECT_TRUE(all_routed()) << ::testing::PrintToString(Input1Values(m_host));
  }
  m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 11, 9, EIS_14));
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x303) == 1; }));
  EXPECT_EQ(m_sim.Frames(0x203)[0].data[0], 9);
  EXPECT_EQ(m_log.Count("CAND::Thread_Socket_Open()...OK"), 1);
  EXPECT_EQ(m_log.Count("CAND::thread_can_read - enter"), 1);
  EXPECT_EQ(m_log.Count("CAND::Thread_Socket_Close()"), 0);
  EXPECT_FALSE(m_log.Contains("not listened to"));

  m_host.stopping = true;
  EXPECT_EQ(m_cand->close(), 1);
  EXPECT_EQ(m_cand->close(), 1);
  m_host.stopping = false;
  EXPECT_EQ(m_log.Count("CAND::thread_can_read - leave"), 1);
  EXPECT_EQ(m_log.Count("CAND::Thread_Socket_Close()...OK"), 1);
  EXPECT_FALSE(m_log.Contains("not listened to"));
}

// A link for another interface, one that could not be opened and one whose
// receive failed are opened anew by the next start, which says how long
// the bus was not listened to, once; the link then carries, and the start
// after keeps it.
TEST_F(CandTest, ALinkOpenedAnewSaysHowLongTheBusWasNotListenedTo) {
  struct Case {
    const char* name;
    std::function<void()> before_start;
    std::function<void()> fault;  // after the start, before the re-initialisation
    const char* why;
  };
  const Case cases[] = {
      {"another interface", [] {}, [this] { m_platform.can_interface = "can1"; }, "for changed settings"},
      {"could not be opened", [this] { m_platform.refuse_open = true; }, [] {}, "after it could not be opened"},
      {"its receive failed", [] {},
       [this] {
         m_platform.fail_receive = true;
         m_sim.Send(Frame(0x183, {1}));  // the receive under way takes it; the next fails
         ASSERT_TRUE(WaitFor([&] { return m_log.Contains("CAND::error recv failed"); }));
       },
       "after it failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_platform.can_interface = "can0";
    m_log.Clear();
    m_host.Clear();
    c.before_start();
    Start();
    c.fault();
    m_host.pause = true;
    m_cand->Tell_Close(CloseKind::kReinit);
    EXPECT_EQ(m_cand->close(), 1);
    m_platform.refuse_open = false;
    m_platform.fail_receive = false;
    ASSERT_EQ(m_cand->start(), 1);
    m_host.pause = false;
    ASSERT_TRUE(WaitFor([&] { return m_log.Contains("CAND::the bus was not listened to for "); }));
    EXPECT_EQ(m_log.Count(std::string(" s: its link was opened anew ") + c.why), 1)
        << ::testing::PrintToString(m_log.Lines());
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("CAND::thread_can_read - enter") == 2; }));
    m_host.Clear();
    m_sim.Send(Frame(0x183, {1}));
    EXPECT_TRUE(Routed(2));
    // The next re-initialisation keeps it: what the bus says after it is
    // read by the same reader.
    m_cand->Tell_Close(CloseKind::kReinit);
    EXPECT_EQ(m_cand->close(), 1);
    const int inits = m_log.Count("CAND::Thread_Init ok");
    ASSERT_EQ(m_cand->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("CAND::Thread_Init ok") == inits + 1; }));
    m_sim.Send(Frame(0x183, {1}));
    EXPECT_TRUE(Routed(4));
    EXPECT_EQ(m_log.Count("CAND::thread_can_read - enter"), 2);
    EXPECT_EQ(m_log.Count("not listened to"), 1);
    m_cand.reset();
  }
}

// A link that keeps failing under the reader: its first failure is said,
// the others counted, and the reader opens it anew one reopen pause after
// each try, also when the interface cannot be opened meanwhile. Once it
// receives again, without a start, one line says how long the bus was not
// listened to and how many failures went unsaid, and a write that waited
// goes. The program's stop while it fails ends the reader and leaves the
// link closed.
TEST_F(CandTest, AFailingLinkIsSaidOnceAndReadAgainWithoutAStart) {
  const auto fail = [&] {
    m_platform.fail_receive = true;
    m_sim.Send(Frame(0x183, {1}));  // the receive under way takes it; the next fails
  };
  const auto failures = [&] { return m_platform.failed_receives + m_platform.refused_opens; };
  // The test's clock, moved on by a reopen pause at each look, so that the
  // reader's tries come as fast as it makes them, whatever the load.
  const auto failures_reach = [&](int n) {
    return WaitFor([&] {
      m_host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
      return failures() >= n;
    });
  };
  for (const bool refuse_open : {false, true}) {
    SCOPED_TRACE(refuse_open ? "the interface cannot be opened meanwhile" : "its receive keeps failing");
    m_log.Clear();
    m_host.Clear();
    m_platform.failed_receives = 0;
    m_platform.refused_opens = 0;
    Start();
    m_platform.refuse_open = refuse_open;
    fail();
    ASSERT_TRUE(failures_reach(6));
    const std::size_t outputs = m_sim.Count(0x303);
    m_cand->OnNetvar(Tgm(CMD_WRITE, 170, 3, 11, 9, EIS_14));  // waits for the link
    EXPECT_EQ(m_log.Count("CAND::error recv failed"), 1);
    EXPECT_EQ(m_log.Count("CAND::Error open socket"), refuse_open ? 1 : 0);
    const std::size_t routed = m_host.RoutedCount();  // the frame the failing receive followed
    m_platform.refuse_open = false;
    m_platform.fail_receive = false;
    // Between tries the link is closed: the node says its inputs until
    // they reach the daemon.
    ASSERT_TRUE(WaitFor([&] {
      m_host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
      m_sim.Send(Frame(0x183, {1}));
      return m_host.RoutedCount() > routed;
    }));
    const int n = failures();
    std::vector<std::string> said;
    for (const std::string& line : m_log.Lines())
      if (line.find("CAND::the bus was not listened to for ") != std::string::npos) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(m_log.Lines());
    const int unsaid = n - 1 - (refuse_open ? 1 : 0);
    EXPECT_NE(said[0].find(" s: its link was opened anew after it failed (" + std::to_string(unsaid) +
                           " more failures since the last line)"),
              std::string::npos)
        << said[0];
    // Each failure was followed by one try, the last of them the one that
    // opened it, and the tries were a reopen pause apart.
    long long s = 0, ms = 0;
    ASSERT_EQ(std::sscanf(said[0].c_str() + said[0].find(" for ") + 5, "%lld.%lld", &s, &ms), 2) << said[0];
    EXPECT_GE(s * 1000 + ms, static_cast<long long>(n - 1) * CQuorvan_DAEMOND::kReopenMs) << said[0];
    EXPECT_EQ(m_log.Count("CAND::Thread_Init ok"), 1);
    EXPECT_EQ(m_log.Count("CAND::thread_can_read - enter"), 1);
    ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x303) > outputs; }));
    EXPECT_EQ(m_sim.Frames(0x203).back().data[0], 9);
    m_cand.reset();
  }

  m_log.Clear();
  Start();
  const int before = failures();
  fail();
  ASSERT_TRUE(failures_reach(before + 3));
  m_host.stopping = true;
  EXPECT_EQ(m_cand->close(), 1);
  m_host.stopping = false;
  EXPECT_EQ(m_log.Count("CAND::thread_can_read - leave"), 1);
  EXPECT_FALSE(m_platform.last.load()->IsOpen());
}

// The daemon with the node simulator: write i sets output 1 of node i to
// i + 1. The link is opened only at a start: the interface goes away and
// comes back with a restart.
class CandRig : public LineRig {
 public:
  CandRig() {
    m_platform.can_loopback = &m_bus;
    host.platform = &m_platform;
    CandConfig c{};
    c.UseCand = 1;
    c.BaseAddrHG = 170;
    c.Sleeptime = 0;
    c.ZyklSenden = 0;
    c.NodeId = 127;
    c.HG = 250;
    host.settings.m_cand_config.Set(c);
    host.settings.m_daemon_config.LogCanRead = 0;
    host.settings.m_daemon_config.LogCanWrite = 0;
  }
  void Start() override { Restart(); }
  CQuorvan_DAEMOND& Daemon() override { return m_cand; }
  TelegramRecord Write(int i) override { return Tgm(CMD_WRITE, 170, i, 11, i + 1, EIS_14); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const CanFrame& f : m_sim.All()) {
      const int node = static_cast<int>(f.id) - static_cast<int>(kCanIdOutputs);
      if (node >= 0 && node < kCanNodes && f.data[0] == node + 1) taken.push_back(node);
    }
    return taken;
  }
  bool Remove_Unit() override {
    host.settings.m_cand_config.Edit([](CandConfig& c) { c.BaseAddrHG = 171; });  // the nodes move off 170
    return true;
  }
  void Device_Away() override {
    m_platform.can_loopback = nullptr;
    m_platform.can_interface = "qvnone0";
    Restart();
  }
  void Device_Back() override {
    m_platform.can_loopback = &m_bus;
    m_platform.can_interface = "can0";
    Restart();
  }

 private:
  void Restart() {
    const int inits = log.Count("CAND::Thread_Init ok");
    ASSERT_EQ(m_cand.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Count("CAND::Thread_Init ok") > inits; }));
  }

  CCanLoopbackBus m_bus;
  CPlatform m_platform;
  NodeSim m_sim{m_bus};
  CQuorvan_CAND m_cand{host};
};

INSTANTIATE_TEST_SUITE_P(Cand, LineStage,
                         ::testing::Values(LineRowFor<CandRig>("CAND", "the CAN nodes", "the CAN link",
                                                               WhileAway::kWaits)),
                         LineRowName);

}  // namespace
