// The KNX daemon: which routed telegrams reach the bus, the pacing of the
// read requests, which received frames are routed (during a
// re-initialisation's pause too), the bus state for the clients, and the
// daemon over a simulated TP-UART chip (the reopened line is reset; the
// line kept across a re-initialisation unless its settings change; a
// terminal that is not the chip; its row of the line-stage cases) and over
// two fake KNXnet/IP servers (forwarding between them, rebuilding the
// interfaces while their readers are busy, the tunnel kept across a
// re-initialisation unless its settings change, a server that forgot the
// tunnel).
#include "foundation/client_messages.h"
#include "bus/knx/eibd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/main_loop.h"
#include "server/routing.h"
#include "server/server_host.h"
#include "settings/settings.h"
#include "tests/bus/knx/fake_knxnetip_server.h"
#include "tests/bus/knx/tpuart_sim_process.h"
#include "tests/support/gate.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

struct Message {
  int32_t typ;
  std::vector<uint8_t> data;
};

class RecordingClients : public CClientSink {
 public:
  int send_msg(int32_t typ, int32_t len, const void* data, int32_t) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_messages.push_back({typ, std::vector<uint8_t>(p, p + (p ? len : 0))});
    return 1;
  }
  std::vector<Message> Take(int32_t typ) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Message> out, rest;
    for (Message& m : m_messages) (m.typ == typ ? out : rest).push_back(std::move(m));
    m_messages = std::move(rest);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<Message> m_messages;
};

EibUnit Unit(const char* name, uint8_t main, uint8_t middle, uint8_t sub, bool read) {
  EibUnit u;
  EibUnit_Clear(u);
  snprintf(u.Name, sizeof u.Name, "%s", name);
  u.Addr_Write[0] = main;
  u.Addr_Write[1] = middle;
  u.Addr_Write[2] = sub;
  u.Read = read ? 1 : 0;
  u.Eis_Typ = 1;
  return u;
}

TelegramRecord Telegram(uint8_t cmd, uint8_t main, uint8_t middle, uint8_t sub) {
  TelegramRecord t;
  Netvar_Init(t, cmd);
  Netvar_Set_Address3(t, main, middle, sub);
  const uint8_t src[3] = {3, 3, 33};
  Netvar_Set_Source(t, src);
  t.len = 1;
  t.data[0] = 1;
  return t;
}

std::string Address(const TelegramRecord& t) {
  return std::to_string(t.dst_addr[0]) + "/" + std::to_string(t.dst_addr[1]) + "/" + std::to_string(t.dst_addr[2]);
}

class EibdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Set_Clients(&m_clients);
    Clear_Main_Queues();
    Reinit_Pause = false;
    Shutdown_Flag = false;
    EibdConfig c{};
    c.UseEibd = 1;
    c.UartMode = 0;
    c.IgnoreKnxNetIP_StateErrors = 1;
    c.TpUartSleeptime = 0;
    snprintf(c.IPAddrLocal, sizeof c.IPAddrLocal, "127.0.0.1");
    snprintf(c.CommPort, sizeof c.CommPort, "/nonexistent/ttyKNX");
    c.Addr_Sender[0] = 1;
    c.Addr_Sender[1] = 1;
    c.Addr_Sender[2] = 250;
    g_settings.m_eibd_config.Set(c);
  }
  void TearDown() override {
    m_eibd.reset();
    Shutdown_Flag = false;
    Reinit_Pause = false;
    Set_Clients(nullptr);
    Clear_Main_Queues();
    g_settings.m_eib_units.Clear();
    g_settings.m_eibd_config.Set(EibdConfig{});
  }

  // A daemon started with the settings as the test left them; its worker
  // has opened the bus access.
  CQuorvan_EIBD& Start() {
    m_eibd = std::make_unique<CQuorvan_EIBD>(Server_Host());
    m_eibd->start();
    EXPECT_TRUE(WaitFor([&] { return m_eibd->m_thread_running.load() == 1 && m_eibd->m_init_pending.load(); }));
    return *m_eibd;
  }

  // Everything queued for routing so far, as routing hands it to clients.
  std::vector<TelegramRecord> Routed() {
    for (int i = 0; i < 100 && SendNetvar_Queue_Size() > 0; ++i) Main_Loop_Pass();
    std::vector<TelegramRecord> out;
    for (const Message& m : m_clients.Take(netmsg::NetVar)) {
      TelegramRecord t;
      if (telegram_from_wire(m.data.data(), m.data.size(), t)) out.push_back(t);
    }
    return out;
  }

  RecordingClients m_clients;
  std::unique_ptr<CQuorvan_EIBD> m_eibd;
};

