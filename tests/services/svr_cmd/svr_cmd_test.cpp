// The server-command daemon on the real settings object: which telegrams
// fire which entries, the value in the command, command files confined to
// the configuration directory, and texts sent over TCP and UDP to loopback
// peers. The worker's handlers run on the test thread, so every step is
// seen in order; the writes through the send stage run on the worker.
#include "services/svr_cmd/svr_cmd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform.h"
#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/recording_platform.h"
#include "tests/support/release_level.h"
#include "tests/support/tcp_peer.h"

namespace {

constexpr char kUnits[] =
    "[Switch]\nEis_Typ=1\nAddr_Write=1:0:1\n"
    "[Temp]\nEis_Typ=5\nAddr_Write=1:0:2\n";

TelegramRecord Write(uint8_t sub, double value, unsigned eis, uint8_t cmd = CMD_WRITE, uint8_t from = FROM_QVN) {
  const uint8_t dst[3] = {1, 0, sub};
  const uint8_t src[3] = {1, 1, 9};
  TelegramRecord t;
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  t.from = from;
  return t;
}

// The trigger test runs on the test thread, as the worker runs it.
class SvrCmdUnderTest : public CQuorvan_SVR_CMD {
 public:
  using CQuorvan_SVR_CMD::CQuorvan_SVR_CMD;
  using CQuorvan_SVR_CMD::Line_Send;
};

class SvrCmd : public ::testing::Test {
 protected:
  void SetUp() override { host.platform = &platform; }
  void TearDown() override {
    daemon.close();
  }

  // Reads the entries and runs the worker's start on this thread.
  void Start(const std::string& entries) {
    dir.write_config("quorvan_eib_units.ini", kUnits);
    dir.write_config("quorvan_svr_cmd.ini", "[Global]\nm_use_it=1\n" + entries);
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Svr_Cmd();
    ASSERT_EQ(daemon.start(), 1);
    daemon.close();
    daemon.Thread_Init();
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    for (const std::string& c : platform.calls)
      if (c.rfind("run /bin/sh -c ", 0) == 0) out.push_back(c.substr(15));
    return out;
  }

  SettingsDir dir;
  qvtest::RecordingPlatform platform;
  RecordingHost host;
  SvrCmdUnderTest daemon{host};
  LogCapture log;
};

TEST_F(SvrCmd, OnlyWritesOfTheUnitFireAndEveryStartBeginsAtZero) {
  Start(
      "[cmd_0]\nm_use_it=1\nm_flanke=0\nm_als_befehl=1\nm_str_cmd=rise %d\neib_unit=Switch\n"
      "[cmd_1]\nm_use_it=0\nm_flanke=3\nm_als_befehl=1\nm_str_cmd=off entry\neib_unit=Switch\n"
      "[cmd_2]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_str_cmd=no unit\neib_unit=Nothing\n");
  daemon.Line_Send(Write(1, 1, 1, CMD_RESPONSE));                   // a response changes nothing
  daemon.Line_Send(Write(1, 1, 1, CMD_READ));                       // nor does a read
  daemon.Line_Send(Write(1, 1, 1, CMD_WRITE, FROM_UPDATE_INTERN));  // nor the published values
  daemon.Line_Send(Write(1, 1, 1));                                 // rising: fires
  daemon.Line_Send(Write(2, 1, 1));                                 // another unit
  daemon.Line_Send(Write(1, 1, 1));
  // At the older release a switched-off entry still took part.
  const std::vector<std::string> want = qvtest::kRelease5308
                                            ? std::vector<std::string>{"rise 1", "off entry", "off entry"}
                                            : std::vector<std::string>{"rise 1"};
  EXPECT_EQ(Runs(), want);

  // A new start: the previous value is 0 again.
  platform.calls.clear();
  ASSERT_EQ(daemon.start(), 1);
  daemon.close();
  daemon.Thread_Init();
  daemon.Line_Send(Write(1, 1, 1));
  EXPECT_EQ(Runs().front(), "rise 1");
}

TEST_F(SvrCmd, TheValueGoesIntoTheFirstPlaceholderOnly) {
  Start(
      "[cmd_0]\nm_use_it=1\nm_flanke=2\nm_als_befehl=1\nm_str_cmd=t=%d; echo 100%% %s\neib_unit=Temp\n"
      "[cmd_1]\nm_use_it=1\nm_flanke=2\nm_als_befehl=1\nm_str_cmd=t=%f\neib_unit=Temp\n");
  daemon.Line_Send(Write(2, 21.7, 5));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"t=21; echo 100%% %s", "t=21.700000"}));
}

