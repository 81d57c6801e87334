// The DMX driver on a pseudo-terminal: the channel count and the replay
// after an opening, a telegram setting its channel (a read does not), levels
// held to 0..255 and channels the commands cannot address refused.
#include "bus/dmx/dmx.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

// The interface: collects the commands.
class DmxInterface {
 public:
  const char* Name() const { return m_pty.Name(); }
  std::string Text() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_text;
  }

 private:
  std::mutex m_lock;
  std::string m_text;
  PtyPair m_pty{[this](int, const uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> g(m_lock);
    m_text.append(reinterpret_cast<const char*>(data), size);
  }};
};

EibUnit Channel(uint8_t sub) {
  EibUnit u;
  EibUnit_Clear(u);
  u.Eis_Typ = 5;
  u.Addr_Write[0] = 4;
  u.Addr_Write[2] = sub;
  return u;
}

TEST(Dmx, ChannelsFollowTheirUnitsWithinTheCommandsRange) {
  DmxInterface dmx;
  DmxConfig c{};
  c.m_use_it = 1;
  std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", dmx.Name());
  c.m_baudrate = 9;
  c.m_databit = 1;
  c.channels = {Channel(0), Channel(1)};
  EibUnit empty;
  EibUnit_Clear(empty);
  c.channels.push_back(empty);  // counts, matches nothing
  for (int i = 3; i < 1000; ++i) c.channels.push_back(empty);
  c.channels.push_back(Channel(9));  // channel 1000
  RecordingHost host;
  host.settings.m_dmx_config.Set(c);

  LogCapture log;
  CQuorvan_DMX daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("N999") != std::string::npos; }));

  auto set = [&](uint8_t sub, double value, uint8_t cmd = CMD_WRITE) {
    TelegramRecord t;
    const uint8_t dst[3] = {4, 0, sub}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, cmd, dst, src, value, 5);
    daemon.OnNetvar(t);
  };
  set(1, 100);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C001L100") != std::string::npos; }));
  // A panel reading the address: no data, and the light stays as it is.
  set(1, 0, CMD_READ);
  set(0, 300);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C000L255") != std::string::npos; }));
  EXPECT_EQ(dmx.Text().find("C001L000"), std::string::npos);
  // A response carries the value and sets it.
  set(0, 20, CMD_RESPONSE);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C000L020") != std::string::npos; }));
  set(1, -5);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C001L000") != std::string::npos; }));
  set(9, 50);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("DMX::CHANNEL 1000 OUT OF RANGE"); }));
  daemon.close();
  EXPECT_EQ(dmx.Text().find("C1000"), std::string::npos);
  host.settings.m_dmx_config.Set(DmxConfig{});
}

}  // namespace