TEST_F(EibdTest, OnlyReadsAndWritesOfBusGroupAddressesReachTheBus) {
  g_settings.m_eibd_config.Edit([&](auto& c) { c.UseLoopBackTest = 1; });
  CQuorvan_EIBD& d = Start();
  struct Case {
    TelegramRecord t;
    bool sent;
  } cases[] = {
      {Telegram(CMD_WRITE, 1, 2, 3), true},
      {Telegram(CMD_READ, 15, 7, 255), true},
      {Telegram(CMD_RESPONSE, 1, 2, 3), false},
      {Telegram(CMD_CSYS_ACK, 1, 2, 3), false},
      {Telegram(CMD_WRITE, 16, 0, 1), false},
      {Telegram(CMD_WRITE, 1, 16, 1), false},
  };
  // Each case is followed by a write that reaches the bus: once the line has
  // taken that one, it has seen the case.
  const TelegramRecord after = Telegram(CMD_WRITE, 1, 2, 9);
  uint64_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Address(c.t) + " cmd " + std::to_string(c.t.cmd));
    d.OnNetvar(c.t);
    d.OnNetvar(after);
    done += c.sent ? 2 : 1;
    ASSERT_TRUE(WaitFor([&] { return d.Send_Stage()->Done() == done; }));
    const std::vector<TelegramRecord> back = Routed();
    ASSERT_EQ(back.size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(back[0].from, FROM_EIBD);
      EXPECT_EQ(back[0].cmd, c.t.cmd);
      EXPECT_EQ(Address(back[0]), Address(c.t));
    }
    EXPECT_EQ(Address(back.back()), "1/2/9");
  }
}

TEST_F(EibdTest, UnitsAreReadInAFastPassThenOnePerPeriod) {
  g_settings.m_eibd_config.Edit([&](auto& c) { c.UseLoopBackTest = 1; });
  g_settings.m_eibd_config.Edit([&](auto& c) { c.TpUartReadTime = 5; });
  g_settings.m_eib_units.Replace({Unit("A", 1, 0, 1, true), Unit("Internal", 20, 1, 1, true),
                                  Unit("NoAddress", 0, 0, 0, true), Unit("B", 1, 0, 2, true),
                                  Unit("NotRead", 1, 0, 3, false), Unit("C", 1, 0, 4, true)});
  CQuorvan_EIBD& d = Start();
  ASSERT_TRUE(WaitFor([&] { return d.m_link_up.load() == 1; }));

  std::vector<std::pair<int, std::string>> reads;
  for (int tick = 1; tick <= 260; ++tick) {
    d.CyclicRead();
    for (const TelegramRecord& t : Routed()) {
      EXPECT_EQ(t.cmd, CMD_READ);
      EXPECT_EQ(t.src_addr[2], 250);  // the own address
      reads.push_back({tick, Address(t)});
    }
    if (tick == 8) {
      // The fast pass arms no response countdown.
      g_settings.m_eib_units.For_Each([](const EibUnit& u) { EXPECT_EQ(u.Response_Countdown, 0) << u.Name; });
    }
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {2, "1/0/1"}, {4, "1/0/2"}, {6, "1/0/4"},                     // start-up pass, ends at tick 8
      {58, "1/0/1"}, {108, "1/0/2"}, {158, "1/0/4"}, {258, "1/0/1"}};  // tick 208 wraps
  EXPECT_EQ(reads, expected);
  EibUnit a;
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("A", a));
  EXPECT_EQ(a.Response_Countdown, 4);

  // Nothing while re-initialising or disabled.
  Reinit_Pause = true;
  for (int tick = 0; tick < 60; ++tick) d.CyclicRead();
  Reinit_Pause = false;
  EXPECT_TRUE(Routed().empty());
}

// The settings of a daemon on the TP-UART line `device`, read pass off.
EibdConfig EibdOnLine(const std::string& device) {
  EibdConfig c{};
  c.UseEibd = 1;
  c.UartMode = 0;
  c.TpUartSleeptime = 0;
  snprintf(c.CommPort, sizeof c.CommPort, "%s", device.c_str());
  c.Addr_Sender[0] = 1;
  c.Addr_Sender[1] = 1;
  c.Addr_Sender[2] = 250;
  return c;
}

// The bus frame of a write of `value` (0..63) from 1.1.20 to 1/2/<sub>, as
// the simulated chip's "inject" command takes it.
std::string BusWrite(int sub, int value) {
  const uint8_t f[9] = {
      0xBC, 0x11, 0x14, 0x0A, static_cast<uint8_t>(sub), 0xE1, 0x00, static_cast<uint8_t>(0x80 | (value & 0x3F))};
  uint8_t sum = 0xFF;
  for (std::size_t i = 0; i < 8; ++i) sum ^= f[i];
  char hex[32];
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    snprintf(hex, sizeof hex, "%02x", f[i]);
    out += hex;
  }
  snprintf(hex, sizeof hex, "%02x", sum);
  return out + hex;
}

// The values of the bus writes to 1/2/<sub> a host routed, in order.
std::vector<int> RoutedBusWrites(const RecordingHost& host, int sub) {
  std::vector<int> values;
  for (const RecordingHost::Routed& r : host.RoutedTelegrams())
    if (r.origin == FROM_EIBD && r.t.cmd == CMD_WRITE && r.t.dst_addr[2] == sub) values.push_back(r.t.data[0]);
  return values;
}

