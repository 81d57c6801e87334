// The alarm mail daemon on a recording server side: triggers and lock
// times (the maker's account is not provisioned, so those mails fail at
// once with their log line and connect nowhere; the "SendingMail" lines
// count the mails that were triggered), the confined attachments, and the
// retries of failed mails through a scripted SMTP server on the test's
// clock.
#include "services/maild/maild.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/sockets.h"
#include "tests/services/smtp/scripted_smtp.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

std::string Entry(int n, int typ, int sleeptime, const char* unit, const char* extra = "") {
  return "[Mail_" + std::to_string(n) + "]\nTyp=" + std::to_string(typ) + "\nSleeptime=" + std::to_string(sleeptime) +
         "\nAddrTo=a@example.org\nEIBUnit=" + unit + "\n" + extra + "\n";
}

class MailDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini",
                     "[T0]\nEis_Typ=1\nAddr_Write=1:0:1\n\n[T1]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
                     "[T2]\nEis_Typ=1\nAddr_Write=1:0:3\n\n[T3]\nEis_Typ=1\nAddr_Write=1:0:4\n\n"
                     "[Locked]\nEis_Typ=1\nAddr_Write=1:0:5\n\n[Marker]\nEis_Typ=1\nAddr_Write=1:0:9\n");
    dir.write_config("quorvan_mail.ini", "[Global]\nUseIte=1\n\n" + Entry(0, 0, 0, "T0") + Entry(1, 1, 0, "T1") +
                                             Entry(2, 2, 0, "T2") + Entry(3, 3, 0, "T3") +
                                             Entry(4, 3, 60, "Locked") + Entry(5, 3, 0, "Marker", "Filename=marker.txt\n"));
    dir.write_config("marker.txt", "m");
    settings = dir.settings();
    settings->Read_Eib_Units();
    settings->Read_Mail();
    daemon = std::make_unique<CQuorvan_MAILD>(host, *settings);
    ASSERT_EQ(daemon->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return daemon->m_thread_running.load() == 1; }));
  }
  void TearDown() override { daemon.reset(); }

  void Write(uint8_t sub, uint8_t value, uint8_t cmd = CMD_WRITE) {
    TelegramRecord t;
    Netvar_Init(t, cmd);
    const uint8_t dst[3] = {1, 0, sub};
    Netvar_Set_Address(t, dst);
    t.eis_typ = 1;
    t.len = 1;
    t.data[0] = value;
    daemon->OnNetvar(t);
  }
  // The mails triggered by a sequence of values, counted once a marker mail
  // behind them has been handled.
  int Mails(uint8_t sub, std::initializer_list<uint8_t> values, uint8_t cmd = CMD_WRITE) {
    // The marker's mail is the one with an attachment.
    const int before = log.Count("MAILD::SendingMail");
    const int markers = log.Count("MAILD::ATACHING FILE");
    for (uint8_t v : values) Write(sub, v, cmd);
    Write(9, 1);
    EXPECT_TRUE(WaitFor([&] { return log.Count("MAILD::ATACHING FILE") == markers + 1; }));
    return log.Count("MAILD::SendingMail") - before - 1;
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> settings;
  RecordingHost host;
  LogCapture log;
  std::unique_ptr<CQuorvan_MAILD> daemon;
};

TEST_F(MailDaemon, TriggersOfTheFourModes) {
  EXPECT_EQ(Mails(1, {0, 1, 1, 0, 1}), 2);  // each rise
  EXPECT_EQ(Mails(2, {0, 1, 1, 0, 1}), 1);  // each fall
  EXPECT_EQ(Mails(3, {0, 1, 1, 0, 1}), 3);  // each change
  EXPECT_EQ(Mails(4, {0, 1, 1, 0, 1}), 5);  // every write
  EXPECT_EQ(Mails(4, {1, 1}, CMD_READ), 0);
  EXPECT_EQ(Mails(4, {1, 1}, CMD_RESPONSE), 0);
  // Nothing configured: the maker's account is empty, nothing connects,
  // and the error names the switch that chose it.
  EXPECT_TRUE(log.Contains("MAILD::Error: Unable to determine remote server - the built-in account is used "
                           "(UseWestnet=1 in quorvan_mail.ini); UseWestnet=0 sends through MailSmtpSvr\n"));
}

TEST_F(MailDaemon, LockTimeAfterAMail) {
  EXPECT_EQ(Mails(5, {1, 1, 0}), 1);
  for (int i = 0; i < 59; ++i) daemon->Thread_OnTimer_1s();
  EXPECT_EQ(Mails(5, {1}), 0);
  daemon->Thread_OnTimer_1s();
  EXPECT_EQ(Mails(5, {1}), 1);
}

