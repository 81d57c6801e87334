// The PLC-BUS daemon on a pseudo-terminal where the test plays the
// interface: the state poll at the opening, written and read telegrams
// becoming frames, the timed fade stop sent by the worker, state replies
// becoming telegrams, raw commands, garbage on the line, and a line that
// hangs up and is opened again with a new reader.
#include "bus/plc_bus/plc_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/eis_codec.h"
#include "settings/settings.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_link.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The interface: every 8-byte frame the daemon sends, across the
// terminals it was given.
class InterfacePty : public PtyLink {
 public:
  // Cuts the captured bytes into consecutive frame-sized chunks, starting at the first byte. A
  // trailing partial chunk is dropped, so a frame still being written is not counted yet. Count
  // re-reads and re-splits on every call.
  std::vector<std::vector<uint8_t>> Frames() const {
    const std::vector<uint8_t> b = PtyLink::Bytes();
    std::vector<std::vector<uint8_t>> frames;
    for (std::size_t i = 0; i + kPlcBusFrameSize <= b.size(); i += kPlcBusFrameSize)
      frames.emplace_back(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + kPlcBusFrameSize));
    return frames;
  }
  std::size_t Count() const { return Frames().size(); }
};

// Every unit writes to 6/1/sub with EIS 14, user code 0x11 and room code 2, which is why Frame's
// home/unit byte is 0x20 | unit_code.
PlcBusUnit Unit(const char* name, int sub, int cmd, int unit_code, int typ_actor = 0, int value = 0) {
  PlcBusUnit u{};
  EibUnit_Clear(u.eib_unit);
  std::snprintf(u.eib_unit.Name, sizeof u.eib_unit.Name, "%s", name);
  u.eib_unit.Addr_Write[0] = 6;
  u.eib_unit.Addr_Write[1] = 1;
  u.eib_unit.Addr_Write[2] = static_cast<uint8_t>(sub);
  u.eib_unit.Eis_Typ = EIS_14;
  u.cmd = cmd;
  u.user_code = 0x11;
  u.room_code = 2;
  u.unit_code = unit_code;
  u.typ_actor = typ_actor;
  u.value = value;
  return u;
}

// A two-byte EIS 14 telegram to 6/1/sub that carries v as its first data byte.
TelegramRecord Tgm(uint8_t cmd, int sub, uint8_t v) {
  TelegramRecord t;
  Netvar_Init(t, cmd);
  Netvar_Set_Address3(t, 6, 1, sub);
  t.eis_typ = EIS_14;
  t.len = 2;
  t.data[0] = v;
  return t;
}

// user 0x11, home/unit 0x2n.
Bytes Frame(int unit_code, uint8_t command, uint8_t data1 = 0, uint8_t data2 = 0) {
  return {0x02, 0x05, 0x11, static_cast<uint8_t>(0x20 | unit_code), command, data1, data2, 0x03};
}

class PlcBusTest : public ::testing::Test {
 protected:
  // Four units: Lamp (6/1/1, unit 3, on/off), Dimmer (6/1/2, unit 4, timed dim at rate 5), Preset
  // (6/1/3, unit 5, preset dim with 33) and Nothing (6/1/4, unit 6, cmd 20, which sends nothing).
  // The config is only kept in m_config here, so a test can change it before Start applies it.
  void SetUp() override {
    PlcBusConfig c{};
    c.m_use_it = 1;
    std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", m_line.link.c_str());
    c.m_sleeptime = 2000;  // on the test's clock: no real wait
    c.units = {Unit("Lamp", 1, 255, 3), Unit("Dimmer", 2, 252, 4, 2, 5), Unit("Preset", 3, 254, 5, 0, 33),
               Unit("Nothing", 4, 20, 6)};
    m_config = c;
    m_host.settings.m_daemon_config.PlcBus = 1;
  }
  void TearDown() override {
    // The daemon goes first, while the settings it was built from are still in place.
    m_plc.reset();
    m_host.settings.m_plc_bus_config.Set(PlcBusConfig{});
    m_host.settings.m_daemon_config.PlcBus = 0;
  }
  void Start() {
    m_host.settings.m_plc_bus_config.Set(m_config);
    m_plc = std::make_unique<CQuorvan_PLC_BUS>(m_host);
    ASSERT_EQ(m_plc->start(), 1);
  }
  // The state poll of the opening is done and the reader runs.
  void StartAndPoll() {
    // The opening poll sends one state request, 0x0F without acknowledgement, to each configured
    // unit in order, Nothing included, so four frames come before anything a test causes. A failed
    // ASSERT here returns only from this helper, and the calling test goes on.
    Start();
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("PLC_BUS::thread_serial_read - enter") == 1; }));
    ASSERT_EQ(m_line.Count(), 4u);
    for (int u = 0; u < 4; ++u) EXPECT_EQ(m_line.Frames()[u], Frame(3 + u, 0x0F)) << u;
  }
  // True once at least n frames have arrived; more are allowed.
  bool Frames(std::size_t n) {
    return WaitFor([&] { return m_line.Count() >= n; });
  }

  InterfacePty m_line;
  RecordingHost m_host;
  LogCapture m_log;
  PlcBusConfig m_config{};
  std::unique_ptr<CQuorvan_PLC_BUS> m_plc;
};