// What the bus says during a re-initialisation's pause is routed like
// everything else (routing holds it until the daemons run again); only a
// repetition of a frame is dropped.
TEST(EibdReceive, FramesAreRoutedDuringAPauseButNotTheirRepetitions) {
  LogCapture log;
  RecordingHost host;
  host.settings.m_eibd_config.Set(EibdOnLine("/nonexistent/ttyKNX"));
  CQuorvan_EIBD d(host);
  d.start();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::INIT_EIB_COMMUNICATION"); }));  // flags set
  CEibMessage_Uart frame;
  const std::string hex = BusWrite(3, 0x3F);
  uint8_t bytes[9];
  for (std::size_t i = 0; i < sizeof bytes; ++i)
    bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  ASSERT_EQ(parse_tp1_frame(bytes, sizeof bytes, frame), Tp1Result::kOk);

  host.pause = true;
  d.OnUartFrame(frame, 9, false);  // a repetition
  EXPECT_EQ(host.RoutedCount(), 0u);
  d.OnUartFrame(frame, 9, true);
  EXPECT_EQ(RoutedBusWrites(host, 3), std::vector<int>{0x3F});
  EXPECT_EQ(host.RoutedTelegrams().at(0).t.from, FROM_EIBD);
  EXPECT_EQ(d.m_bus_ok.load(), 1);
  d.close();
}

// A re-initialisation leaves the TP-UART line open with its reader: what
// the bus says while the daemon is closed is routed, and a start with the
// same line keeps it (no reopening, no reset, nothing said). A start that
// names another device opens it anew and says once how long the bus went
// unheard; the program's stop closes the line once.
TEST(EibdLineAcrossAReinitialisation, TheTpUartLineStaysUnlessItsSettingsChange) {
  LogCapture log;
  TempDir dir("qv_eibd_");
  const std::string link = dir.file("ttyKNX");
  const std::string other = dir.file("ttyKNX-other");  // the same chip under another name
  TpUartSimProcess sim;
  ASSERT_TRUE(sim.Start(link));
  ASSERT_EQ(symlink(link.c_str(), other.c_str()), 0);
  RecordingHost host;
  host.settings.m_eibd_config.Set(EibdOnLine(link));
  CQuorvan_EIBD d(host);
  d.start();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::serial line " + link + " up\n"); }));
  const int opened = log.Count("SERIAL_EIBD::open ");
  std::vector<int> expected;
  int value = 0;
  const auto bus_writes = [&](int n) {
    for (int i = 0; i < n; ++i, ++value) {
      ASSERT_TRUE(sim.Command("inject " + BusWrite(3, value)));
      expected.push_back(value);
    }
  };

  // Closed for a re-initialisation; its files are read; a setting that
  // does not touch the line changed.
  host.pause = true;
  EXPECT_EQ(d.close(), 1);
  bus_writes(10);
  host.settings.m_eibd_config.Edit([](EibdConfig& c) { c.TpUartReadTime = 7; });
  d.start();
  host.pause = false;
  ASSERT_TRUE(WaitFor([&] { return d.m_link_up.load() == 1; }));
  bus_writes(10);
  EXPECT_TRUE(WaitFor([&] { return RoutedBusWrites(host, 3).size() >= expected.size(); }));
  EXPECT_EQ(RoutedBusWrites(host, 3), expected);
  EXPECT_EQ(log.Count("SERIAL_EIBD::open "), opened);
  EXPECT_EQ(log.Count("EIBD_UART::serial line " + link + " up\n"), 1);
  EXPECT_FALSE(log.Contains("not listened to"));

  // Another device: opened anew and reset; the gap is said once it is up.
  EXPECT_EQ(d.close(), 1);
  host.settings.m_eibd_config.Edit(
      [&](EibdConfig& c) { snprintf(c.CommPort, sizeof c.CommPort, "%s", other.c_str()); });
  d.start();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::serial line " + other + " up\n"); }));
  EXPECT_TRUE(WaitFor([&] {
    return log.Count("EIBD::the bus was not listened to for ") == 1 &&
           log.Contains(" s: its line was opened anew for changed settings\n");
  }));
  EXPECT_EQ(log.Count("EIBD_UART::serial line " + link + " closed\n"), 1);
  EXPECT_TRUE(sim.WaitFor("reset", 20000, 2));
  bus_writes(5);
  EXPECT_TRUE(WaitFor([&] { return RoutedBusWrites(host, 3).size() >= expected.size(); }));
  EXPECT_EQ(RoutedBusWrites(host, 3), expected);

  // The program's stop closes it, once.
  host.stopping = true;
  EXPECT_EQ(d.close(), 1);
  EXPECT_EQ(d.close(), 1);
  EXPECT_EQ(log.Count("EIBD_UART::serial line " + other + " closed\n"), 1);
  EXPECT_EQ(log.Count("SERIAL_EIBD::close m_fd_read"), 2);
  EXPECT_EQ(log.Count("not listened to"), 1);
}

