// The alarm panel daemon on a pseudo-terminal with a fake panel: the poll
// cycle of both panel variants, reports becoming unit telegrams, commands
// reaching the panel, collisions, refused frames, a panel that falls
// silent, the periodic republish and restarts while everything runs; the
// commands through the send stage: counted while the panel is silent, kept
// across a re-initialisation, sent at the stop.
#include "devices/abi/abid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/devices/abi/fake_panel.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

const char kUnits[] =
    "[ABI_Status_SB_Scharf_SB01]\nEis_Typ=1\nAddr_Write=5:0:1\n"
    "[ABI_Status_SB_Intern_Extern_Scharf_SB01]\nEis_Typ=1\nAddr_Write=5:0:2\n"
    "[ABI_Status_SB_Extern_Scharf_SB01]\nEis_Typ=1\nAddr_Write=5:0:3\n"
    "[ABI_Status_SB_Intern_Scharf_SB01]\nEis_Typ=1\nAddr_Write=5:0:4\n"
    "[ABI_Stoerung_Batterie]\nEis_Typ=1\nAddr_Write=5:0:10\n"
    "[ABI_Stoerung_Sammel_Allgemein]\nEis_Typ=1\nAddr_Write=5:0:11\n"
    "[ABI_Befehl_SB_Intern_S_US]\nEis_Typ=5\nAddr_Write=5:1:1\n";

// Area 1 armed externally: three points go to 1.
AbiMsg AreaReport(uint8_t low) {
  Bytes d(32, 0);
  d[0] = low;
  return AbiMsg_Make(0, 0x20, 0, d.data(), d.size());
}

TelegramRecord Write(uint8_t main, uint8_t middle, uint8_t sub, double value, uint8_t eis = 5) {
  TelegramRecord t;
  const uint8_t dst[3] = {main, middle, sub}, src[3] = {1, 1, 20};
  Netvar_From_Value(t, CMD_WRITE, dst, src, value, eis);
  return t;
}

// The daemon's settings for a panel of `variant` on the fake panel's line.
void Configure_Abi(CQuorvan_ABID& daemon, RecordingHost& host, const SettingsDir& dir, const FakePanel& panel,
                   int variant, const std::string& extra = "", int time_update = 0) {
  dir.write_config("quorvan_eib_units.ini", kUnits);
  dir.write_config("quorvan_daemon.ini", "[Logging]\nLogAbi=1\n");
  dir.write_config("quorvan_abi.ini", "[Global]\nm_fuse_it=1\nm_time_update=" + std::to_string(time_update) +
                                          "\nCommPort=" + panel.Path() + "\nm_typ=" + std::to_string(variant) + "\n" +
                                          extra);
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Eib_Units();
  host.settings.Read_Daemon();
  host.settings.Read_Abi();
  // Short enough for the silent cases, long enough for a loaded machine
  // (an emulated board beside other builds stalls the fake panel for
  // seconds): one missed answer closes the port until the test's clock
  // opens it again.
  daemon.m_timings.message_ms = 1000;
  daemon.m_timings.answer_ms = 6000;
}

void Tick_Abi(CQuorvan_ABID& daemon, int seconds) {
  for (int i = 0; i < seconds; ++i) daemon.Thread_OnTimer_1s();
}

class AbidTest : public ::testing::Test {
 protected:
  void Configure(int variant, const std::string& extra = "", int time_update = 0) {
    Configure_Abi(daemon, host, dir, panel, variant, extra, time_update);
  }
  void Start(int variant, const std::string& extra = "", int time_update = 0) {
    Configure(variant, extra, time_update);
    ASSERT_EQ(daemon.start(), 1);
  }
  void TearDown() override {
    daemon.close();
    host.settings.m_abi_config.Set(AbiConfig{});
  }

