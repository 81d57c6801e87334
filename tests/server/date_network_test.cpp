// Clock and network messages with the platform pointed into a temporary
// directory: the date argument reaches `date` as one word (no shell), and
// only IPv4 addresses reach the system's network files.
#include "foundation/client_messages.h"
#include "server/date_network.h"

#include <regex>

#include "tests/server/transfer_fixture.h"

namespace {

// The recording platform's resolv.conf and interfaces paths point into the fixture's base
// directory, so Read, Write and Exists see the files the handler writes. The network settings are
// saved here and restored in the destructor.
class DateNetworkTest : public qvtest::TransferTest {
 protected:
  DateNetworkTest() {
    saved_net = *g_settings.m_network_config.Get();
    platform.resolv_conf_path = base + "resolv.conf";
    platform.interfaces_path = base + "interfaces";
    Set_Platform(&platform);
  }
  ~DateNetworkTest() override {
    Set_Platform(nullptr);
    g_settings.m_network_config.Set(saved_net);
  }
  // Six 32-byte fields at offsets 0, 32, 64, 96, 128 and 160: address, mask, an empty one,
  // gateway, name server, an empty one. Each string is copied without its terminator into zeros,
  // so a field ends with a zero only if it is shorter than 32 bytes.
  static std::vector<uint8_t> Net(const char* ip, const char* mask, const char* gw, const char* dns) {
    std::vector<uint8_t> p(192, 0);
    const char* f[6] = {ip, mask, "", gw, dns, ""};
    for (int i = 0; i < 6; ++i) std::memcpy(p.data() + 32 * i, f[i], std::strlen(f[i]));
    return p;
  }
  // The socket defaults to 4; replies are checked against that target.
  int On(int32_t typ, const std::vector<uint8_t>& p, int32_t sock = 4) {
    return Date_Network_On_Message(typ, static_cast<int32_t>(p.size()), p.data(), sock);
  }
  NetworkConfig saved_net;
  qvtest::RecordingPlatform platform;
};

// The reply is exactly 64 bytes: the time as two digits, dot, two digits, dot, four digits, a
// blank and hh:mm, then zeros up to byte 64.
void Expect_Time_Text(const qvtest::SentMsg& m, int32_t typ) {
  EXPECT_EQ(m.typ, typ);
  ASSERT_EQ(m.data.size(), 64u);
  const std::string text(reinterpret_cast<const char*>(m.data.data()));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)"))) << text;
  for (std::size_t i = text.size(); i < 64; ++i) EXPECT_EQ(m.data[i], 0);
}

TEST_F(DateNetworkTest, ReqTimeAnswersTheTimeText) {
  ASSERT_EQ(On(netmsg::ReqTime, {}), 1);
  ASSERT_EQ(sink.msgs.size(), 1u);
  Expect_Time_Text(sink.msgs[0], netmsg::ReqTime_Ok);
  EXPECT_EQ(sink.msgs[0].target, 4);
}