// A terminal where no TP-UART chip listens is never up: not one that
// echoes what is written to it (an echoed frame holds bytes that look like
// the chip's answers), nor one that talks on its own. What is written for
// the bus waits, never said sent, nothing but resets goes to the terminal,
// and the start-up read pass waits too.
TEST(EibdLineAcrossAReinitialisation, ATerminalThatIsNotTheChipIsNeverUp) {
  struct Case {
    const char* name;
    const char* command;
  } cases[] = {
      {"echo", "echo on"}, {"talk", "inject 41540d0a478b0b1780"},  // "AT\r\n", then bytes of the chip's words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("qv_eibd_");
    const std::string link = dir.file("ttyKNX");
    TpUartSimProcess sim;
    ASSERT_TRUE(sim.Start(link));
    ASSERT_TRUE(sim.Command("mute on"));
    RecordingHost host;
    host.settings.m_eibd_config.Set(EibdOnLine(link));
    CQuorvan_EIBD d(host);
    d.start();
    ASSERT_TRUE(sim.WaitFor("reset", 20000));  // the reset of the opening
    ASSERT_TRUE(sim.Command(c.command));
    for (int i = 0; i < 11; ++i) d.OnNetvar(Telegram(CMD_WRITE, 1, 2, static_cast<uint8_t>(i)));
    // The first write finds the line not up and asks the chip once more;
    // all of them wait.
    ASSERT_TRUE(WaitFor([&] { return d.Send_Stage_Size() == 11 && !d.Send_Stage()->Ready(); }));
    EXPECT_TRUE(sim.WaitFor("reset", 20000, 2));
    EXPECT_EQ(d.Send_Stage()->Sent(), 0u);
    EXPECT_EQ(d.Send_Stage()->Done(), 0u);
    EXPECT_EQ(d.m_link_up.load(), 0);
    d.close();
    EXPECT_TRUE(sim.Events("frame").empty());
  }
}