  // The telegrams routed so far as "main/middle/sub=value cmd".
  Strings Routed() const {
    Strings out;
    for (const auto& r : host.RoutedTelegrams()) {
      EXPECT_EQ(r.origin, FROM_ABID);
      out.push_back(std::to_string(r.t.dst_addr[0]) + "/" + std::to_string(r.t.dst_addr[1]) + "/" +
                    std::to_string(r.t.dst_addr[2]) + "=" +
                    std::to_string(static_cast<int>(eis_decode(r.t.eis_typ, r.t.data, 0))) +
                    (r.t.cmd == CMD_WRITE ? " w" : r.t.cmd == CMD_RESPONSE ? " r" : " ?"));
    }
    return out;
  }
  // The panel reports once the daemon has the line. An ENQ sent before the
  // port is open is gone, as on a real line; the server's first ENQ then
  // meets a panel that waits for the ACK of an ENQ nobody heard, takes the
  // silence for a dead line and closes the port, which only the clock the
  // test holds would open again.
  void WaitForTheLine() {
    ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 1; }));
  }
  void Tick(int seconds) { Tick_Abi(daemon, seconds); }

  LogCapture log;
  FakePanel panel;
  SettingsDir dir;
  RecordingHost host;
  CQuorvan_ABID daemon{host};
};

TEST_F(AbidTest, Variant0PollsItsEightGroupsInOrder) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 18; }));
  const Strings r = panel.Requests();
  EXPECT_EQ(r[0], "80 00") << "the start message first";
  const Strings cycle = {"90 00", "91 00", "92 00", "93 00", "94 00", "95 00", "96 00", "97 00"};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r[1 + i], cycle[i % 8]) << i;
  for (const Bytes& f : panel.Frames()) EXPECT_EQ(f[4], 0x00) << "bus address of variant 0";
  // The default rate is no rate index: the line runs at 9600 bit/s.
  EXPECT_EQ(panel.Speed(), static_cast<speed_t>(B9600));
}

TEST_F(AbidTest, Variants1And2PollTheirShortCycleWithTheirBusAddress) {
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    const std::size_t first = panel.FrameCount();
    Start(variant, "m_baudrate=4\n");
    ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= first + 9; }));
    const Strings r = panel.Requests();
    EXPECT_EQ(Strings(r.begin() + first, r.begin() + first + 9),
              (Strings{"80 00", "AE 00", "AE 01", "AE 02", "9E 00", "AE 00", "AE 01", "AE 02", "9E 00"}));
    const std::vector<Bytes> frames = panel.Frames();
    for (std::size_t i = first; i < frames.size(); ++i) EXPECT_EQ(frames[i][4], variant == 1 ? 0x80 : 0x90);
    EXPECT_EQ(panel.Speed(), static_cast<speed_t>(B2400));
    daemon.close();
    // The panel hears nothing more once the daemon is closed.
    const std::size_t before = panel.FrameCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(panel.FrameCount(), before);
  }
}

TEST_F(AbidTest, ReportsBecomeTelegramsAndAnUnchangedReportSendsNothing) {
  Start(0);
  WaitForTheLine();
  panel.Send(AreaReport(0x03));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 3; }));
  EXPECT_EQ(Routed(), (Strings{"5/0/1=1 w", "5/0/2=1 w", "5/0/3=1 w"}));
  panel.Send(AreaReport(0x03));
  ASSERT_TRUE(WaitFor([&] { return panel.SendResults().size() == 2; }));
  EXPECT_EQ(panel.SendResults(), (std::vector<int>{kAbiAck, kAbiAck}));
  EXPECT_EQ(host.RoutedCount(), 3u);
  // Internally armed now: the external point drops, the internal one rises.
  panel.Send(AreaReport(0x01));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 6; }));
  EXPECT_EQ(Routed()[3], "5/0/2=0 w");
  EXPECT_TRUE(log.Contains("<-ABI::A:0x00,F:0x20,N:0x00, - length: 32") ||
              log.Contains("<-ABI::SicherungsbereichA:0x00,F:0x20"));
}

TEST_F(AbidTest, AWriteToACommandUnitBecomesThePanelsCommand) {
  Start(1);
  ASSERT_TRUE(WaitFor([&] { return daemon.m_thread_running.load() == 1 && panel.FrameCount() >= 1; }));
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor([&] {
    const Strings r = panel.Requests();
    return std::find(r.begin(), r.end(), "95 02") != r.end();
  }));
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor([&] {
    const Strings r = panel.Requests();
    return std::find(r.begin(), r.end(), "94 02") != r.end();
  }));
  // Another unit, and a response to the command unit, queue nothing.
  daemon.OnNetvar(Write(5, 1, 9, 3));
  TelegramRecord response = Write(5, 1, 1, 3);
  response.cmd = CMD_RESPONSE;
  daemon.OnNetvar(response);
  const std::size_t polls = panel.FrameCount() + 6;
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= polls; }));
  const Strings known = {"80 00", "AE 00", "AE 01", "AE 02", "9E 00"};
  int commands = 0;
  for (const std::string& r : panel.Requests()) {
    if (std::find(known.begin(), known.end(), r) != known.end()) continue;
    EXPECT_TRUE(r == "95 02" || r == "94 02") << r;
    ++commands;
  }
  EXPECT_EQ(commands, 2);
}