TEST_F(MailDaemon, AttachmentsAreFilesOfTheConfigurationDirectoryOnly) {
  TempDir outside;
  std::ofstream(outside.path() + "secret.txt") << "s";
  std::ofstream(dir.base() + "quorvan_keys.ini") << "k";
  ASSERT_EQ(symlink((outside.path() + "secret.txt").c_str(), dir.config("out_link").c_str()), 0);
  ASSERT_EQ(symlink("../quorvan_keys.ini", dir.config("key_link").c_str()), 0);
  dir.write_config("quorvan_mail.ini",
                   "[Global]\nUseIte=1\n\n" +
                       Entry(0, 3, 0, "T0",
                             ("Filename=../quorvan_keys.ini " + outside.path() + "secret.txt out_link key_link "
                              "marker.txt\n").c_str()));
  settings->Read_Mail();
  ASSERT_EQ(daemon->start(), 1);
  ASSERT_TRUE(WaitFor([&] { return daemon->m_thread_running.load() == 1; }));
  Write(1, 1);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("MAILD::Error:"); }));
  EXPECT_EQ(log.Count("MAILD::ATACHING FILE: "), 1);
  EXPECT_TRUE(log.Contains("MAILD::ATACHING FILE: " + dir.config("marker.txt")));
  const std::vector<std::string> refused = {"../quorvan_keys.ini", outside.path() + "secret.txt", "out_link", "key_link"};
  for (const std::string& name : refused) {
    EXPECT_TRUE(log.Contains("MAILD::SendingMail - refused path: config_default/" + name + "\n")) << name;
  }
}

// The retries, through a server on a fixed loopback port that is down
// until a test starts a scripted SMTP server on it; the daemon's clock is
// the test's.
class MailRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 1);
    port = qv::net_local_port(fd);
    ::close(fd);
    dir.write_config("quorvan_eib_units.ini", "[T0]\nEis_Typ=1\nAddr_Write=1:0:1\n");
    WriteMailFile(1);
    settings = dir.settings();
    settings->Read_Eib_Units();
    settings->Read_Mail();
    daemon = std::make_unique<CQuorvan_MAILD>(host, *settings);
    daemon->SetMailWaits(2000, 5000);
    Start();
  }
  void TearDown() override { daemon.reset(); }

  void WriteMailFile(int use_it) {
    dir.write_config("quorvan_mail.ini", "[Global]\nUseIte=" + std::to_string(use_it) +
                                             "\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\nMailserverPort=" +
                                             std::to_string(port) +
                                             "\n\n[Mail_0]\nTyp=3\nSleeptime=0\nAddrSender=s@example.org\n"
                                             "AddrTo=a@example.org\nSubject=Alarm\nEIBUnit=T0\n");
  }
  void Start() {
    ASSERT_EQ(daemon->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return daemon->m_thread_running.load() == 1; }));
  }
  // The last line of a handled mail: sent, queued or given up for good.
  int Handled() const {
    return log.Count("MAILD::Mail was send") + log.Count("MAILD::Mail queued") + log.Count("refused for good\n");
  }
  // One triggered mail, handled by the worker.
  void Trigger() {
    const int handled = Handled();
    TelegramRecord t;
    Netvar_Init(t, CMD_WRITE);
    const uint8_t dst[3] = {1, 0, 1};
    Netvar_Set_Address(t, dst);
    t.eis_typ = 1;
    t.len = 1;
    t.data[0] = 1;
    daemon->OnNetvar(t);
    ASSERT_TRUE(WaitFor([&] { return Handled() > handled; }));
  }
  // Moves the clock on and lets the worker look; true once `line` shows.
  bool AfterPause(int64_t ms, const std::string& line, int count = 1) {
    host.clock.Advance(ms);
    daemon->Wake_Worker();
    return WaitFor([&] { return log.Count(line) >= count; });
  }

  int port = 0;
  SettingsDir dir;
  std::unique_ptr<CSettings> settings;
  RecordingHost host;
  LogCapture log;
  std::unique_ptr<CQuorvan_MAILD> daemon;
};

const std::vector<std::string> kAccepting = {"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", "221 bye"};

