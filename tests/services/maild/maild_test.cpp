// The alarm mail daemon on a recording server side: triggers and lock
// times (the maker's account is not provisioned, so those mails fail at
// once with their log line and connect nowhere; the "SendingMail" lines
// count the mails that were triggered), the confined attachments, and the
// retries of failed mails through a scripted SMTP server on the test's
// clock.
#include "services/maild/maild.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/sockets.h"
#include "services/maild/mail_spool.h"
#include "services/smtp/mail_account.h"
#include "tests/services/smtp/scripted_smtp.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/tcp_peer.h"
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
  // The sender says it once it has tried, which may come after the marker.
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains("MAILD::Error: Unable to determine remote server - the built-in account is used "
                        "(UseWestnet=1 in quorvan_mail.ini); UseWestnet=0 sends through MailSmtpSvr\n");
  }));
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
    // The port stays reserved for the test's life: a server that is down
    // until a scripted server listens on it.
    reserved = ReserveLoopbackPort();
    ASSERT_GE(reserved, 0);
    port = qv::net_local_port(reserved);
    dir.write_config("quorvan_eib_units.ini", "[T0]\nEis_Typ=1\nAddr_Write=1:0:1\n");
    WriteMailFile(1);
    settings = dir.settings();
    settings->Read_Eib_Units();
    settings->Read_Mail();
    daemon = std::make_unique<CQuorvan_MAILD>(host, *settings);
    daemon->SetMailWaits(2000, 5000);
    Start();
  }
  void TearDown() override {
    daemon.reset();
    if (reserved >= 0) ::close(reserved);
  }

  void WriteMailFile(int use_it, const std::string& account = "") {
    dir.write_config("quorvan_mail.ini", "[Global]\nUseIte=" + std::to_string(use_it) +
                                             "\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\nMailserverPort=" +
                                             std::to_string(port) + "\n" + account +
                                             "\n[Mail_0]\nTyp=3\nSleeptime=0\nAddrSender=s@example.org\n"
                                             "AddrTo=a@example.org\nSubject=Alarm\nEIBUnit=T0\n");
  }
  void Start() {
    ASSERT_EQ(daemon->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return daemon->m_thread_running.load() == 1; }));
  }
  // The last line of a handled mail: sent, queued or given up for good. A
  // sent mail leaves the queue a moment after its line.
  int Handled() const {
    return log.Count("MAILD::Mail was send") + log.Count("MAILD::Mail queued") + log.Count("refused for good\n") +
           log.Count("refuses the account\n");
  }
  // A write to the watched unit (each one triggers a mail).
  void Write() {
    TelegramRecord t;
    Netvar_Init(t, CMD_WRITE);
    const uint8_t dst[3] = {1, 0, 1};
    Netvar_Set_Address(t, dst);
    t.eis_typ = 1;
    t.len = 1;
    t.data[0] = 1;
    daemon->OnNetvar(t);
  }
  // One triggered mail, handled by the sender.
  void Trigger() {
    const int handled = Handled();
    Write();
    ASSERT_TRUE(WaitFor([&] { return Handled() > handled; }));
  }
  std::string SpoolPath() const { return dir.base() + "quorvan_mail_spool.ini"; }
  // The mails the spool file holds: its "[Mail_" sections.
  int Spooled() const {
    std::ifstream in(SpoolPath());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("[Mail_", 0) == 0 ? 1 : 0;
    return n;
  }
  // The program's stop closes the daemon.
  int Stop() {
    host.stopping = true;
    return daemon->close();
  }
  // Moves the clock on and lets the worker look; true once `line` shows.
  bool AfterPause(int64_t ms, const std::string& line, int count = 1) {
    host.clock.Advance(ms);
    daemon->Wake_Sender();
    return WaitFor([&] { return log.Count(line) >= count; });
  }

  int reserved = -1;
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
  EXPECT_TRUE(WaitFor([&] { return daemon->Queued() == 0u; }));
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
  // Said once the queue's lock is let go, a moment after the mail is handled.
  const std::string full = "MAILD::Giving up the mail \"Alarm\" after 1 tries: the retry queue is full\n";
  EXPECT_TRUE(WaitFor([&] { return log.Count(full) > 0; }));
  EXPECT_EQ(log.Count(full), 1);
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