TEST_F(SvrCmd, CommandFilesStayInTheConfigurationDirectory) {
  namespace fs = std::filesystem;
  dir.write_config("cmd.txt", "from file %d");
  dir.write_config("empty.txt", "");
  std::ofstream(dir.base() + "outside.txt") << "outside";
  fs::create_symlink(dir.base() + "outside.txt", dir.config("link.txt"));
  Start(
      "[cmd_0]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_befehl_aus_datei=1\nm_str_cmd=cmd.txt\neib_unit=Switch\n"
      "[cmd_1]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_befehl_aus_datei=1\nm_str_cmd=../outside.txt\n"
      "eib_unit=Switch\n"
      "[cmd_2]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_befehl_aus_datei=1\nm_str_cmd=/etc/hostname\n"
      "eib_unit=Switch\n"
      "[cmd_3]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_befehl_aus_datei=1\nm_str_cmd=link.txt\neib_unit=Switch\n"
      "[cmd_4]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_befehl_aus_datei=1\nm_str_cmd=empty.txt\neib_unit=Switch\n"
      "[cmd_5]\nm_use_it=1\nm_flanke=3\nm_als_befehl=1\nm_befehl_aus_datei=1\nm_str_cmd=missing.txt\n"
      "eib_unit=Switch\n");
  daemon.Line_Send(Write(1, 1, 1));
  // Only the file inside the directory runs.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"from file 1"}));
  EXPECT_TRUE(
      log.Contains("SVR_CMD::error - file outside the configuration directory: " + dir.config("../outside.txt")));
  EXPECT_TRUE(
      log.Contains("SVR_CMD::error - file outside the configuration directory: " + dir.config("/etc/hostname")));
  EXPECT_TRUE(log.Contains("SVR_CMD::error open file: " + dir.config("link.txt")));
  EXPECT_TRUE(log.Contains("SVR_CMD::error open file: " + dir.config("empty.txt") + ", length==0"));
  EXPECT_TRUE(log.Contains("SVR_CMD::error open file: " + dir.config("missing.txt")));
}