TEST_F(EibdTest, TpUartDaemonSendsFromItsOwnAddressAndReportsTheBus) {
  TempDir dir("qv_eibd_");
  const std::string link = dir.file("ttyKNX");
  TpUartSimProcess sim;
  ASSERT_TRUE(sim.Start(link));
  g_settings.m_eibd_config.Edit([&](EibdConfig& c) { snprintf(c.CommPort, sizeof c.CommPort, "%s", link.c_str()); });
  g_settings.m_eibd_config.Edit([&](auto& c) { c.TpUartRoutingType = 1; });
  CQuorvan_EIBD& d = Start();
  EXPECT_TRUE(sim.WaitFor("reset", 20000));  // the chip is reset when the port opens
  ASSERT_TRUE(WaitFor([&] { return d.m_link_up.load() == 1; }));
  std::vector<Message> state = m_clients.Take(netmsg::Eib_Bus_State);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state[0].data, (std::vector<uint8_t>{0, 0, 0, 0}));

  d.OnNetvar(Telegram(CMD_WRITE, 1, 2, 3));
  ASSERT_TRUE(sim.WaitFor("frame", 20000));
  // Source 1.1.250 whatever the telegram says, hop count 7.
  EXPECT_EQ(sim.Events("frame ").at(0), "bc11fa0a03f10081d1");

  ASSERT_TRUE(sim.Command("inject bc11140a03e200807f52"));
  ASSERT_TRUE(WaitFor([&] { return d.m_bus_ok.load() == 1; }));
  d.SendBusState();
  state = m_clients.Take(netmsg::Eib_Bus_State);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].data, (std::vector<uint8_t>{1, 1, 0, 0}));

  // A chip that stays silent: the send fails and the bus is reported bad.
  ASSERT_TRUE(sim.Command("mode silent"));
  d.OnNetvar(Telegram(CMD_WRITE, 1, 2, 3));
  ASSERT_TRUE(WaitFor([&] { return d.Send_Stage()->Done() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(d.Send_Stage()->Sent(), 1u);
  EXPECT_EQ(d.m_bus_ok.load(), 0);
  m_eibd.reset();
  sim.Stop();
}

// The adapter goes away and comes back behind the same link: the line is
// said lost, reopened and reset as at start-up, and said up once the chip
// answers. (What is written meanwhile is the line-stage fixture's.)
TEST_F(EibdTest, ALostLineIsResetWhenItIsBack) {
  LogCapture log;
  TempDir dir("qv_eibd_");
  const std::string link = dir.file("ttyKNX");
  TpUartSimProcess sim;
  ASSERT_TRUE(sim.Start(link));
  g_settings.m_eibd_config.Edit([&](EibdConfig& c) { snprintf(c.CommPort, sizeof c.CommPort, "%s", link.c_str()); });
  Start();
  ASSERT_TRUE(sim.WaitFor("reset", 20000, 1));
  // Up once the chip has answered the reset.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::serial line " + link + " up\n"); }));
  ASSERT_TRUE(sim.Command("hangup"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EIBD_UART::serial line " + link + " lost\n"); }));
  ASSERT_TRUE(sim.Command("reopen"));
  ASSERT_TRUE(sim.WaitFor("reset", 20000, 2));
  EXPECT_TRUE(WaitFor([&] { return log.Count("EIBD_UART::serial line " + link + " up\n") == 2; }));
  m_eibd.reset();
  sim.Stop();
}

// Writes to 1/2/<sub> as the simulated chip saw them, in their order; the
// repeats of a try the chip answered too late count once.
std::vector<int> EibdSimWrites(TpUartSimProcess& sim) {
  std::vector<int> subs;
  for (const std::string& frame : sim.Events("frame ")) {
    if (frame.size() < 10 || frame.compare(6, 2, "0a") != 0) continue;
    const int sub = std::stoi(frame.substr(8, 2), nullptr, 16);
    if (subs.empty() || subs.back() != sub) subs.push_back(sub);
  }
  return subs;
}

// The daemon on a simulated TP-UART chip: write i goes to 1/2/i. The
// adapter is pulled (its line hangs up) and plugged back.
class EibdRig : public LineRig {
 public:
  EibdRig() {
    EXPECT_TRUE(m_sim.Start(m_link));
    host.settings.m_eibd_config.Set(EibdOnLine(m_link));
  }
  // The first start, and the first after a stop, opens the line and
  // resets the chip; a start after a re-initialisation's close keeps it.
  // Up once the chip has answered.
  void Start() override {
    const int inits = log.Count("EIBD_UART::INIT_EIB_COMMUNICATION");
    ASSERT_EQ(m_eibd.start(), 1);
    ASSERT_TRUE(WaitFor(
        [&] { return log.Count("EIBD_UART::INIT_EIB_COMMUNICATION") > inits && m_eibd.m_link_up.load() == 1; }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_eibd; }
  TelegramRecord Write(int i) override { return Telegram(CMD_WRITE, 1, 2, static_cast<uint8_t>(i)); }
  std::vector<int> Taken() override { return EibdSimWrites(m_sim); }
  void Device_Away() override {
    const int lost = log.Count(Said("lost"));
    ASSERT_TRUE(m_sim.Command("hangup"));
    ASSERT_TRUE(WaitFor([&] { return log.Count(Said("lost")) > lost; }));
  }
  void Device_Back() override { ASSERT_TRUE(m_sim.Command("reopen")); }

 private:
  std::string Said(const char* state) const { return "EIBD_UART::serial line " + m_link + " " + state + "\n"; }

  TempDir m_dir{"qv_eibd_"};
  const std::string m_link = m_dir.file("ttyKNX");
  TpUartSimProcess m_sim;
  // Goes before the simulator, its reader with it: a reader left behind
  // would try the link again once the simulator is gone, and the link may
  // then name another test's terminal.
  CQuorvan_EIBD m_eibd{host};
};

// A pulled adapter holds what is written meanwhile, as a tunnel that is
// away does, and it goes in order once the line is back.
INSTANTIATE_TEST_SUITE_P(Eibd, LineStage,
                         ::testing::Values(LineRowFor<EibdRig>("EIBD", "the bus", "the bus link", WhileAway::kWaits)),
                         LineRowName);

class EibdKnxNetIp : public EibdTest {
 protected:
  void SetUp() override {
    EibdTest::SetUp();
    g_settings.m_eibd_config.Edit([this](EibdConfig& c) {
      c.UartMode = 2;
      c.IgnoreKnxNetIP_Routing = 1;
      for (FakeKnxNetIpServer* s : {&m_first, &m_second}) {
        KnxNetIpInterfaceConfig i{};
        i.use_it = 1;
        snprintf(i.host, sizeof i.host, "127.0.0.1");
        i.port = s->Port();
        c.interfaces.push_back(i);
      }
    });
  }

  // One second of the daemon: its worker steps the interfaces, and a
  // connect request that went out gets its answer before the next second,
  // as it does in the real second.
  static void Second(CQuorvan_EIBD& d) {
    d.Thread_OnTimer_1s();
    WaitFor([&] {
      if (d.m_seconds.load() != 0) return false;
      for (const auto& tunnel : *d.Tunnels())
        if (tunnel->ConnectionState() == 1 && tunnel->Channel() == 0) return false;
      return true;
    });
  }

  // Ticks the daemon's seconds until all `count` interfaces are connected
  // and the daemon has heard of it (the interface reports it last).
  void Connect(CQuorvan_EIBD& d, std::size_t count = 2) {
    ASSERT_TRUE(WaitFor([&] {
      Second(d);
      const auto list = d.Tunnels();
      if (list->size() != count) return false;
      for (const auto& tunnel : *list)
        if (!tunnel->Connected()) return false;
      return d.m_link_up.load() == 1;
    }, std::chrono::seconds(60)));
  }

  FakeKnxNetIpServer m_first;
  FakeKnxNetIpServer m_second;
};

TEST_F(EibdKnxNetIp, ATelegramFromOneInterfaceIsRoutedAndForwardedToTheOther) {
  m_second.ack_status = -1;  // forwarding must not wait for an ACK
  g_settings.m_eib_units.Replace({Unit("A", 1, 0, 1, true)});
  CQuorvan_EIBD& d = Start();
  Connect(d);
  EXPECT_EQ(d.m_link_up.load(), 1);
  // The link came up: the start-up pass reads the unit on both interfaces.
  d.CyclicRead();
  d.CyclicRead();
  EXPECT_TRUE(WaitFor([&] { return m_first.Count(0x0420) == 1 && m_second.Count(0x0420) == 1; }));
  m_first.Clear();
  d.SendBusState();
  const std::vector<Message> state = m_clients.Take(netmsg::Eib_Bus_State);
  ASSERT_GE(state.size(), 2u);
  EXPECT_EQ(state[state.size() - 2].data[0], 0);
  EXPECT_EQ(state[state.size() - 1].data[0], 1);
  EXPECT_EQ(state[state.size() - 1].data[2], 5);  // channel of the second interface

  Routed();
  m_second.Clear();
  m_first.SendToClient(FakeKnxNetIpServer::Datagram(
      0x0420, {0x04, 0x05, 0x00, 0x00, 0x29, 0x00, 0xBC, 0xE0, 0x11, 0x14, 0x0A, 0x03, 0x01, 0x00, 0x81}));
  // Forwarded first, then routed: a forward that waited for the missing ACK
  // would have repeated its request by the time the telegram is routed.
  std::vector<TelegramRecord> routed;
  ASSERT_TRUE(WaitFor([&] {
    for (const TelegramRecord& t : Routed()) routed.push_back(t);
    return !routed.empty();
  }));
  ASSERT_TRUE(WaitFor([&] { return m_second.Count(0x0420) >= 1; }));
  EXPECT_EQ(m_second.Count(0x0420), 1u);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].from, FROM_EIBD);
  EXPECT_EQ(m_first.Count(0x0420), 0u);  // not sent back where it came from
}

TEST_F(EibdKnxNetIp, WithOneInterfaceABusTelegramNeverHoldsUpTheAckOfASend) {
  // The server reports a bus telegram just before each ACK: the reader
  // must reach the ACK while the sender holds the send lock.
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.interfaces.pop_back(); });
  m_first.indication_before_ack = true;
  CQuorvan_EIBD& d = Start();
  Connect(d, 1);
  d.OnNetvar(Telegram(CMD_WRITE, 1, 2, 3));
  // Sent when the send returned: a send that waited for the ACK in vain
  // would have repeated its request by then.
  ASSERT_TRUE(WaitFor([&] { return d.Send_Stage()->Sent() == 1; }));
  EXPECT_EQ(m_first.Count(0x0420), 1u);  // acknowledged at once, not repeated
  EXPECT_TRUE((*d.Tunnels())[0]->Connected());
  Clear_Main_Queues();
}

TEST_F(EibdKnxNetIp, TelegramsWrittenWhileNoTunnelIsUpWaitForItTheOldestGoingForRoom) {
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.interfaces.pop_back(); });
  m_first.connect_channel = -1;  // not there yet
  LogCapture log;
  CQuorvan_EIBD& d = Start();
  ASSERT_TRUE(WaitFor([&] { return d.Tunnels()->size() == 1; }));
  constexpr std::size_t kLimit = 100;
  d.Set_Send_Stage_Limit(kLimit);
  const TelegramWriter panel{FROM_QVN, 7};
  const int count = static_cast<int>(kLimit) + 3;
  Reinit_Pause = true;  // the worker idles: all of them reach the stage first
  for (int i = 0; i < count; ++i) d.OnNetvar(Telegram(CMD_WRITE, 1, 0, static_cast<uint8_t>(i)), panel);
  Reinit_Pause = false;
  // The worker's first try finds no tunnel and puts its telegram back: from
  // then on the stage holds what waits.
  ASSERT_TRUE(WaitFor([&] { return d.Send_Stage()->Dropped_For_Room() == 3 && !d.Send_Stage()->Ready(); }));
  EXPECT_EQ(d.Send_Stage_Size(), kLimit);
  EXPECT_EQ(m_first.Count(0x0420), 0u);
  // Said once, naming the writer; the two after it within the minute are
  // counted for the next line.
  EXPECT_EQ(log.Count("EIBD::100 telegrams queued for the bus: 1 of client connection 7 dropped for room, the oldest "
                      "first\n"),
            1);
  EXPECT_EQ(log.Count("dropped for room"), 1);

  // The server answers: the tunnel comes up, and what waited goes out, the
  // oldest kept first.
  m_first.connect_channel = 5;
  Connect(d, 1);
  ASSERT_TRUE(WaitFor([&] { return m_first.Count(0x0420) >= kLimit; }, std::chrono::seconds(60)));
  EXPECT_EQ(m_first.Count(0x0420), kLimit);
  const FakeKnxNetIpServer::Bytes first = m_first.Received(0x0420).at(0);
  ASSERT_GE(first.size(), 18u);
  EXPECT_EQ(first[16], 0x08);  // 1/0/3: the three before it went for room
  EXPECT_EQ(first[17], 3);
  ASSERT_TRUE(WaitFor([&] { return d.Send_Stage_Size() == 0; }));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains("EIBD::100 telegrams that waited for the bus link sent, 3 older ones dropped for room\n");
  }));
  Clear_Main_Queues();
}