TEST_F(MailRetry, AMailTheServerTookIsNotSentAgainWhateverQuitGets) {
  ScriptedSmtp server({"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", "500 eh"}, port);
  Trigger();
  EXPECT_TRUE(WaitFor([&] { return daemon->Queued() == 0u; }));
  EXPECT_TRUE(
      log.Contains("MAILD::Error: Server returned error after sending QUIT (server said: 500 eh) (after the "
                   "server took the mail)\n"));
  EXPECT_EQ(log.Count("MAILD::Mail was send successfully\n"), 1);
  EXPECT_EQ(log.Count("MAILD::Mail queued"), 0);
}

TEST_F(MailRetry, AWaitingMailLeavesTheSpoolOnceTheServerTookItBeforeQuit) {
  Trigger();
  ASSERT_TRUE(WaitFor([&] { return Spooled() == 1; }));
  // The server takes the retried mail and leaves QUIT unanswered: a kill
  // now must not find it in the spool, or the next start sends it again.
  ScriptedSmtp server({"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", ScriptedSmtp::kSilence}, port);
  host.clock.Advance(CQuorvan_MAILD::kRetryFirstMs);
  daemon->Wake_Sender();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> commands = server.Commands();
    return !commands.empty() && commands.back() == "QUIT";
  }));
  EXPECT_EQ(::access(SpoolPath().c_str(), F_OK), -1);
  ASSERT_TRUE(WaitFor([&] { return log.Contains("MAILD::Mail was send successfully\n"); }));
  EXPECT_TRUE(WaitFor([&] { return daemon->Queued() == 0u; }));
}