TEST_F(AbidTest, ACollisionLetsThePanelGoFirstAndKeepsTheQueuedMessage) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 3; }));
  panel.Send(AreaReport(0x03), true);
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 3 && panel.FrameCount() >= 12; }));
  // The request that met the panel's ENQ went out afterwards: the cycle has
  // no gap, and the server wrote one ENQ more than it sent frames.
  const Strings r = panel.Requests();
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(r[i][1], "01234567"[(i - 1) % 8]) << i;
  EXPECT_GE(panel.Enqs(), static_cast<int>(panel.FrameCount()) + 1);
  EXPECT_EQ(panel.SendResults(), (std::vector<int>{kAbiAck}));
  EXPECT_FALSE(log.Contains("giving up"));

  // A message that meets the panel's ENQ at both its tries is given up,
  // but the line has just worked: it stays open and the cycle goes on.
  panel.Send(AbiMsg_Make(0, 0x27, 0, {0x01}), true);
  panel.Send(AbiMsg_Make(0, 0x27, 0, {0x00}), true);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ABI::err write mesage, giving up after 2 trys"); }));
  const std::size_t before = panel.FrameCount();
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= before + 3; }));
  EXPECT_EQ(panel.SendResults(), (std::vector<int>{kAbiAck, kAbiAck, kAbiAck}));
}

TEST_F(AbidTest, RefusedFramesChangeNothingAndTheLinkStaysInStep) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 2; }));
  AbiMsg bad = AreaReport(0x03);
  bad.wire[bad.wire_length - 2] ^= 0xFF;  // checksum
  panel.Send(bad);
  // L = 68: 65 data bytes are one too many.
  Bytes too_long = {kAbiStx, 68, 68, kAbiStx, 0, 0x20, 0};
  too_long.resize(7 + 65 + 2, 0);
  panel.Send(too_long);
  const AbiMsg good = AreaReport(0x03);
  Bytes mismatch(good.wire, good.wire + good.wire_length);
  mismatch[2] = 36;
  panel.Send(mismatch);
  panel.Send(AreaReport(0x03));
  ASSERT_TRUE(WaitFor([&] { return panel.SendResults().size() == 4; }));
  // A wrong checksum gets no answer; a wrong length gets NAK.
  EXPECT_EQ(panel.SendResults(), (std::vector<int>{-1, kAbiNak, kAbiNak, kAbiAck}));
  EXPECT_TRUE(log.Contains("ABI::err wrong chksum, in: 0xdc, calc: 0x23"));
  EXPECT_TRUE(log.Contains("error len_data: 65"));
  EXPECT_TRUE(log.Contains("error L1: 35 != L2: 36"));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 3; }));
}

TEST_F(AbidTest, NoiseAndShortHeadersAreLoggedAndDropped) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 2; }));
  // Again and again: one line a minute. A frame may be on its way when the
  // noise comes; the one after it follows the noise.
  for (int i = 0; i < 3; ++i) {
    const std::size_t frames = panel.FrameCount();
    panel.Inject({kAbiEnq, kAbiStx, 0x05, 0x05});
    ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= frames + 2; }));
  }
  EXPECT_EQ(log.Count("ABI::err hdr size"), 1);
  // The line counts what came: the noise's 3 bytes, or 4 when the panel's
  // ACK to an ENQ of ours that crossed the noise joined them.
  EXPECT_TRUE(log.Contains("ABI::err hdr size: 3") || log.Contains("ABI::err hdr size: 4"));
  // A frame of a function without decoding counts as handled by nobody.
  panel.Send(AbiMsg_Make(0, 0x41, 0, {1}));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ABI::unknown F cmd: 41"); }));
  const std::size_t before = panel.FrameCount();
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= before + 3; }));
  EXPECT_EQ(host.RoutedCount(), 0u);
}