// The group addresses a server was asked to read, in order.
std::vector<std::string> TunnelledReads(FakeKnxNetIpServer& server) {
  std::vector<std::string> reads;
  for (const FakeKnxNetIpServer::Bytes& d : server.Received(0x0420)) {
    // cEMI from byte 10: destination at 6-7, the command in bits 7-6 of 10.
    if (d.size() < 21 || (d[20] & 0xC0) != 0) continue;
    reads.push_back(std::to_string(d[16] >> 3) + "/" + std::to_string(d[16] & 7) + "/" + std::to_string(d[17]));
  }
  return reads;
}

// A server restarted under the tunnel knows the connection no more and says
// nothing: its heartbeat finds the tunnel lost, a minute on. One line then
// says for how long the bus may not have been heard, and once the tunnel is
// connected again the units with the Read flag are read again, in the fast
// pass, though no read period is set.
TEST_F(EibdKnxNetIp, ATunnelWhoseServerForgotItSaysTheWindowAndReadsTheUnitsAgain) {
  LogCapture log;
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.interfaces.pop_back(); });
  g_settings.m_eib_units.Replace({Unit("A", 1, 0, 1, true), Unit("B", 1, 0, 2, false), Unit("C", 1, 0, 3, true)});
  CQuorvan_EIBD& d = Start();
  Connect(d, 1);
  const std::vector<std::string> readable = {"1/0/1", "1/0/3"};
  for (int tick = 0; tick < 8; ++tick) d.CyclicRead();
  ASSERT_EQ(TunnelledReads(m_first), readable);
  ASSERT_EQ(d.m_fast_read.load(), 0);  // the start-up pass is over
  m_first.Clear();

  m_first.state_status = 0x21;  // E_CONNECTION_ID: restarted
  ASSERT_TRUE(WaitFor(
      [&] {
        Second(d);
        return log.Contains("EIBD::the bus was not listened to for up to ");
      },
      std::chrono::seconds(60)));
  const std::vector<std::string> lines = log.Lines();
  const auto said = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("not listened to for up to") != l.npos; });
  ASSERT_NE(said, lines.end());
  // The window runs from the server's last answer on the connection, its
  // first heartbeat's, about a minute of the daemon's seconds before.
  EXPECT_TRUE(std::regex_search(*said, std::regex("EIBD::the bus was not listened to for up to [0-9]+\\.[0-9]{3} s: "
                                                  "KnxNetIp\\(127\\.0\\.0\\.1\\) found its connection lost")))
      << *said;
  EXPECT_TRUE(log.Contains("KnxNetIp(127.0.0.1)::link lost\n"));
  EXPECT_TRUE(TunnelledReads(m_first).empty());

  m_first.state_status = 0;
  Connect(d, 1);
  // The reader begins the pass as the tunnel comes up (the link was never
  // reported down).
  ASSERT_TRUE(WaitFor([&] { return d.m_fast_read.load() == 1; }));
  for (int tick = 0; tick < 8; ++tick) d.CyclicRead();
  EXPECT_EQ(TunnelledReads(m_first), readable);
  EXPECT_EQ(log.Count("not listened to"), 1);
  Clear_Main_Queues();
}