TEST_F(MailRetry, ARefusedAccountGivesUpEveryWaitingMailAtOnce) {
  // A log-in refused (535) or a server that refuses its service for good:
  // one failed log-in, said with the server's reply, never sixteen an hour.
  struct Case {
    std::vector<std::string> replies;
    const char* error;
  };
  const std::string ehlo = "250-test.example\r\n250 AUTH LOGIN";
  const Case cases[] = {
      {{"220 hi", ehlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 5.7.8 credentials invalid"},
       "MAILD::Error: Bad login or password (server said: 535 5.7.8 credentials invalid)\n"},
      {{"554 5.7.1 no service for you"},
       "MAILD::Error: Server is not ready (server said: 554 5.7.1 no service for you)\n"},
  };
  const std::string given_up = "MAILD::Giving up the mail \"Alarm\" after 1 tries: the server refuses the account\n";
  WriteMailFile(1, "User=alarm\nPassword=pw\n");
  settings->Read_Mail();
  Start();
  int lines = 0;
  for (const Case& c : cases) {
    Trigger();  // the server is down: the mail waits
    ASSERT_EQ(daemon->Queued(), 1u);
    ScriptedSmtp server(c.replies, port);
    Trigger();
    // Both mails go; the second line may follow the first a little later.
    lines += 2;
    EXPECT_TRUE(WaitFor([&] { return log.Count(given_up) == lines; })) << c.error;
    EXPECT_EQ(daemon->Queued(), 0u) << c.error;
    EXPECT_EQ(log.Count(c.error), 1);
    host.clock.Advance(CQuorvan_MAILD::kRetryMaxMs);
    daemon->Wake_Sender();
  }
  EXPECT_EQ(log.Count(given_up), 4);
  EXPECT_FALSE(log.Contains("MAILD::Retrying"));
}

TEST_F(MailRetry, ASilentServerHoldsOnlyTheSender) {
  // The worker judges every write at once; the mails wait for the sender,
  // which alone waits for the server.
  daemon->SetMailWaits(60000, 60000);
  ScriptedSmtp server({"220 hi", ScriptedSmtp::kSilence}, port);
  for (int i = 0; i < 3; ++i) Write();
  ASSERT_TRUE(WaitFor([&] { return log.Count("MAILD::SendingMail\n") == 3 && server.Connected(); }));
  EXPECT_EQ(daemon->Queued(), 3u);
  EXPECT_FALSE(log.Contains("MAILD::Error"));
  EXPECT_FALSE(log.Contains("MAILD::Mail was send"));
}

TEST_F(MailRetry, ScriptMailsGoThroughTheSameQueueWithTheirOwnLines) {
  ASSERT_EQ(host.MailOutbox(), daemon.get());
  ScriptedSmtp server(kAccepting, port, 0, 2);
  struct Case {
    OutgoingMail::From from;
    const char* prefix;
  };
  const Case cases[] = {{OutgoingMail::From::ScriptBlock, "CLogic_GUI_Control_SCRIPT::"},
                        {OutgoingMail::From::ScriptDaemon, "SCRIPT::"}};
  // The alarm mail's switch does not govern them.
  WriteMailFile(0);
  settings->Read_Mail();
  ASSERT_EQ(daemon->start(), 1);
  for (const Case& c : cases) {
    OutgoingMail mail;
    mail.from = c.from;
    mail.sender = "lua@example.org";
    mail.to = {"ops@example.org"};
    mail.subject = "Vom Skript";
    mail.body = {"Text"};
    daemon->Queue_Mail(std::move(mail));
    ASSERT_TRUE(WaitFor([&] { return log.Contains(std::string(c.prefix) + "Mail was send successfully\n"); }));
    EXPECT_TRUE(log.Contains(std::string(c.prefix) + "Start sending the Mail:\n"));
  }
  EXPECT_NE(server.Data().find("From: Quorvan <lua@example.org>\r\n"), std::string::npos);
}

TEST_F(MailRetry, TheStopKeepsEveryMailAndTheNextStartSendsThem) {
  Trigger();  // waits: the server is down
  dir.write_config("report.txt", "report\r\nline");
  OutgoingMail script;
  script.from = OutgoingMail::From::ScriptDaemon;
  script.sender = "lua@example.org";
  script.to = {"ops@example.org"};
  script.subject = "Zeile\\1";
  script.body = {"a\nb", "\\r stays"};
  script.attachments.push_back(Mail_Open_Attachment("test", *settings, "report.txt"));
  daemon->Queue_Mail(std::move(script));
  ASSERT_TRUE(WaitFor([&] { return Handled() == 2; }));
  // A telegram the worker has not judged yet when the stop comes (here it
  // pauses for a re-initialisation) is judged at its end and kept too.
  host.pause = true;
  Write();
  EXPECT_EQ(Stop(), 1);
  EXPECT_EQ(Spooled(), 3);
  struct stat st {};
  ASSERT_EQ(::stat(SpoolPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  daemon.reset();

  // The next start: the server is back and takes them all.
  ScriptedSmtp server(kAccepting, port, 0, 3);
  host.stopping = false;
  host.pause = false;
  daemon = std::make_unique<CQuorvan_MAILD>(host, *settings);
  Start();
  ASSERT_TRUE(WaitFor([&] { return log.Count("Mail was send successfully\n") == 3; }));
  EXPECT_TRUE(log.Contains("MAILD::3 mails from the spool "));
  const std::string data = server.Data();
  EXPECT_NE(data.find("Subject: Zeile\\1\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("a\r\nb\r\n\\r stays\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("filename=\"report.txt\""), std::string::npos);
  EXPECT_NE(data.find("cmVwb3J0DQpsaW5l"), std::string::npos);  // "report\r\nline"
  ASSERT_TRUE(WaitFor([&] { return ::access(SpoolPath().c_str(), F_OK) != 0; }));
}

TEST_F(MailRetry, AStopInsideARoundKeepsTheMailInItsDialogue) {
  Trigger();
  Trigger();
  ASSERT_EQ(daemon->Queued(), 2u);
  daemon->SetMailWaits(60000, 60000);
  ScriptedSmtp server({"220 hi", ScriptedSmtp::kSilence}, port);
  ASSERT_TRUE(AfterPause(CQuorvan_MAILD::kRetryFirstMs, "MAILD::Retrying the mail \"Alarm\" (try 2)"));
  ASSERT_TRUE(WaitFor([&] { return server.Connected(); }));
  EXPECT_EQ(Stop(), 1);
  EXPECT_EQ(Spooled(), 2);
}

TEST_F(MailRetry, AMailThatCannotBeKeptIsCountedAndFailsTheStop) {
  Trigger();
  // The sender keeps the mail in the spool once its first try has failed;
  // that save comes before the file is taken away, or it would put it back.
  ASSERT_TRUE(WaitFor([&] { return Spooled() == 1; }));
  // A directory where the spool file belongs: no rename can replace it.
  ::remove(SpoolPath().c_str());
  ASSERT_EQ(::mkdir(SpoolPath().c_str(), 0755), 0);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(log.Count("MAILD::close - 1 mails could not be kept in " + SpoolPath() + " ("), 1);
}

TEST(MailSpool, TheFileReadsBackAndWhatIsNoMailIsLeftOut) {
  SpooledMail a;
  a.from = OutgoingMail::From::ScriptBlock;
  a.sender = "s@example.org";
  a.subject = "back\\slash \\n no line";
  a.to = {"a@example.org", "b@example.org"};
  a.body = {"one\r\ntwo", "", "=; [Mail_9]"};
  a.attachments = {"report.txt"};
  a.tries = 7;
  a.waited_ms = 123456;
  std::vector<SpooledMail> mails(3, a);
  mails[1].from = OutgoingMail::From::Alarm;
  mails[2].from = OutgoingMail::From::ScriptDaemon;
  const std::string text = mail_spool_text(mails);
  std::size_t skipped = 9;
  const std::vector<SpooledMail> back = parse_mail_spool(text.data(), text.size(), 32, skipped);
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].from, mails[i].from);
    EXPECT_EQ(back[i].sender, a.sender);
    EXPECT_EQ(back[i].subject, a.subject);
    EXPECT_EQ(back[i].to, a.to);
    EXPECT_EQ(back[i].body, a.body);
    EXPECT_EQ(back[i].attachments, a.attachments);
    EXPECT_EQ(back[i].tries, 7);
    EXPECT_EQ(back[i].waited_ms, 123456);
  }
  EXPECT_EQ(parse_mail_spool(text.data(), text.size(), 2, skipped).size(), 2u);
  EXPECT_EQ(skipped, 1u);

  struct Case {
    const char* what;
    std::string text;
  };
  const std::string good = "From=alarm\nTo=a@example.org\n";
  const Case cases[] = {
      {"no From", "[Mail_0]\nTo=a@example.org\n"},
      {"unknown From", "[Mail_0]\nFrom=fax\nTo=a@example.org\n"},
      {"two From", "[Mail_0]\nFrom=alarm\nFrom=alarm\nTo=a@example.org\n"},
      {"no recipient", "[Mail_0]\nFrom=alarm\n"},
      {"tries not a number", "[Mail_0]\n" + good + "Tries=x\n"},
      {"negative tries", "[Mail_0]\n" + good + "Tries=-1\n"},
      {"waited beyond the range", "[Mail_0]\n" + good + "Waited=99999999999999999999\n"},
  };
  for (const Case& c : cases) {
    const std::string input = c.text + "[Mail_1]\n" + good;
    const std::vector<SpooledMail> got = parse_mail_spool(input.data(), input.size(), 32, skipped);
    EXPECT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(skipped, 1u) << c.what;
  }
  EXPECT_TRUE(parse_mail_spool("", 0, 32, skipped).empty());
  EXPECT_EQ(mail_spool_unescape("a\\"), "a\\");  // a lone backslash at the end stays
}

}  // namespace