TEST_F(SvrCmd, TextsGoOutOverTcpAndUdp) {
  TcpPeer tcp;
  const int udp = qv::net_udp_socket(nullptr, 0, false);
  sockaddr_in loop;
  qv::net_address("127.0.0.1", 0, loop);
  ::bind(udp, reinterpret_cast<sockaddr*>(&loop), sizeof loop);
  const int udp_port = qv::net_local_port(udp);
  const std::string tcp_ip = "127.0.0.1:" + std::to_string(tcp.port());
  const std::string udp_ip = "localhost:" + std::to_string(udp_port);
  Start("[cmd_0]\nm_use_it=1\nm_flanke=0\nm_str_ip=" + tcp_ip + "\nm_str_cmd=ON\\r\\n\neib_unit=Switch\n" +
        "[cmd_1]\nm_use_it=1\nm_flanke=0\nm_udp=1\nm_str_ip=" + udp_ip + "\nm_str_cmd=v=%d\neib_unit=Switch\n" +
        "[cmd_2]\nm_use_it=1\nm_flanke=0\nm_str_ip=127.0.0.1\nm_str_cmd=x\neib_unit=Switch\n");
  daemon.Line_Send(Write(1, 1, 1));
  // O, N, backslash, r, backslash, n went out as four bytes (the older
  // release sent the text as written).
  EXPECT_EQ(tcp.Receive(), qvtest::kRelease5308 ? "ON\\r\\n" : "ON\r\n");
  char buf[64] = {};
  ASSERT_EQ(qv::net_wait_readable(udp, 5000), 1);
  EXPECT_EQ(::recv(udp, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "v=1");
  ::close(udp);
  EXPECT_TRUE(log.Contains("SVR_CMD::error - wrong IP:PORT"));
  EXPECT_TRUE(log.Contains("SVR_CMD::127.0.0.1 = 127.0.0.1"));
}

TEST_F(SvrCmd, APeerThatRefusesIsLoggedAndTheNextEntryStillRuns) {
  int port = 0;
  {
    TcpPeer gone;  // a port nothing listens on any more
    port = gone.port();
  }
  Start("[cmd_0]\nm_use_it=1\nm_flanke=0\nm_str_ip=127.0.0.1:" + std::to_string(port) +
        "\nm_str_cmd=x\neib_unit=Switch\n"
        "[cmd_1]\nm_use_it=1\nm_flanke=0\nm_str_ip=no.such.host.invalid:1\nm_str_cmd=x\neib_unit=Switch\n"
        "[cmd_2]\nm_use_it=1\nm_flanke=0\nm_als_befehl=1\nm_str_cmd=next\neib_unit=Switch\n");
  daemon.Line_Send(Write(1, 1, 1));
  EXPECT_TRUE(log.Contains("SVR_CMD::Error connect to: 127.0.0.1"));
  EXPECT_TRUE(log.Contains("SVR_CMD::error gethostbyname"));
  EXPECT_TRUE(log.Contains("SVR_CMD::using ip: no.such.host.invalid"));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"next"}));
}

TEST_F(SvrCmd, SwitchedOffDaemonStaysClosed) {
  dir.write_config("quorvan_svr_cmd.ini", "[Global]\nm_use_it=0\n[cmd_0]\nm_use_it=1\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Svr_Cmd();
  EXPECT_EQ(daemon.start(), 0);
  EXPECT_EQ(daemon.m_thread_running.load(), 0);
}

// The daemon with one entry that sends the value of Temp (1/0/2) to a
// host that answers "OK": write i sends the text "i". A host that is away
// refuses the connection.
class SvrCmdRig : public LineRig {
 public:
  SvrCmdRig() {
    host.platform = &m_platform;
    m_dir.write_config("quorvan_eib_units.ini", kUnits);
    m_dir.write_config("quorvan_svr_cmd.ini", "[Global]\nm_use_it=1\n[cmd_0]\nm_use_it=1\nm_flanke=3\nm_str_ip=" +
                                                  m_peer.host_port() + "\nm_str_cmd=%d\neib_unit=Temp\n");
    host.settings.Read_Main_In(m_dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Svr_Cmd();
  }
  void Start() override { ASSERT_EQ(m_daemon.start(), 1); }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return ::Write(2, i, 5); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const std::string& text : m_peer.Texts()) taken.push_back(std::stoi(text));
    return taken;
  }
  bool Remove_Unit() override {
    host.settings.m_svr_cmd_config.Edit([](SvrCmdConfig& c) { c.entries.clear(); });
    return true;
  }
  void Device_Away() override { m_peer.Close(); }
  void Device_Back() override { ASSERT_TRUE(m_peer.Open()); }

 private:
  RecordingTcpPeer m_peer{"OK"};
  SettingsDir m_dir;
  qvtest::RecordingPlatform m_platform;
  CQuorvan_SVR_CMD m_daemon{host};
};

// A text a host does not take is not held: counted, and said once a text
// reaches its host again.
INSTANTIATE_TEST_SUITE_P(SvrCmd, LineStage,
                         ::testing::Values(LineRowFor<SvrCmdRig>("SVR_CMD", "the server commands", "their host",
                                                                 WhileAway::kCounted)),
                         LineRowName);

}  // namespace