// A bus write of `value` (0..63) to 1/2/3 as the server tunnels it.
FakeKnxNetIpServer::Bytes TunnelledWrite(uint8_t sequence, uint8_t value) {
  return FakeKnxNetIpServer::Datagram(0x0420, {0x04, 0x05, sequence, 0x00, 0x29, 0x00, 0xBC, 0xE0, 0x11, 0x14, 0x0A,
                                               0x03, 0x01, 0x00, static_cast<uint8_t>(0x80 | (value & 0x3F))});
}

// Each start names the interfaces in another order, so the tunnels are made
// anew while their readers hand telegrams on; the program's stop ends them.
TEST_F(EibdKnxNetIp, InterfacesSurviveARestartWhileTheirReadersForward) {
  CQuorvan_EIBD& d = Start();
  Connect(d);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint8_t seq = 0; !stop; ++seq) {
      m_first.SendToClient(TunnelledWrite(seq, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady stream, not a wait
    }
  });
  for (int i = 0; i < 3; ++i) {
    d.close();
    g_settings.m_eibd_config.Edit([](EibdConfig& c) { std::swap(c.interfaces[0], c.interfaces[1]); });
    d.start();
    Connect(d);
  }
  stop = true;
  flood.join();
  Shutdown_Flag = true;
  d.close();
  EXPECT_TRUE(d.Tunnels()->empty());
  Clear_Main_Queues();
}

