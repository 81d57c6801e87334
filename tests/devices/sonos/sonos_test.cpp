// The Sonos requests byte for byte against golden files, the user's own
// request, the volume, and the daemon's trigger test with its requests
// reaching a loopback listener; its telegrams through the send stage.
#include "devices/sonos/sonos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "devices/sonos/sonos_request.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/tcp_peer.h"

namespace {

// The host:port written into the golden files; GoldenFor puts a live listener's in its place.
constexpr char kGoldenHost[] = "192.168.1.20:1400";

// Reads the whole golden file as raw bytes. A missing file gives an empty string, which the
// callers assert against.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QV_SONOS_GOLDEN) + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden request as it goes to another player.
std::string GoldenFor(const std::string& name, const std::string& host_port) {
  std::string g = Golden(name);
  const std::size_t at = g.find(kGoldenHost);
  // Only the first occurrence is replaced, and sizeof minus one leaves out the terminator from the
  // replaced length.
  if (at != std::string::npos) g.replace(at, sizeof kGoldenHost - 1, host_port);
  return g;
}

// Each fixed command, built for the golden host with the same URI body, must match its file byte
// for byte. The two volume cases cover a two-digit and a three-digit value.
TEST(SonosRequest, EveryFixedCommandMatchesItsGoldenBytes) {
  const std::string uri = Golden("uri_body.txt");
  ASSERT_FALSE(uri.empty());
  struct Case {
    int32_t cmd;
    int volume;
    const char* golden;
  } cases[] = {
      {kSonosPause, 0, "0_pause.bin"},
      {kSonosPlay, 0, "1_play.bin"},
      {kSonosMute, 0, "2_mute.bin"},
      {kSonosUnmute, 0, "3_unmute.bin"},
      {kSonosSetVolume, 35, "4_volume_35.bin"},
      {kSonosSetVolume, 100, "4_volume_100.bin"},
      {kSonosPlayUri, 0, "5_play_uri.bin"},
      {kSonosQueueUri, 0, "6_queue_uri.bin"},
      {kSonosPrevious, 0, "8_previous.bin"},
      {kSonosNext, 0, "9_next.bin"},
      {kSonosVolumeUp, 0, "10_volume_up.bin"},
      {kSonosVolumeDown, 0, "11_volume_down.bin"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(sonos_build_request(c.cmd, kGoldenHost, c.volume, uri, out)) << c.golden;
    const std::string want = Golden(c.golden);
    ASSERT_FALSE(want.empty()) << c.golden;
    EXPECT_EQ(out, want) << c.golden;
  }
  std::string out;
  // The user's own request and the unknown command 12 build nothing and return false.
  EXPECT_FALSE(sonos_build_request(kSonosOwnRequest, kGoldenHost, 0, uri, out));
  EXPECT_FALSE(sonos_build_request(12, kGoldenHost, 0, uri, out));
}

TEST(SonosRequest, ContentLengthIsTheBodysLength) {
  // Three-digit volume and volume up: declared lengths a fixed template got
  // wrong.
  for (int32_t cmd : {kSonosSetVolume, kSonosVolumeUp, kSonosVolumeDown, kSonosPlayUri}) {
    // The body is a short "<body/>", so the declared length must cover exactly up to its closing
    // '>' and leave only CR and LF after it.
    std::string out;
    ASSERT_TRUE(sonos_build_request(cmd, kGoldenHost, 100, "<body/>", out));
    const std::size_t head_end = out.find("\r\n\r\n", 2);
    const std::size_t len_at = out.find("CONTENT-LENGTH: ");
    ASSERT_NE(len_at, std::string::npos);
    // Skips the 16 characters of "CONTENT-LENGTH: " and reads the decimal number after them.
    const std::size_t declared = std::stoul(out.substr(len_at + 16));
    const std::string body = out.substr(head_end + 4);
    EXPECT_EQ(body.substr(0, declared).back(), '>') << cmd;
    EXPECT_EQ(body.substr(declared).find_first_not_of("\r\n"), std::string::npos) << cmd;
  }
}

TEST(SonosRequest, Volume) {
  struct Case {
    double value;
    int volume;
  } cases[] = {{35.9, 35},   {0, 0},      {100, 100},
               {100.7, 100}, {-5, 0},     {150, 100},
               {1e300, 100}, {-1e300, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(sonos_volume(c.value), c.volume) << c.value;
}

TEST(SonosRequest, OwnRequest) {
  struct Case {
    const char* option;
    SonosOwnResult result;
    const char* want;
  } cases[] = {
      // The length is that of the option as configured plus the host's.
      {"GET / HTTP/1.1\\nHost: %s\\nX-Len: %d\\n\\n", SonosOwnResult::kOk,
       "GET / HTTP/1.1\nHost: 10.0.0.5:1400\nX-Len: 52\n\n"},
      {"%d before %s", SonosOwnResult::kOk, "25 before 10.0.0.5:1400"},
      {"100% %s %d %x %n %s", SonosOwnResult::kOk, "100% 10.0.0.5:1400 32 %x %n %s"},
      {"no host %d", SonosOwnResult::kMissingPlaceholder, ""},
      {"no length %s", SonosOwnResult::kMissingPlaceholder, ""},
      {"", SonosOwnResult::kEmpty, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(sonos_own_request(c.option, "10.0.0.5:1400", out), c.result) << c.option;
    if (c.result == SonosOwnResult::kOk) {
      EXPECT_EQ(out, c.want) << c.option;
    }
  }
}

// Builds a telegram to 2/0/sub from 1/1/9, marked FROM_QVN.
TelegramRecord Tgm(uint8_t sub, double value, uint8_t cmd = CMD_WRITE, unsigned eis = 5) {
  const uint8_t dst[3] = {2, 0, sub};
  const uint8_t src[3] = {1, 1, 9};
  TelegramRecord t;
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  if (cmd == CMD_READ) std::memset(t.data, 0, sizeof t.data);  // a read carries no value
  t.from = FROM_QVN;
  return t;
}

// The trigger test runs on the test thread, as the worker runs it.
class SonosUnderTest : public CQuorvan_SONOS {
 public:
  using CQuorvan_SONOS::CQuorvan_SONOS;
  using CQuorvan_SONOS::Line_Send;
};

// Each test writes its configuration files, reads them into the host's settings, starts the daemon
// and stops it again, then calls Thread_Init so that Line_Send can run directly on the test
// thread.
class SonosDaemon : public ::testing::Test {
 protected:
  void TearDown() override { daemon.close(); }

  void Start(const std::string& entries) {
    dir.write_config("quorvan_eib_units.ini",
                     "[Vol]\nEis_Typ=5\nAddr_Write=2:0:1\n[Sw]\nEis_Typ=1\nAddr_Write=2:0:2\n");
    dir.write_config("quorvan_sonos.ini", "[Global]\nm_use_it=1\n" + entries);
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Sonos();
    ASSERT_EQ(daemon.start(), 1);
    daemon.close();
    daemon.Thread_Init();
  }
  // One [cmd_n] section aimed at the listener; m_use_it is 0 to show that the entry fires anyway.
  std::string Entry(int n, int flanke, int cmd, const char* unit, const std::string& option = "") const {
    return "[cmd_" + std::to_string(n) + "]\nm_use_it=0\nm_flanke=" + std::to_string(flanke) +
           "\nm_cmd=" + std::to_string(cmd) + "\nm_str_ip=" + player.host_port() + "\neib_unit=" + unit +
           "\nm_str_option=" + option + "\n";
  }

  SettingsDir dir;
  TcpPeer player;
  RecordingHost host;
  SonosUnderTest daemon{host};
  LogCapture log;
};

TEST_F(SonosDaemon, ValueToVolumeAndReadsAreNoValues) {
  // A switched-off entry (m_use_it 0) still fires.
  Start(Entry(0, 2, kSonosSetVolume, "Vol") + Entry(1, 1, kSonosPause, "Sw"));
  // Entry 0 sets the volume from Vol, so 35.9 gives volume 35, the golden "4_volume_35" request.
  daemon.Line_Send(Tgm(1, 35.9));
  EXPECT_EQ(player.Receive(), GoldenFor("4_volume_35.bin", player.host_port()));

  // The switch goes on; a read of it (zero data) is no falling edge.
  daemon.Line_Send(Tgm(2, 1, CMD_WRITE, 1));
  // The read has zero data but is not taken as the switch going off, so nothing is sent.
  daemon.Line_Send(Tgm(2, 0, CMD_READ, 1));
  EXPECT_FALSE(player.Pending(200));
  // A response counts: the falling edge pauses.
  daemon.Line_Send(Tgm(2, 0, CMD_RESPONSE, 1));
  // The response with 0 after the write of 1 is the falling edge for entry 1, which sends pause.
  EXPECT_EQ(player.Receive(), GoldenFor("0_pause.bin", player.host_port()));
}

TEST_F(SonosDaemon, EveryWriteModeFiresOnWritesOnly) {
  // With m_flanke 3 the response sends nothing and only the write sends "next".
  Start(Entry(0, 3, kSonosNext, "Sw"));
  daemon.Line_Send(Tgm(2, 1, CMD_RESPONSE, 1));
  EXPECT_FALSE(player.Pending(200));
  daemon.Line_Send(Tgm(2, 1, CMD_WRITE, 1));
  EXPECT_EQ(player.Receive(), GoldenFor("9_next.bin", player.host_port()));
}

TEST_F(SonosDaemon, UriThenUnmuteThenPlay) {
  const std::string uri = Golden("uri_body.txt");
  Start(Entry(0, 0, kSonosPlayUri, "Sw", uri));
  // Play-URI sends three requests in order, with kFollowUpPauseMs before each follow-up, so the
  // host clock advances by exactly two pauses.
  const int64_t before = host.clock.MonotonicMs();
  daemon.Line_Send(Tgm(2, 1, CMD_WRITE, 1));
  EXPECT_EQ(player.Receive(), GoldenFor("5_play_uri.bin", player.host_port()));
  EXPECT_EQ(player.Receive(), GoldenFor("3_unmute.bin", player.host_port()));
  EXPECT_EQ(player.Receive(), GoldenFor("1_play.bin", player.host_port()));
  EXPECT_EQ(host.clock.MonotonicMs() - before, 2 * CQuorvan_SONOS::kFollowUpPauseMs);
}

// At the program's stop the pauses before the follow-ups are the stop's:
// none runs past the bound it gives the sends.
TEST_F(SonosDaemon, TheFollowUpsPausesEndAtTheStopsBound) {
  const std::string uri = Golden("uri_body.txt");
  Start(Entry(0, 0, kSonosPlayUri, "Sw", uri));
  const int64_t before = host.clock.MonotonicMs();
  // The stop's bound lies 200 ms ahead, so the pauses end there. All three requests are still
  // sent, and the clock advances by exactly 200 ms.
  host.stop_send_deadline = before + 200;
  host.stopping = true;
  daemon.Line_Send(Tgm(2, 1, CMD_WRITE, 1));
  host.stopping = false;
  host.stop_send_deadline = 0;
  EXPECT_EQ(player.Receive(), GoldenFor("5_play_uri.bin", player.host_port()));
  EXPECT_EQ(player.Receive(), GoldenFor("3_unmute.bin", player.host_port()));
  EXPECT_EQ(player.Receive(), GoldenFor("1_play.bin", player.host_port()));
  EXPECT_EQ(host.clock.MonotonicMs() - before, 200);
}

TEST_F(SonosDaemon, RefusedRequestsAreLogged) {
  // All three entries fire on the same switch. Command 12 is unknown, "GET %d" lacks %s, and "GET
  // %s %d" is sent with the length 9 + the host's size.
  Start(Entry(0, 0, 12, "Sw") + Entry(1, 0, kSonosOwnRequest, "Sw", "GET %d") +
        Entry(2, 0, kSonosOwnRequest, "Sw", "GET %s %d"));
  daemon.Line_Send(Tgm(2, 1, CMD_WRITE, 1));
  EXPECT_TRUE(log.Contains("SONOS::doCmd unknown command 12"));
  EXPECT_TRUE(log.Contains("SONOS::doCmd error missing %s/%d in option"));
  const std::string hp = player.host_port();
  EXPECT_EQ(player.Receive(), "GET " + hp + " " + std::to_string(9 + hp.size()));
  // The two refused entries send nothing to the listener.
  EXPECT_FALSE(player.Pending(100));
}

// The daemon with one entry that sets a player's volume from Vol (2/0/1):
// write i sets the volume i. A player that is away refuses the connection.
class SonosRig : public LineRig {
 public:
  // A single entry with m_flanke 3 that sets the volume from Vol (2/0/1).
  SonosRig() {
    m_dir.write_config("quorvan_eib_units.ini", "[Vol]\nEis_Typ=5\nAddr_Write=2:0:1\n");
    m_dir.write_config("quorvan_sonos.ini", "[Global]\nm_use_it=1\n[cmd_0]\nm_use_it=1\nm_flanke=3\nm_cmd=" +
                                                std::to_string(kSonosSetVolume) + "\nm_str_ip=" + m_player.host_port() +
                                                "\neib_unit=Vol\n");
    host.settings.Read_Main_In(m_dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Sonos();
  }
  void Start() override { ASSERT_EQ(m_daemon.start(), 1); }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return Tgm(1, i); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const std::string& text : m_player.Texts()) {
      // Reads the number after "<DesiredVolume>", which is 15 characters long.
      const std::size_t at = text.find("<DesiredVolume>");
      if (at != std::string::npos) taken.push_back(std::stoi(text.substr(at + 15)));
    }
    return taken;
  }
  bool Remove_Unit() override {
    // Clearing every entry leaves no request for any unit.
    host.settings.m_sonos_config.Edit([](SonosConfig& c) { c.entries.clear(); });
    return true;
  }
  // Closing the listener makes the player refuse connections until Device_Back opens it again.
  void Device_Away() override { m_player.Close(); }
  void Device_Back() override { ASSERT_TRUE(m_player.Open()); }

 private:
  RecordingTcpPeer m_player;
  SettingsDir m_dir;
  CQuorvan_SONOS m_daemon{host};
};

// A request a player does not take is not held: counted, and said once a
// request reaches a player again.
INSTANTIATE_TEST_SUITE_P(Sonos, LineStage,
                         ::testing::Values(LineRowFor<SonosRig>("SONOS", "the Sonos players", "a player's link",
                                                                WhileAway::kCounted)),
                         LineRowName);

}  // namespace