TEST_F(MailRetry, AMailWaitsThroughARestartUntilTheServerIsBack) {
  Trigger();
  EXPECT_TRUE(log.Contains("MAILD::Error: Function connect failed\n"));
  EXPECT_TRUE(log.Contains("MAILD::Mail queued for another try in 10 s (1 waiting)\n"));
  // A restart (a changed mail file) keeps what waits.
  Start();
  EXPECT_EQ(daemon->Queued(), 1u);
  ScriptedSmtp server(kAccepting, port);
  ASSERT_TRUE(AfterPause(CQuorvan_MAILD::kRetryFirstMs, "MAILD::Mail was send successfully"));
  EXPECT_TRUE(log.Contains("MAILD::Retrying the mail \"Alarm\" (try 2)\n"));
  EXPECT_NE(server.Data().find("Subject: Alarm\r\n"), std::string::npos);
  EXPECT_EQ(daemon->Queued(), 0u);
}

TEST_F(MailRetry, TheTriesBackOffAndEndAfterTheirTime) {
  Trigger();
  // The pause doubles up to its limit; an hour after the first failure the
  // mail is given up, with the tries counted.
  int64_t pause = CQuorvan_MAILD::kRetryFirstMs;
  int64_t waited = 0;
  int tries = 1;
  while (waited + pause < CQuorvan_MAILD::kRetryForMs) {
    waited += pause;
    ++tries;
    ASSERT_TRUE(AfterPause(pause, "MAILD::Retrying the mail \"Alarm\" (try " + std::to_string(tries) + ")"));
    pause = std::min(pause * 2, CQuorvan_MAILD::kRetryMaxMs);
    // The round's last line: the mail is back in the queue then.
    ASSERT_TRUE(WaitFor([&] { return log.Count("MAILD::Next try in ") == tries - 1; })) << tries;
    const std::vector<std::string> lines = log.Lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& l) { return l.find("MAILD::Next try in ") != std::string::npos; });
    EXPECT_NE(last->find("MAILD::Next try in " + std::to_string(pause / 1000) + " s (1 waiting)"), std::string::npos)
        << *last;
    EXPECT_EQ(daemon->Queued(), 1u);
  }
  ASSERT_TRUE(AfterPause(pause, "MAILD::Giving up the mail \"Alarm\" after " + std::to_string(tries) +
                                    " tries: its time is up\n"));
  EXPECT_EQ(daemon->Queued(), 0u);
}

TEST_F(MailRetry, TheQueueIsBoundedAndSwitchingTheMailOffEndsIt) {
  for (std::size_t i = 0; i <= CQuorvan_MAILD::kRetryQueueLimit; ++i) Trigger();
  EXPECT_EQ(daemon->Queued(), CQuorvan_MAILD::kRetryQueueLimit);
  EXPECT_EQ(log.Count("MAILD::Giving up the mail \"Alarm\" after 1 tries: the retry queue is full\n"), 1);
  WriteMailFile(0);
  settings->Read_Mail();
  ASSERT_EQ(daemon->start(), 1);
  EXPECT_EQ(daemon->Queued(), 0u);
  EXPECT_EQ(log.Count("MAILD::Giving up the mail \"Alarm\" after 1 tries: the alarm mail is off (UseIte=0)\n"),
            static_cast<int>(CQuorvan_MAILD::kRetryQueueLimit));
}

TEST_F(MailRetry, ARefusalForGoodIsNotTriedAgainAndComeBackLaterIs) {
  struct Case {
    const char* rcpt_reply;
    std::size_t queued;
  };
  const Case cases[] = {{"550 5.1.1 no such user", 0}, {"451 4.7.1 greylisted, come back later", 1}};
  for (const Case& c : cases) {
    ScriptedSmtp server({"220 hi", "250 ok", "250 ok", c.rcpt_reply, "221 bye"}, port);
    Trigger();
    EXPECT_EQ(daemon->Queued(), c.queued) << c.rcpt_reply;
    EXPECT_TRUE(log.Contains(std::string("MAILD::Error: Server returned error after sending RCPT TO (server said: ") +
                             c.rcpt_reply + ")\n"));
  }
  EXPECT_EQ(log.Count("MAILD::Giving up the mail \"Alarm\" after 1 tries: refused for good\n"), 1);
}

TEST_F(MailRetry, ASlowServerReleasesTheWorkerAtTheDeadline) {
  // A reply that never ends holds the worker for the reply's deadline; the
  // next telegram is handled after it.
  daemon->SetMailWaits(300, 1000);
  ScriptedSmtp server({"220 hi", ScriptedSmtp::kDrip}, port);
  Trigger();
  EXPECT_TRUE(log.Contains("MAILD::Error: Server not responding\n"));
  Trigger();
  EXPECT_EQ(log.Count("MAILD::SendingMail\n"), 2);
}

}  // namespace
