// The dispatcher's state report (the daemon table, the KNX link state and
// the inverters) and the reply to No_Read_Requests at both release levels.
#include <gtest/gtest.h>

#include <cstring>

#include "bus/knx/eibd.h"
#include "devices/wr_kostal/wr_kostald.h"
#include "foundation/client_messages.h"
#include "server/controls.h"
#include "server/dispatcher.h"
#include "server_fixture.h"
#include "tests/support/release_level.h"

namespace {

constexpr int32_t kSender = 5;

// The KNX and Kostal daemons are the real ones, marked as running without
// a worker, so the dispatcher asks them for their state.
class DispatcherTest : public ::testing::Test, public qvtest::ServerCoreTest {
 protected:
  DispatcherTest() {
    std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
    for (int i = 0; i < DAEMON_COUNT; ++i) list[i] = daemons[i].get();
    list[DAEMON_EIBD] = &eibd;
    list[DAEMON_WR_KOSTALD] = &kostal;
    Install_Daemons(list);
    Dispatcher_Install(nullptr);
    saved_network = *g_settings.m_network_config.Get();
    g_settings.m_network_config.Edit([&](auto& c) { c.PW_Server[0] = '\0'; });
    saved_inverters = *g_settings.m_wr_kostal_config.Get();
  }
  ~DispatcherTest() override {
    eibd.m_thread_running = 0;
    kostal.close();
    g_settings.m_network_config.Set(saved_network);
    g_settings.m_wr_kostal_config.Set(saved_inverters);
  }

  std::vector<qvtest::ClientMsg> Ask(int32_t typ) {
    clients.Take();
    Network_Msg(typ, 0, nullptr, kSender);
    return clients.Take();
  }

  // An inverter without an address: the daemon lists it and never polls it.
  static WrKostalEntry Inverter(int32_t id) {
    WrKostalEntry e{};
    e.UseIt = 1;
    e.m_id = id;
    return e;
  }

  CQuorvan_EIBD eibd{Server_Host()};
  CQuorvan_WR_KOSTALD kostal{Server_Host()};
  NetworkConfig saved_network{};
  WrKostalConfig saved_inverters;
};

TEST_F(DispatcherTest, DaemonStateGoesToTheAskerAndTheBusStatesToEveryone) {
  // Nothing runs: the table alone, all zero.
  std::vector<qvtest::ClientMsg> out = Ask(netmsg::Req_Daemon_State);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].typ, netmsg::Daemon_State);
  EXPECT_EQ(out[0].target, kSender);
  EXPECT_EQ(out[0].data, std::vector<uint8_t>(64, 0));

  // Both run; 17 inverters are configured, the first 16 are reported.
  eibd.m_thread_running = 1;
  g_settings.m_wr_kostal_config.Edit([](WrKostalConfig& c) {
    c.UseIt = 1;
    c.inverters.clear();
    for (int i = 0; i < 17; ++i) c.inverters.push_back(Inverter(100 + i));
  });
  ASSERT_EQ(kostal.start(), 1);
  out = Ask(netmsg::Req_Daemon_State);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].typ, netmsg::Daemon_State);
  EXPECT_EQ(out[0].data[DAEMON_EIBD], 1);
  EXPECT_EQ(out[0].data[DAEMON_WR_KOSTALD], 1);
  EXPECT_EQ(out[0].data[DAEMON_LOGD], 0);
  EXPECT_EQ(out[1].typ, netmsg::Eib_Bus_State);
  EXPECT_EQ(out[1].target, 0);
  // TP-UART mode, port not open, no frame seen yet.
  EXPECT_EQ(out[1].data, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(out[2].typ, netmsg::Kostal_State);
  EXPECT_EQ(out[2].target, 0);
  ASSERT_EQ(out[2].data.size(), 32u);
  // None has been reached yet.
  EXPECT_EQ(out[2].data, std::vector<uint8_t>(32, 0));

  // Without an inverter there is no inverter message.
  g_settings.m_wr_kostal_config.Edit([](WrKostalConfig& c) { c.inverters.clear(); });
  ASSERT_EQ(kostal.start(), 1);
  out = Ask(netmsg::Req_Daemon_State);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].typ, netmsg::Eib_Bus_State);
}

TEST_F(DispatcherTest, NoReadRequestsIsAnsweredWithTheSummariesOnlyAtTheOlderRelease) {
  const std::vector<qvtest::ClientMsg> out = Ask(netmsg::No_Read_Requests);
  if (!qvtest::kRelease5308) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front().typ, 601);
  EXPECT_EQ(out.back().typ, 602);
  std::size_t summaries = 0;
  For_Each_Control_Summary([&summaries](const ControlSummary&) { ++summaries; });
  EXPECT_EQ(out.size(), summaries + 2);
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    EXPECT_EQ(out[i].typ, netmsg::No_Read_Requests);
    EXPECT_EQ(out[i].data.size(), kControlSummarySize);
  }
  for (const qvtest::ClientMsg& m : out) EXPECT_EQ(m.target, kSender);
}

}  // namespace
