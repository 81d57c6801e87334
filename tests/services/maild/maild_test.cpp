// The alarm mail daemon's triggers and lock times on a recording server
// side. The maker's account is not provisioned, so every mail fails at once
// with its log line and connects nowhere; the "SendingMail" lines count the
// mails that were triggered.
#include "services/maild/maild.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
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
  // Nothing configured: the maker's account is empty, nothing connects.
  EXPECT_TRUE(log.Contains("MAILD::Error: Unable to determine remote server"));
}

TEST_F(MailDaemon, LockTimeAfterAMail) {
  EXPECT_EQ(Mails(5, {1, 1, 0}), 1);
  for (int i = 0; i < 59; ++i) daemon->Thread_OnTimer_1s();
  EXPECT_EQ(Mails(5, {1}), 0);
  daemon->Thread_OnTimer_1s();
  EXPECT_EQ(Mails(5, {1}), 1);
}

}  // namespace