// A re-initialisation keeps the tunnel and its connection: what the server
// tunnels while the daemon is closed is routed, and a start that names the
// same interface neither ends the connection nor makes a new one, and reads
// the units at once. Another interface: the old connection is ended (one
// disconnect request), the new one made, and once it is up one line says
// how long the bus went unheard. A start that leaves the daemon off ends
// the connection, once.
TEST_F(EibdKnxNetIp, TheTunnelStaysUnlessItsSettingsChange) {
  LogCapture log;
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.interfaces.pop_back(); });
  CQuorvan_EIBD& d = Start();
  Connect(d, 1);
  const std::shared_ptr<KnxNetIpTunnel> tunnel = d.Tunnels()->at(0);
  Routed();

  Reinit_Pause = true;
  EXPECT_EQ(d.close(), 1);
  for (uint8_t seq = 0; seq < 5; ++seq) m_first.SendToClient(TunnelledWrite(seq, seq));
  ASSERT_TRUE(WaitFor([&] { return m_first.Count(0x0421) == 5; }));  // each taken and acknowledged
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.TpUartReadTime = 7; });
  d.start();
  Reinit_Pause = false;
  // The worker is running before its start has run: the start's line comes
  // first, then the kept connection brings the link up.
  ASSERT_TRUE(WaitFor([&] {
    return log.Count("EIBD_UART::INIT_EIB_COMMUNICATION") == 2 && d.m_init_pending.load() == 0 &&
           d.m_link_up.load() == 1;
  }));
  EXPECT_EQ(d.m_fast_read.load(), 1);
  std::vector<int> values;
  for (const TelegramRecord& t : Routed()) values.push_back(t.data[0]);
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(d.Tunnels()->at(0), tunnel);
  EXPECT_TRUE(tunnel->Connected());
  EXPECT_EQ(m_first.Count(0x0205), 1u);
  EXPECT_EQ(m_first.Count(0x0209), 0u);

  // Another interface.
  EXPECT_EQ(d.close(), 1);
  g_settings.m_eibd_config.Edit([this](EibdConfig& c) { c.interfaces[0].port = m_second.Port(); });
  d.start();
  EXPECT_TRUE(WaitFor([&] { return m_first.Count(0x0209) == 1; }));
  Connect(d, 1);
  EXPECT_TRUE(WaitFor([&] { return log.Count("EIBD::the bus was not listened to for ") == 1; }));
  EXPECT_EQ(m_second.Count(0x0205), 1u);

  // Off.
  EXPECT_EQ(d.close(), 1);
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.UseEibd = 0; });
  d.start();
  EXPECT_TRUE(d.Tunnels()->empty());
  EXPECT_TRUE(WaitFor([&] { return m_second.Count(0x0209) == 1; }));
  Shutdown_Flag = true;
  EXPECT_EQ(d.close(), 1);
  EXPECT_EQ(m_second.Count(0x0209), 1u);
  EXPECT_EQ(m_first.Count(0x0209), 1u);
  EXPECT_EQ(log.Count("EIBD::the bus was not listened to for "), 1);
  Clear_Main_Queues();
}

// Routing held: a telegram routed is recorded, and while `routing` is
// held the reader that routes it waits; what comes meanwhile waits in its
// socket.
class HeldRoutingHost : public RecordingHost {
 public:
  void Route(const TelegramRecord& t, int32_t origin) override {
    RecordingHost::Route(t, origin);
    routing.Pass();
  }
  Gate routing;
};

// Bus writes the server tunnelled that wait unread in the tunnel's socket
// (behind one its reader holds) when the program's stop ends the tunnel
// are said lost, the server's answer to the disconnect not counted. A
// re-initialisation keeps the tunnel, and they are routed; one that names
// another interface ends the tunnel at its start, and that says nothing
// of them.
TEST_F(EibdKnxNetIp, WritesUnreadInTheTunnelAtTheStopAreSaidLost) {
  g_settings.m_eibd_config.Edit([](EibdConfig& c) { c.interfaces.pop_back(); });
  struct Case {
    const char* close;
    CloseKind kind;
    bool other_interface;
  };
  for (const Case& c : {Case{"re-initialisation", CloseKind::kReinit, false},
                        Case{"re-initialisation to another interface", CloseKind::kReinit, true},
                        Case{"stop", CloseKind::kStop, false}}) {
    SCOPED_TRACE(c.close);
    HeldRoutingHost host;
    host.settings.m_eibd_config.Set(*g_settings.m_eibd_config.Get());
    LogCapture log;
    CQuorvan_EIBD d(host);
    d.start();
    Connect(d, 1);
    const std::string port = std::to_string(d.Tunnels()->at(0)->LocalPort());
    host.routing.Hold();
    m_first.SendToClient(TunnelledWrite(0, 0));
    // In the reader's hand (not asserted: the reader held would hold up the
    // daemon's end).
    EXPECT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
    for (uint8_t seq = 1; seq <= 3; ++seq) m_first.SendToClient(TunnelledWrite(seq, seq));
    m_first.Clear();
    host.stopping = c.kind == CloseKind::kStop;
    d.Tell_Close(c.kind);
    std::atomic<pid_t> closer{0};
    std::thread closing([&] {
      closer = static_cast<pid_t>(::syscall(SYS_gettid));
      EXPECT_EQ(d.close(), 1);
      if (!c.other_interface) return;
      host.settings.m_eibd_config.Edit([this](EibdConfig& e) { e.interfaces[0].port = m_second.Port(); });
      d.start();
    });
    const bool ended = c.kind == CloseKind::kStop || c.other_interface;
    // The answer to the disconnect waits behind them, and the tunnel's close
    // has asked the reader to stop: its line before that is written, and
    // it waits for the reader.
    if (ended) {
      EXPECT_TRUE(WaitFor([&] {
        return m_first.Answered(0x0209) == 1 && log.Contains("KnxNetIp(127.0.0.1)::link closed\n") &&
               ThreadIsBlocked(closer.load());
      }));
    }
    if (!ended) closing.join();
    host.routing.Release();
    if (closing.joinable()) closing.join();
    const int said = c.kind == CloseKind::kStop ? 1 : 0;
    EXPECT_EQ(log.Count("KnxNetIp(127.0.0.1)::close - 3 datagrams on UDP port " + port + " not read, lost\n"), said);
    EXPECT_EQ(log.Count("not read"), said);
    if (!ended) {
      EXPECT_TRUE(WaitFor([&] { return host.RoutedCount() == 4; }));
      EXPECT_EQ(m_first.Count(0x0209), 0u);
    }
  }
}

}  // namespace
