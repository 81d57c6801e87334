// The CAN daemon inside the server core, on the loopback CAN bus with the
// node simulator: the panels' SDO requests pass the dispatcher's log-in gate
// only after the log-in, a node's input reaches the unit table and the
// panels through routing, and a panel's write reaches the node as output
// frames.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "bus/can/cand.h"
#include "foundation/eis_codec.h"
#include "foundation/platform.h"
#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/daemon_list.h"
#include "server/dispatcher.h"
#include "server/main_loop.h"
#include "server/routing.h"
#include "server/server_host.h"
#include "settings/settings.h"
#include "tests/bus/can/node_sim.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace {

using cantest::Data;
using cantest::Frame;
using cantest::NodeSim;

struct Sent {
  int32_t typ;
  std::vector<uint8_t> data;
  int32_t target;
};

class Panels : public CClientSink {
 public:
  int send_msg(int32_t typ, int32_t len, const void* data, int32_t target) override {
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(m_lock);
    m_sent.push_back({typ, std::vector<uint8_t>(p, p + (p ? len : 0)), target});
    return 1;
  }
  std::vector<Sent> Of(int32_t typ) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Sent> out;
    for (const Sent& s : m_sent)
      if (s.typ == typ) out.push_back(s);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<Sent> m_sent;
};

void SetPassword(const char* password) {
  g_settings.m_network_config.Edit([&](auto& n) { std::snprintf(n.PW_Server, sizeof n.PW_Server, "%s", password); });
}

class CandInServer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_platform.can_loopback = &m_bus;
    Set_Platform(&m_platform);
    Set_Clients(&m_panels);
    Clear_Main_Queues();
    Reinit_Pause = false;
    Dispatcher_Install(nullptr);
    SetPassword("can-pw");
    CandConfig c{};
    c.UseCand = 1;
    c.BaseAddrHG = 10;  // node addresses on the bus side: 10/n/x
    c.NodeId = 127;
    c.HG = 250;
    g_settings.m_cand_config.Set(c);
    EibUnit input;
    EibUnit_Clear(input);
    std::snprintf(input.Name, sizeof input.Name, "Input");
    input.Addr_Write[0] = 10;
    input.Addr_Write[1] = 3;
    input.Addr_Write[2] = 9;
    input.Eis_Typ = EIS_1;
    g_settings.m_eib_units.Replace({input});
    m_cand = std::make_unique<CQuorvan_CAND>(Server_Host());
    std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
    list[DAEMON_CAND] = m_cand.get();
    Install_Daemons(list);
    ASSERT_EQ(m_cand->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_log.Contains("CAND::thread_can_read - enter"); }));
  }
  void TearDown() override {
    m_cand->close();
    Install_Daemons({});
    Daemon_List.clear();
    m_cand.reset();
    Clear_Main_Queues();
    Set_Clients(nullptr);
    Set_Platform(nullptr);
    SetPassword("");
    g_settings.m_cand_config.Set(CandConfig{});
    g_settings.m_eib_units.Clear();
  }
  // Runs the main loop until the telegrams the daemon queued are routed.
  void Route() {
    ASSERT_TRUE(WaitFor([] { return SendNetvar_Queue_Size() > 0; }));
    while (SendNetvar_Queue_Size() > 0) Main_Loop_Pass();
  }

  CCanLoopbackBus m_bus;
  CPlatform m_platform;
  Panels m_panels;
  LogCapture m_log;
  NodeSim m_sim{m_bus};
  std::unique_ptr<CQuorvan_CAND> m_cand;
};

