// The DMX driver on a pseudo-terminal: the channel count and the replay
// after an opening, a telegram setting its channel, levels held to 0..255
// and channels the commands cannot address refused.
#include "bus/dmx/dmx.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

// The interface: collects the commands and answers each byte run with one
// byte.
class DmxInterface {
 public:
  DmxInterface() {
    char name[64];
    EXPECT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
    m_name = name;
    termios t{};
    tcgetattr(m_master, &t);
    cfmakeraw(&t);
    tcsetattr(m_master, TCSANOW, &t);
    m_thread = std::thread([this] {
      while (!m_stop) {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        char buf[256];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(m_lock);
        m_text.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~DmxInterface() {
    m_stop = true;
    m_thread.join();
    ::close(m_master);
    ::close(m_slave);
  }
  const char* Name() const { return m_name.c_str(); }
  std::string Text() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_text;
  }

 private:
  int m_master = -1, m_slave = -1;
  std::string m_name;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::string m_text;
  std::thread m_thread;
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
  g_settings.m_dmx_config.Set(c);

  RecordingHost host;
  LogCapture log;
  CQuorvan_DMX daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("N999") != std::string::npos; }));

  auto set = [&](uint8_t sub, double value) {
    TelegramRecord t;
    const uint8_t dst[3] = {4, 0, sub}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, CMD_WRITE, dst, src, value, 5);
    daemon.OnNetvar(t);
  };
  set(1, 100);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C001L100") != std::string::npos; }));
  set(0, 300);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C000L255") != std::string::npos; }));
  set(1, -5);
  ASSERT_TRUE(WaitFor([&] { return dmx.Text().find("C001L000") != std::string::npos; }));
  set(9, 50);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("DMX::CHANNEL 1000 OUT OF RANGE"); }));
  daemon.close();
  EXPECT_EQ(dmx.Text().find("C1000"), std::string::npos);
  g_settings.m_dmx_config.Set(DmxConfig{});
}

}  // namespace