TEST_F(AbidTest, AMessageThePanelRefusesIsTriedTwiceThenThePortIsReopened) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 2; }));
  panel.SetFrameAnswer(FakePanel::Answer::kNak);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ABI::err write mesage, giving up after 2 trys"); }));
  const Strings r = panel.Requests();
  EXPECT_EQ(r[r.size() - 1], r[r.size() - 2]) << "the same message twice";
  panel.SetFrameAnswer(FakePanel::Answer::kAck);
  const std::size_t before = panel.FrameCount();
  // The worker opens the port again after its ten seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(panel.FrameCount(), before);
  host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= before + 2; }));
}

TEST_F(AbidTest, ASilentPanelClosesThePort) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= 2; }));
  panel.SetEnqAnswer(FakePanel::Answer::kSilent);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ABI::err data read, expect 1, got 0"); }));
  panel.SetEnqAnswer(FakePanel::Answer::kAck);
  const std::size_t before = panel.FrameCount();
  host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= before + 2; }));
}

// A command written while the panel is silent is not held for it: it is
// counted, said once the panel answers again, and its toggle stays as the
// panel knows it (variant 1: arm, then a write while silent, then the next
// write disarms; a write the panel falls silent on leaves it as well).
TEST_F(AbidTest, CommandsForASilentPanelAreCountedAndLeaveItsToggles) {
  Start(1);
  ASSERT_TRUE(WaitFor([&] { return daemon.m_thread_running.load() == 1 && panel.FrameCount() >= 1; }));
  const auto sent = [&](const std::string& request) {
    const Strings r = panel.Requests();
    return std::count(r.begin(), r.end(), request);
  };
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor([&] { return sent("95 02") == 1; }));
  panel.SetEnqAnswer(FakePanel::Answer::kSilent);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ABI::err data read, expect 1, got 0"); }));
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor([&] { return daemon.Send_Stage()->Done() == 2; }));
  EXPECT_EQ(daemon.Send_Stage()->Sent(), 1u);
  EXPECT_FALSE(log.Contains("dropped"));

  panel.SetEnqAnswer(FakePanel::Answer::kAck);
  host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
  ASSERT_TRUE(WaitFor(
      [&] { return log.Contains("ABID::1 telegrams for the alarm panel dropped while the panel's line was down\n"); }));
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor([&] { return sent("94 02") == 1; }));
  EXPECT_EQ(sent("95 02"), 1);

  // Silent again, now perhaps while the command itself waits for the
  // panel's answer: the flag stays too, and the next write arms.
  const int silences = log.Count("ABI::err data read, expect 1, got 0");
  panel.SetEnqAnswer(FakePanel::Answer::kSilent);
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor(
      [&] { return daemon.Send_Stage()->Done() == 4 && log.Count("ABI::err data read, expect 1, got 0") > silences; }));
  panel.SetEnqAnswer(FakePanel::Answer::kAck);
  const std::size_t frames = panel.FrameCount();
  host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() > frames; }));  // it answers again
  daemon.OnNetvar(Write(5, 1, 1, 3));
  ASSERT_TRUE(WaitFor([&] { return sent("95 02") == 2; }));
  EXPECT_EQ(sent("94 02"), 1);
}