TEST_F(CandInServer, PanelCommandsNeedALogIn) {
  std::vector<uint8_t> write(32, 0);
  write[0] = 5;        // node
  write[4] = 0x20;     // index 0x2120
  write[5] = 0x21;
  write[12] = 1;       // size
  write[16] = 0x11;    // data
  std::vector<uint8_t> read(32, 0);
  read[0] = 5;
  read[4] = 0x11;
  read[5] = 0x25;
  Network_Msg(netmsg::Can_Sdo_Write, 32, write.data(), 9);
  Network_Msg(netmsg::Can_Sdo_Read, 32, read.data(), 9);
  std::vector<uint8_t> segmented(20, 0);
  segmented[12] = 4;
  Network_Msg(netmsg::Can_Sdo_Segmented, 20, segmented.data(), 9);
  EXPECT_GE(m_log.Count("before log-in refused"), 1);

  // An open server (no password) serves the same requests.
  SetPassword("");
  write[16] = 0x22;
  Network_Msg(netmsg::Can_Sdo_Write, 32, write.data(), 9);
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x605) == 1; }));
  EXPECT_EQ(Data(m_sim.Frames(0x605)[0]), (std::vector<uint8_t>{0x2F, 0x20, 0x21, 0, 0x22, 0, 0, 0}))
      << "the refused requests never reached the bus";
  ASSERT_TRUE(WaitFor([&] { return m_panels.Of(netmsg::Can_Sdo_Write_Ok).size() == 1; }));
  EXPECT_EQ(m_panels.Of(netmsg::Can_Sdo_Write_Ok)[0].target, 9);
}

TEST_F(CandInServer, NodeInputsReachThePanelsAndWritesReachTheNodes) {
  m_sim.Send(Frame(0x183, {1}));
  Route();
  // The daemon may queue its second telegram after the first was routed:
  // the main loop goes on as the server's would until both reached the panels.
  ASSERT_TRUE(WaitFor([&] {
    Main_Loop_Pass();
    return SendNetvar_Queue_Size() == 0 && m_panels.Of(1).size() >= 2;
  }));
  const auto telegrams = m_panels.Of(1);
  TelegramRecord t;
  ASSERT_TRUE(telegram_from_wire(telegrams[0].data.data(), telegrams[0].data.size(), t));
  EXPECT_TRUE(t.IsDestination(10, 3, 9));
  EXPECT_EQ(t.from, FROM_CAND);
  EXPECT_EQ(t.data[0], 1);
  EibUnit unit;
  ASSERT_TRUE(g_settings.m_eib_units.Find_By_Name("Input", unit));
  EXPECT_EQ(unit.Valid, 1);
  EXPECT_EQ(unit.Value[0], 1);

  // A panel writes output 1 of node 3 (10/3/11).
  SetPassword("");
  TelegramRecord w;
  const uint8_t dst[3] = {10, 3, 11};
  const uint8_t src[3] = {1, 1, 250};
  Netvar_From_Value(w, CMD_WRITE, dst, src, 9, EIS_14);
  uint8_t wire[kTelegramSize];
  telegram_to_wire(w, wire);
  Network_Msg(1, sizeof wire, wire, 9);
  Route();  // the write waits in the routing queue with every other
  ASSERT_TRUE(WaitFor([&] { return m_sim.Count(0x303) == 1; }));
  EXPECT_EQ(m_sim.Frames(0x203)[0].data[0], 9);
}

// A node's input during a re-initialisation: routing holds it while the
// daemons are closed and the files are read, and it reaches the unit table
// once routing is released.
TEST_F(CandInServer, WhatANodeSaysDuringAReinitialisationReachesTheUnits) {
  Route_Queued_Telegrams();  // routing is held from here
  Reinit_Pause = true;
  m_cand->Tell_Close(CloseKind::kReinit);
  EXPECT_EQ(m_cand->close(), 1);
  m_sim.Send(Frame(0x183, {1}));
  ASSERT_TRUE(WaitFor([] { return SendNetvar_Queued_While_Held() == 2; }));
  ASSERT_EQ(m_cand->start(), 1);
  Reinit_Pause = false;
  Release_Routing();
  ASSERT_TRUE(WaitFor([] {
    Main_Loop_Pass();
    EibUnit unit;
    return g_settings.m_eib_units.Find_By_Name("Input", unit) && unit.Valid == 1 && unit.Value[0] == 1;
  }));
}

}  // namespace
