// The AVR-NET-IO driver: the replies it takes, and two boards on one
// connection (one given by host and port, one by the host alone) that both
// let go of it when it fails, so it is closed once and never used stale.
#include "bus/avr_net_io/avr_net_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/tcp_device.h"
#include "tests/support/wait_for.h"

namespace {

TEST(AvrNetIoReply, NumbersAreTakenNakAndGarbageAreNot) {
  struct Case {
    const char* text;
    AvrReply result;
    double value;
  } cases[] = {
      {"1\r\n", AvrReply::kNumber, 1},    {"  523\r\n", AvrReply::kNumber, 523}, {"12.5", AvrReply::kNumber, 12.5},
      {"NAK\r\n", AvrReply::kNak, 0},     {"", AvrReply::kNotNumber, 0},        {"abc", AvrReply::kNotNumber, 0},
      {"\r\n", AvrReply::kNotNumber, 0},  {"nan", AvrReply::kNotNumber, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 0;
    EXPECT_EQ(parse_avr_net_io_reply(c.text, std::strlen(c.text), v), c.result);
    if (c.result == AvrReply::kNumber) {
      EXPECT_EQ(v, c.value);
    }
  }
  // A reply of the full 64 bytes without an end.
  const std::string digits(64, '7');
  double v = 0;
  EXPECT_EQ(parse_avr_net_io_reply(digits.data(), digits.size(), v), AvrReply::kNumber);
}

TEST(AvrNetIo, BoardsSharingAConnectionAllLetGoWhenItFails) {
  // A board that answers the first three commands and then hangs up.
  const int listen_fd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 2);
  const int port = qv::net_local_port(listen_fd);
  std::atomic<int> commands{0};
  std::thread board([&] {
    if (qv::net_wait_readable(listen_fd, 10000) != 1) return;
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    char buf[64];
    while (commands < 3 && qv::net_wait_readable(fd, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      ++commands;
      (void)::send(fd, "1\r\n", 3, MSG_NOSIGNAL);
    }
    ::close(fd);
  });

  AvrNetIoConfig c{};
  c.m_use_it = 1;
  AvrNetIoUnit a{}, b{};
  std::snprintf(a.tcp_addr_port, sizeof a.tcp_addr_port, "127.0.0.1:%d", port);
  std::snprintf(b.tcp_addr_port, sizeof b.tcp_addr_port, "127.0.0.1");
  a.read_interval = 100000;
  b.read_interval = -1;
  a.Eib_Unit_Digital_In.Eis_Typ = 1;
  a.Eib_Unit_Digital_In.Addr_Write[0] = 5;
  a.Eib_Unit_Digital_In.Addr_Write[1] = 1;
  a.Eib_Unit_Digital_In.Addr_Write[2] = 10;
  c.units = {a, b};
  RecordingHost host;
  host.settings.m_avr_net_io_config.Set(c);

  LogCapture log;
  CQuorvan_AVR_NET_IO daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  // Inputs 1 to 3 read 1 and are published on 5/1/10 .. 5/1/12; the fourth
  // command finds the board gone.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("AVR_NET_IO::modb_read_tcp - error read data"); }));
  board.join();
  daemon.close();
  ASSERT_EQ(host.RoutedCount(), 3u);
  EXPECT_EQ(host.RoutedTelegrams()[2].t.dst_addr[2], 12);
  EXPECT_EQ(host.RoutedTelegrams()[2].origin, FROM_AVR_NET_IO);
  EXPECT_EQ(daemon.Board_Socket(0), -1);
  EXPECT_EQ(daemon.Board_Socket(1), -1);
  ::close(listen_fd);
  host.settings.m_avr_net_io_config.Set(AvrNetIoConfig{});
}

// The daemon with one board that is not polled: write i sets its output 1
// to i (SETPORT 1.i).
class AvrRig : public LineRig {
 public:
  AvrRig() {
    AvrNetIoConfig c{};
    c.m_use_it = 1;
    const AvrNetIoUnit u = Board(m_board.Port(), 2);
    c.units = {u};
    host.settings.m_avr_net_io_config.Set(c);
    device = std::string("the board ") + u.tcp_addr_port;
  }
  // A board that is not polled, whose outputs are written through 5/middle/i.
  static AvrNetIoUnit Board(int port, uint8_t middle) {
    AvrNetIoUnit u{};
    std::snprintf(u.tcp_addr_port, sizeof u.tcp_addr_port, "127.0.0.1:%d", port);
    u.read_interval = -1;
    u.Eib_Unit_Digital_Out.Eis_Typ = 14;
    u.Eib_Unit_Digital_Out.Addr_Write[0] = 5;
    u.Eib_Unit_Digital_Out.Addr_Write[1] = middle;
    return u;
  }
  int Tries() override { return log.Count("AVR_NET_IO::try connect to: 127.0.0.1 ... not connected"); }
  bool Start_With_Other() override {
    host.settings.m_avr_net_io_config.Edit([&](AvrNetIoConfig& c) { c.units.push_back(Board(m_other.Port(), 3)); });
    Start();
    return true;
  }
  TelegramRecord Other_Write(int i) override { return Output(3, i); }
  std::vector<int> Other_Taken() override {
    std::lock_guard<std::mutex> g(m_lock);
    return m_other_taken;
  }
  void Device_Silent(bool on) override { m_board.Silent(on); }
  bool Holds_Unanswered() override { return m_board.Holds_Unanswered(); }
  void Start() override { ASSERT_EQ(m_daemon.start(), 1); }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return Output(2, i); }
  static TelegramRecord Output(uint8_t middle, int i) {
    TelegramRecord t;
    const uint8_t dst[3] = {5, middle, 0}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, CMD_WRITE, dst, src, i, 14);
    return t;
  }
  std::vector<int> Taken() override {
    std::lock_guard<std::mutex> g(m_lock);
    return m_taken;
  }
  bool Remove_Unit() override {
    host.settings.m_avr_net_io_config.Edit([](AvrNetIoConfig& c) { c.units.clear(); });
    return true;
  }
  void Device_Away() override { m_board.Away(); }
  void Device_Back() override {
    m_board.Back();
    // Its writes are tried again once its lane's hold-off is over.
    host.clock.Advance(CSendStage::kLaneHoldOffMs);
    m_daemon.Wake_Worker();
  }

 private:
  // Takes each command line and answers it, recording the values set.
  std::string Answer(std::string& pending, std::vector<int>& taken) {
    std::string answer;
    for (std::size_t end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
      int output = 0, value = 0;
      if (std::sscanf(pending.c_str(), "SETPORT %d.%d", &output, &value) == 2) {
        std::lock_guard<std::mutex> g(m_lock);
        taken.push_back(value);
      }
      pending.erase(0, end + 2);
      answer += "ACK\r\n";
    }
    return answer;
  }

  std::mutex m_lock;
  std::vector<int> m_taken;
  std::vector<int> m_other_taken;
  TcpDevice m_board{[this](std::string& pending) { return Answer(pending, m_taken); }};
  TcpDevice m_other{[this](std::string& pending) { return Answer(pending, m_other_taken); }};
  CQuorvan_AVR_NET_IO m_daemon{host};
};

// A board that is away holds its own writes, and they go when it is back.
INSTANTIATE_TEST_SUITE_P(AvrNetIo, LineStage,
                         ::testing::Values(LineRowFor<AvrRig>("AVR_NET_IO", "the AVR-NET-IO boards",
                                                              "the AVR-NET-IO boards", WhileAway::kWaits)),
                         LineRowName);

}  // namespace