// The daemon with a panel of variant 0: write i arms area i + 1
// internally (F 0x88 {0x10, 0x20, i}). The panel goes away by falling
// silent; back, it answers once the test's clock opens the port again.
class AbidRig : public LineRig {
 public:
  AbidRig() { Configure_Abi(m_daemon, host, m_dir, m_panel, 0); }
  void Start() override {
    const std::size_t frames = m_panel.FrameCount();
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_panel.FrameCount() > frames; }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return ::Write(5, 1, 1, i + 1); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const std::string& r : m_panel.Requests()) {
      unsigned area = 0;
      if (std::sscanf(r.c_str(), "88 00 10 20 %02X", &area) == 1) taken.push_back(static_cast<int>(area));
    }
    return taken;
  }
  bool Remove_Unit() override {
    // The units file without the command point's unit.
    std::string units = kUnits;
    units.erase(units.find("[ABI_Befehl_SB_Intern_S_US]"));
    m_dir.write_config("quorvan_eib_units.ini", units);
    host.settings.Read_Eib_Units();
    return true;
  }
  void Device_Away() override {
    const int silent = log.Count("ABI::err data read, expect 1, got 0");
    m_panel.SetEnqAnswer(FakePanel::Answer::kSilent);
    ASSERT_TRUE(WaitFor([&] { return log.Count("ABI::err data read, expect 1, got 0") > silent; }));
  }
  void Device_Back() override {
    m_panel.SetEnqAnswer(FakePanel::Answer::kAck);
    const std::size_t frames = m_panel.FrameCount();
    // The daemon may still wait for the answer to a poll the silent panel
    // took (it then closes the port and waits for its reopening time): the
    // reopening time is given again until the panel is heard.
    bool heard = false;
    for (int i = 0; i < 30 && !heard; ++i) {
      host.clock.Advance(CQuorvan_DAEMOND::kReopenMs);
      heard = WaitFor([&] { return m_panel.FrameCount() > frames; }, std::chrono::seconds(1));
    }
    ASSERT_TRUE(heard);
  }

 private:
  FakePanel m_panel;
  SettingsDir m_dir;
  CQuorvan_ABID m_daemon{host};
};

// A command for a panel that is silent is not held: it is counted, and the
// count said once the panel answers again.
INSTANTIATE_TEST_SUITE_P(Abid, LineStage,
                         ::testing::Values(LineRowFor<AbidRig>("ABID", "the alarm panel", "the panel's line",
                                                               WhileAway::kCounted)),
                         LineRowName);

TEST_F(AbidTest, PeriodicRepublishOnlyAfterNewReports) {
  Start(1, "", 2);
  WaitForTheLine();
  panel.Send(AreaReport(0x00));
  // A fault report: battery and the collective fault.
  panel.Send(AbiMsg_Make(0, 0x27, 0, {0x01}));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 2; }));
  Tick(2);
  // Every unit the variant reports: area 1's four, the two faults, and the
  // area summary's two that share units with area 1.
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 10; }));
  const Strings r = Routed();
  EXPECT_EQ(Strings(r.begin() + 2, r.end()), (Strings{"5/0/1=0 r", "5/0/2=0 r", "5/0/3=0 r", "5/0/4=0 r",
                                                      "5/0/10=1 r", "5/0/11=1 r", "5/0/4=0 r", "5/0/3=0 r"}));
  // Nothing new from the panel: nothing to repeat. The worker has looked
  // once its poll after the next has gone out.
  Tick(2);
  const std::size_t polls = panel.FrameCount();
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= polls + 3; }));
  EXPECT_EQ(host.RoutedCount(), 10u);
}

// Close, read, start: what a change of the module file does, while the
// panel reports, the worker polls, the reader sends and the tick counts.
TEST_F(AbidTest, RestartsWhileEverythingRunsAreClean) {
  Start(0);
  std::atomic<bool> stop{false};
  std::thread ticks([&] {
    while (!stop) {
      daemon.Thread_OnTimer_1s();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 4; ++round) {
    panel.Send(AreaReport(round % 2 ? 0x03 : 0x01));
    panel.Send(AbiMsg_Make(0, 0x27, 0, {static_cast<uint8_t>(round)}), round == 2);
    daemon.OnNetvar(Write(5, 1, 1, round + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    daemon.close();
    dir.write_config("quorvan_abi.ini", "[Global]\nm_fuse_it=1\nm_time_update=1\nCommPort=" + panel.Path() +
                                            "\nm_typ=" + std::to_string(round % 3) + "\n");
    host.settings.Read_Abi();
    ASSERT_EQ(daemon.start(), 1);
  }
  const std::size_t before = panel.FrameCount();
  ASSERT_TRUE(WaitFor([&] { return panel.FrameCount() >= before + 3; }));
  stop = true;
  ticks.join();
  daemon.close();
  EXPECT_FALSE(daemon.Link());
  // Switched off: start does nothing.
  host.settings.m_abi_config.Set(AbiConfig{});
  EXPECT_EQ(daemon.start(), 0);
  EXPECT_EQ(daemon.m_thread_running.load(), 0);
}

}  // namespace