// After the four poll frames the test expects Lamp on and off, one dim for Dimmer, one preset dim
// for Preset, no frame for Nothing's write or for the response, and a state request for the read:
// nine frames in all.
TEST_F(PlcBusTest, OnOffDimFadeAndPresetFrames) {
  StartAndPoll();
  m_plc->OnNetvar(Tgm(CMD_WRITE, 1, 1));
  m_plc->OnNetvar(Tgm(CMD_WRITE, 1, 0));
  m_plc->OnNetvar(Tgm(CMD_WRITE, 2, 1));
  m_plc->OnNetvar(Tgm(CMD_WRITE, 3, 0x80));
  m_plc->OnNetvar(Tgm(CMD_WRITE, 4, 1));     // "cmd" 20: nothing
  m_plc->OnNetvar(Tgm(CMD_RESPONSE, 1, 1));  // nothing
  m_plc->OnNetvar(Tgm(CMD_READ, 1, 0));
  ASSERT_TRUE(Frames(9));
  const auto f = m_line.Frames();
  EXPECT_EQ(f[4], Frame(3, 0x22, 100)) << "on, with acknowledgement";
  EXPECT_EQ(f[5], Frame(3, 0x23, 0)) << "off";
  EXPECT_EQ(f[6], Frame(4, 0x24, 5)) << "dim at the unit's rate";
  EXPECT_EQ(f[7], Frame(5, 0x2C, 0x80, 33)) << "preset dim";
  EXPECT_EQ(f[8], Frame(3, 0x0F)) << "a read asks for the state, without acknowledgement";

  // The fade stop, 5 s after the dim, is sent by the worker.
  for (int i = 0; i < 4; ++i) m_plc->Thread_OnTimer_1s();
  // The dim set a five-tick countdown. After four ticks, 300 ms gives the worker time to send, and
  // no new frame may appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_line.Count(), 9u);
  // The fifth tick ends the countdown.
  m_plc->Thread_OnTimer_1s();
  ASSERT_TRUE(Frames(10));
  EXPECT_EQ(m_line.Frames()[9], Frame(4, 0x2B)) << "fade stop";
  // Ten more ticks must not send the fade stop again.
  for (int i = 0; i < 10; ++i) m_plc->Thread_OnTimer_1s();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_line.Count(), 10u) << "one fade stop";
  // The log shows the dim frame in hex: home/unit 0x24, then command 0x24 with data 1 = 5.
  EXPECT_TRUE(m_log.Contains("->PLC_BUS: HEX:  02 05 11 24 24 05 00 03"));
}