// A text that runs goes to date as one argument, followed by four hwclock writes. A leading "-s",
// a newline inside the text or 250 characters runs nothing. Each case still answers with
// SetTime_Ok and the time. An empty payload returns 1 but gets no answer.
TEST_F(DateNetworkTest, SetTimeRunsDateWithOneArgumentAndNoShell) {
  struct Case {
    std::string text;
    bool runs;
  } cases[] = {
      {"2024-03-05 07:04", true},
      {"03050704; reboot", true},  // one word for date, nothing for a shell
      {"-s 2024-03-05", false},
      {"2024\n-03-05", false},
      {std::string(250, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform.calls.clear();
    sink.msgs.clear();
    // The zero is appended so the handler reads the text as one C string.
    std::vector<uint8_t> p(c.text.begin(), c.text.end());
    p.push_back(0);
    ASSERT_EQ(On(netmsg::SetTime, p), 1);
    if (c.runs) {
      EXPECT_EQ(platform.calls, (std::vector<std::string>{"run date " + c.text, "run hwclock -w",
                                                          "run hwclock -f /dev/rtc -w", "run hwclock -f /dev/rtc0 -w",
                                                          "run hwclock -f /dev/rtc1 -w"}));
    } else {
      EXPECT_TRUE(platform.calls.empty());
    }
    ASSERT_EQ(sink.msgs.size(), 1u);
    Expect_Time_Text(sink.msgs[0], netmsg::SetTime_Ok);
  }
  sink.msgs.clear();
  EXPECT_EQ(Date_Network_On_Message(netmsg::SetTime, 0, nullptr, 4), 1);
  EXPECT_TRUE(sink.msgs.empty());
}

// Each case starts from the old contents of both files. The expected interfaces text has no
// gateway line unless a gateway is given. An empty name server leaves resolv.conf untouched and
// empties DNS1.
TEST_F(DateNetworkTest, SetNetworkConfigWritesTheSystemFiles) {
  Write("resolv.conf", "old resolv\n");
  Write("interfaces", "old interfaces\n");
  const std::string kOldResolv = "old resolv\n", kOldIfaces = "old interfaces\n";
  const std::string kIfaces =
      "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\naddress 10.0.0.5\nnetmask 255.255.255.0\n";
  struct Case {
    const char *ip, *mask, *gw, *dns;
    std::string resolv, ifaces;
    const char* gw_after;
    const char* dns_after;
  } cases[] = {
      // Without address and mask only the name server file is written.
      {"", "", "10.0.0.1", "10.0.0.2", "nameserver 10.0.0.2\n", kOldIfaces, "10.0.0.1", "10.0.0.2"},
      // An empty gateway leaves out its line and empties the setting.
      {"10.0.0.5", "255.255.255.0", "", "10.0.0.2", "nameserver 10.0.0.2\n", kIfaces, "", "10.0.0.2"},
      {"10.0.0.5", "255.255.255.0", "10.0.0.1", "", kOldResolv, kIfaces + "gateway 10.0.0.1\n", "10.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + "|" + c.gw + "|" + c.dns);
    Write("resolv.conf", kOldResolv);
    Write("interfaces", kOldIfaces);
    sink.msgs.clear();
    // Address and mask are cleared before every case, so an earlier case's values cannot stand in
    // for the empty ones of the first case.
    g_settings.m_network_config.Edit([&](auto& c) { std::snprintf(c.LocalIpAdress, 64, "%s", ""); });
    g_settings.m_network_config.Edit([&](auto& c) { std::snprintf(c.LocalIpAdress_Mask, 64, "%s", ""); });
    ASSERT_EQ(On(netmsg::Set_Network_Config, Net(c.ip, c.mask, c.gw, c.dns)), 1);
    EXPECT_EQ(Read("resolv.conf"), c.resolv);
    EXPECT_EQ(Read("interfaces"), c.ifaces);
    EXPECT_STREQ(g_settings.m_network_config.Get()->Gateway, c.gw_after);
    EXPECT_STREQ(g_settings.m_network_config.Get()->DNS1, c.dns_after);
    ASSERT_EQ(sink.msgs.size(), 1u);
    EXPECT_EQ(sink.msgs[0].typ, netmsg::Set_Network_Config_Ok);
  }
}

TEST_F(DateNetworkTest, SetNetworkConfigRefusesAnythingButAddresses) {
  g_settings.m_network_config.Edit([&](auto& c) { std::snprintf(c.DNS1, 64, "%s", "10.0.0.2"); });
  std::vector<uint8_t> open = Net("10.0.0.5", "255.255.255.0", "", "");
  // The name server field, offset 128, is filled with 32 '1' bytes, so no zero ends it inside the
  // field.
  std::memset(open.data() + 128, '1', 32);  // name server field without its end
  // The first five carry text that is not a plain IPv4 address; the last two are one byte short of
  // and one byte over the 192 the handler takes.
  const std::vector<uint8_t> cases[] = {
      Net("10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2\nnameserver 6.6.6.6"),
      Net("10.0.0.5\nup rm", "255.255.255.0", "", ""),
      Net("10.0.0.5", "255.255.255.0", "gw.example", ""),
      Net("10.0.0.256", "255.255.255.0", "", ""),
      open,
      std::vector<uint8_t>(191, 0),
      std::vector<uint8_t>(193, 0),
  };
  // Every payload returns 1, yet none answers, writes a file or changes the DNS1 set before the
  // loop. Five log lines contain "refused".
  for (const auto& p : cases) {
    ASSERT_EQ(On(netmsg::Set_Network_Config, p), 1);
  }
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_FALSE(Exists("resolv.conf"));
  EXPECT_FALSE(Exists("interfaces"));
  EXPECT_STREQ(g_settings.m_network_config.Get()->DNS1, "10.0.0.2");
  EXPECT_EQ(log.Count("refused"), 5);
}

// Values already in the settings, with a newline and a second line in them, must not reach the
// system files when the network is set up again. One log line is expected for each bad value.
TEST_F(DateNetworkTest, ReinitNetworkKeepsForeignTextFromAnUploadedFileOutOfTheSystemFiles) {
  g_settings.m_network_config.Edit([](NetworkConfig& net) {
    std::snprintf(net.DNS1, 64, "%s", "1.1.1.1\nnameserver 6.6.6.6");
    std::snprintf(net.LocalIpAdress, 64, "%s", "10.0.0.5");
    std::snprintf(net.LocalIpAdress_Mask, 64, "%s", "255.0.0.0\npre-up sh");
  });
  Reinit_Network();
  EXPECT_FALSE(Exists("resolv.conf"));
  EXPECT_FALSE(Exists("interfaces"));
  EXPECT_EQ(log.Count("is not an IPv4 address"), 2);
}

}  // namespace
