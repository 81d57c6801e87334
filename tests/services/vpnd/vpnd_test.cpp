// The VPN announcement: its payload, the relay addresses tried in turn, and
// that nothing is announced without the switch or without a relay.
#include "services/vpnd/vpnd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/platform.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/wait_for.h"

namespace {

TEST(VpnAnnounce, Payload) {
  uint8_t p[kVpnAnnounceSize];
  std::memset(p, 0xAA, sizeof p);
  // Above 2^31: unsigned decimal text, ten digits.
  VPN_Announce_ToBytes(4275878552u, "config_default/", p);
  EXPECT_STREQ(reinterpret_cast<const char*>(p), "4275878552");
  for (std::size_t i = 10; i < kVpnAnnounceSerialSize; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 192), "config_default/");
  for (std::size_t i = 192 + 15; i < kVpnAnnounceSize; ++i) ASSERT_EQ(p[i], 0) << i;

  // A directory text of 255 characters or more keeps its terminator.
  VPN_Announce_ToBytes(0, std::string(300, 'd').c_str(), p);
  EXPECT_STREQ(reinterpret_cast<const char*>(p), "0");
  EXPECT_EQ(p[kVpnAnnounceSize - 1], 0);
  EXPECT_EQ(p[kVpnAnnounceSize - 2], 'd');
}

class Vpnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("serial", "0xfedcba98\n");
    platform.serial_number_path = dir.config("serial");
    host.platform = &platform;
    host.system_clock = true;
  }
  void TearDown() override {
    daemon.close();
  }
  // The relay settings of the main file and the switch.
  void Configure(const std::string& network, int use_vpn) {
    std::ofstream(dir.base() + "quorvan.ini") << "[Network]\n" << network;
    dir.write_config("quorvan_watchdog.ini", "[Global]\nm_use_vpn=" + std::to_string(use_vpn) + "\n");
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Watchdog();
    daemon.m_relay_port = relay.port();
  }
  // One announcement as the relay receives it.
  void ExpectAnnouncement() {
    const std::string got = relay.Receive();
    ASSERT_EQ(got.size(), 16 + kVpnAnnounceSize) << got;
    const auto* b = reinterpret_cast<const uint8_t*>(got.data());
    EXPECT_EQ(qv::get_u32le(b + 0), 250u);
    EXPECT_EQ(qv::get_u32le(b + 4), kVpnAnnounceSize);
    EXPECT_EQ(qv::get_u32le(b + 8), 8562u);
    EXPECT_EQ(qv::get_u32le(b + 12), kVpnAnnounceSize);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 16), "4275878552");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 16 + 192), "config_default/");
  }

  SettingsDir dir;
  CPlatform platform;
  RecordingHost host;
  CQuorvan_VPND daemon{host};
  TcpPeer relay;
  LogCapture log;
};

TEST_F(Vpnd, AnnouncesOnceAtStartAndEveryEleventhMinute) {
  Configure("IpAdressVPNServer=127.0.0.1\n", 1);
  ASSERT_EQ(daemon.start(), 1);
  ExpectAnnouncement();
  if (qvtest::kRelease5308) return;  // no switch, so no repeat
  for (int tick = 0; tick < CQuorvan_VPND::kRepeatTicks; ++tick) daemon.Thread_OnTimer_60s();
  EXPECT_FALSE(relay.Pending(300));
  daemon.Thread_OnTimer_60s();
  ExpectAnnouncement();
}

TEST_F(Vpnd, TheRelayAddressesAreTriedInTurn) {
  // Nothing answers on 127.0.0.2; the fallback does.
  Configure("IpAdressVPNServer=127.0.0.2\nVPN_Relay_Fallback=127.0.0.1\n", 1);
  ASSERT_EQ(daemon.start(), 1);
  ExpectAnnouncement();
  // A host name that does not resolve: its public address.
  Configure("VPN_Relay_Host=relay.invalid\nVPN_Relay_Public=127.0.0.1\n", 1);
  ASSERT_EQ(daemon.start(), 1);
  ExpectAnnouncement();
  EXPECT_TRUE(log.Contains("VPND(relay.invalid)::error gethostbyname"));
  EXPECT_TRUE(log.Contains("VPND(relay.invalid)::using ip: 127.0.0.1"));
  // A host name that does.
  Configure("VPN_Relay_Host=localhost\n", 1);
  ASSERT_EQ(daemon.start(), 1);
  ExpectAnnouncement();
}

TEST_F(Vpnd, NothingWithoutARelayOrWithoutTheSwitch) {
  Configure("", 1);
  EXPECT_EQ(daemon.start(), 0);
  EXPECT_EQ(daemon.m_thread_running.load(), 0);
  Configure("IpAdressVPNServer=127.0.0.1\n", 0);
  // The older release has no switch: a configured relay is enough.
  EXPECT_EQ(daemon.start(), qvtest::kRelease5308 ? 1 : 0);
  if (qvtest::kRelease5308) {
    ExpectAnnouncement();
  } else {
    EXPECT_FALSE(relay.Pending(300));
  }
}

}  // namespace