TEST_F(PlcBusTest, StateRepliesBecomeTelegrams) {
  StartAndPoll();
  // Garbage: logged, and the line is flushed until it is quiet.
  m_line.Inject({0x55, 0x55});
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("PLC_BUS::error startbyte 55 != 0x02"); }));
  // After garbage the line is flushed until it is quiet, so an injected reply may be thrown away.
  // The reply is sent again every 300 ms until one is routed, which can route several copies.
  ASSERT_TRUE(WaitFor([&] {
    m_line.Inject(Frame(3, 0x3D, 40));
    return WaitFor([&] { return m_host.RoutedCount() > 0; }, std::chrono::milliseconds(300));
  }));
  // State on (0x3D) with data 1 = 40 for unit 3 becomes a telegram to Lamp's 6/1/1 carrying 40,
  // sent with the host's sender address.
  const auto r = m_host.RoutedTelegrams()[0];
  EXPECT_EQ(r.origin, FROM_PLC_BUS);
  EXPECT_TRUE(r.t.IsDestination(6, 1, 1));
  EXPECT_EQ(r.t.cmd, qvtest::kRelease5308 ? CMD_WRITE : CMD_RESPONSE);
  EXPECT_DOUBLE_EQ(eis_decode(r.t.eis_typ, r.t.data, 0), 40);
  EXPECT_EQ(std::memcmp(r.t.src_addr, m_host.sender, 3), 0);

  // Once the state of unit 5 is through, every earlier frame is.
  m_line.Inject(Frame(5, 0x3D, 9));
  ASSERT_TRUE(WaitFor([&] {
    for (const TelegramRecord& t : m_host.Telegrams())
      if (t.IsDestination(6, 1, 3)) return true;
    return false;
  }));
  // Dropping what has been routed so far, the retried copies included, lets the counts below start
  // at zero.
  m_host.Clear();

  // State off; an acknowledgement and a unit nobody has change nothing.
  m_line.Inject(Frame(4, 0x2E));
  m_line.Inject(Frame(3, 0x22, 100));
  m_line.Inject(Frame(9, 0x3D, 1));
  // Exactly one telegram: unit 4's state off, with data 1 left at 0.
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
  // 0x3E ends in 0xE like 0x2E, and for Lamp it also routes the value 0.
  m_line.Inject(Frame(3, 0x3E));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 2; }));
  const auto t = m_host.Telegrams();
  EXPECT_TRUE(t[0].IsDestination(6, 1, 2));
  EXPECT_DOUBLE_EQ(eis_decode(t[0].eis_typ, t[0].data, 0), 0);
  EXPECT_TRUE(t[1].IsDestination(6, 1, 1));
  EXPECT_DOUBLE_EQ(eis_decode(t[1].eis_typ, t[1].data, 0), 0);
}

// With m_typ 1 the command byte gets 0x40, so the poll's 0x0F goes out as 0x4F.
TEST_F(PlcBusTest, RawCommandsFromPanels) {
  m_config.m_typ = 1;
  Start();
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("PLC_BUS::thread_serial_read - enter") == 1; }));
  Bytes msg(28, 0);
  // Words: user 0x12, home/unit 0x34, command 5, fourth word 0, data 1 = 7, data 2 = 8, ack 1. The
  // command byte becomes 5 + 0x20 for the ack + 0x40 for type 1 = 0x65.
  const uint32_t words[7] = {0x12, 0x34, 5, 0, 7, 8, 1};
  for (int i = 0; i < 7; ++i) qv::put_u32le(msg.data() + 4 * i, words[i]);
  // The 4-byte payload goes first, so any frame it caused would take index 4 ahead of the raw
  // command.
  m_plc->ON_DATA_READ_SERVER(netmsg::PlcBus_Cmd, 4, msg.data(), 9);
  m_plc->ON_DATA_READ_SERVER(netmsg::PlcBus_Cmd, 28, msg.data(), 9);
  ASSERT_TRUE(Frames(5));
  EXPECT_EQ(m_line.Frames()[0][4], 0x4F) << "type 1 interfaces get bit 0x40";
  EXPECT_EQ(m_line.Frames()[4], (Bytes{0x02, 0x05, 0x12, 0x34, 0x65, 0x07, 0x08, 0x03}));
  // The pause gives a late frame time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_line.Count(), 5u) << "a 4-byte payload is ignored";
}

TEST_F(PlcBusTest, AHungUpLineIsOpenedAgainWithANewReader) {
  StartAndPoll();
  m_line.Reopen();
  // The old reader ends before the new one starts; the poll runs again.
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("PLC_BUS::thread_serial_read - enter") == 2; }));
  const auto lines = m_log.Lines();
  int enters = 0, leaves = 0;
  // At each enter, every earlier reader must already have left, so leaves equals enters - 1 at
  // that point.
  for (const std::string& l : lines) {
    if (l.find("thread_serial_read - enter") != std::string::npos) {
      ++enters;
      EXPECT_EQ(leaves, enters - 1) << "a reader started while the old one still read";
    }
    if (l.find("thread_serial_read - leave") != std::string::npos) ++leaves;
  }
  // Four poll frames before the reopening and four again after it.
  ASSERT_TRUE(Frames(8));
  // A write and a state reply both have to go through the new line.
  m_plc->OnNetvar(Tgm(CMD_WRITE, 1, 1));
  ASSERT_TRUE(Frames(9));
  EXPECT_EQ(m_line.Frames()[8], Frame(3, 0x22, 100));
  m_line.Inject(Frame(3, 0x3D, 7));
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
}

// The daemon with one unit of preset dim: a write's value is its frame's
// data 1.
class PlcBusRig : public LineRig {
 public:
  // One preset-dim unit, unit 3 at 6/1/1. Its written value i comes out as data 1 of a 0x2C frame.
  PlcBusRig() {
    PlcBusConfig c{};
    c.m_use_it = 1;
    std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", m_line.link.c_str());
    c.m_sleeptime = 2000;  // on the test's clock: no real wait
    c.units = {Unit("Preset", 1, 254, 3, 0, 33)};
    host.settings.m_plc_bus_config.Set(c);
  }
  void Start() override {
    // Counting readers first makes a restart wait for a new reader rather than match an earlier
    // one.
    const int readers = log.Count("PLC_BUS::thread_serial_read - enter");
    ASSERT_EQ(m_plc.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Count("PLC_BUS::thread_serial_read - enter") > readers; }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_plc; }
  TelegramRecord Write(int i) override { return Tgm(CMD_WRITE, 1, static_cast<uint8_t>(i)); }
  // Only preset-dim frames with acknowledgement (0x2C) carry written values, so the poll frames
  // are skipped.
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const Bytes& f : m_line.Frames())
      if (f[4] == 0x2C) taken.push_back(f[5]);
    return taken;
  }
  bool Remove_Unit() override {
    // Removes every unit and always reports success.
    host.settings.m_plc_bus_config.Edit([](PlcBusConfig& c) { c.units.clear(); });
    return true;
  }
  void Device_Away() override {
    // Leaves are counted first, so only a leave after this hang-up satisfies the wait.
    const int leaves = log.Count("PLC_BUS::thread_serial_read - leave");
    m_line.HangUp();
    // The reader sees the line hang up and closes it.
    ASSERT_TRUE(WaitFor([&] { return log.Count("PLC_BUS::thread_serial_read - leave") > leaves; }));
  }
  void Device_Back() override { m_line.Back(); }

 private:
  // Declared before m_plc, so the daemon is destroyed before the pseudo-terminal its config names.
  InterfacePty m_line;
  CQuorvan_PLC_BUS m_plc{host};
};

// Runs the LineStage suite against PlcBusRig, with WhileAway::kWaits as its row's setting.
INSTANTIATE_TEST_SUITE_P(PlcBus, LineStage,
                         ::testing::Values(LineRowFor<PlcBusRig>("PLC_BUS", "the PLC-BUS actuators",
                                                                 "the PLC-BUS interface", WhileAway::kWaits)),
                         LineRowName);

TEST_F(PlcBusTest, WithoutAPortNothingIsSent) {
  // With an empty port name, start still succeeds, but no reader starts and a write produces no
  // frame.
  m_config.m_comm_port[0] = '\0';
  Start();
  m_plc->OnNetvar(Tgm(CMD_WRITE, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_line.Count(), 0u);
  EXPECT_FALSE(m_log.Contains("thread_serial_read - enter"));
  // The first daemon is destroyed before a second one is built on the same host.
  m_plc.reset();
  // With m_use_it 0, start returns 0.
  m_config.m_use_it = 0;
  m_host.settings.m_plc_bus_config.Set(m_config);
  CQuorvan_PLC_BUS idle(m_host);
  EXPECT_EQ(idle.start(), 0);
}

}  // namespace
