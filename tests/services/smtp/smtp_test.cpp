// The SMTP client against a scripted server: every refusal of the dialogue
// ends in its error code with the server's reply line, multi-line and
// malformed replies are read whole, a slow server costs at most the reply's
// and the dialogue's deadline, a client that must use TLS sends nothing in
// plain past EHLO, and nothing a caller writes can inject commands or
// header lines. The whole mail against a real server, TLS included, is in
// the alarm-mail end-to-end tests.
#include "services/smtp/smtp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/smtp/smtp_reply.h"
#include "tests/services/smtp/scripted_smtp.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const kAuthEhlo = "250-test.example greets you\r\n250-SIZE 1000000\r\n250 AUTH LOGIN PLAIN";
const std::vector<std::string> kAccepting = {"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", "221 bye"};

// How long the client waits for a reply: long where the server answers (a
// loaded host may take a while to run the scripted server), short where
// the case is a server that falls silent, which costs the whole wait.
constexpr int kSmtpAnswerWaitMs = 10000;
constexpr int kSmtpSilenceWaitMs = 300;

// A mail to one recipient through the scripted server; the error code, or
// 0 when it went out (the error's text in *text when given).
int Send(ScriptedSmtp& server, bool auth, void (*fill)(CSmtp&) = nullptr, std::string* text = nullptr,
         int wait_ms = kSmtpAnswerWaitMs) {
  CSmtp mail;
  mail.SetWaitMs(wait_ms);
  mail.SetServer("127.0.0.1", server.Port(), auth);
  mail.SetAccountName("alarm");
  mail.SetAccountPassword("s3cret");
  mail.SetFromName("Quorvan");
  mail.SetFromAddress("server@example.org");
  mail.SetSubjectLine("Alarm");
  try {
    if (fill != nullptr) {
      fill(mail);
    } else {
      mail.AddToAddress("a@example.org");
      mail.AppendBodyLine("text");
    }
    mail.Transmit();
  } catch (const ECSmtp& e) {
    if (text != nullptr) *text = e.Describe();
    return e.GetErrorNum();
  }
  return 0;
}

struct FailureCase {
  const char* what;
  bool auth;
  std::vector<std::string> replies;
  int code;
};

TEST(SmtpClient, EachRefusalEndsInItsCode) {
  const std::vector<FailureCase> cases = {
      {"greeting refused", false, {"554 no service"}, 401},
      {"EHLO refused", false, {"220 hi", "500 what"}, 301},
      {"reply code not three digits", false, {"220 hi", "2x0 ok"}, 301},
      {"reply line without separator", false, {"220 hi", "250ok"}, 301},
      {"AUTH LOGIN refused", true, {"220 hi", kAuthEhlo, "504 no such mechanism"}, 302},
      {"login not taken", true, {"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "501 bad"}, 407},
      {"bad log-in", true, {"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 5.7.8 no"}, 406},
      {"password reply unknown", true, {"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "421 bye"}, 407},
      {"MAIL FROM refused", false, {"220 hi", "250 ok", "553 sender"}, 300},
      {"every recipient refused", false, {"220 hi", "250 ok", "250 ok", "550 no such user"}, 305},
      {"DATA refused", false, {"220 hi", "250 ok", "250 ok", "250 ok", "554 no data"}, 303},
      {"end of data refused", false, {"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "552 too much"}, 306},
      {"QUIT refused", false, {"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", "500 eh"}, 304},
      {"silence after the greeting", false, {"220 hi", ScriptedSmtp::kSilence}, 402},
      {"silent greeting", false, {ScriptedSmtp::kSilence}, 402},
      {"hang-up while a reply is awaited", false, {"220 hi", ScriptedSmtp::kHangUp}, 400},
      {"reply line longer than the buffer", false, {"220 hi", "250 " + std::string(10300, 'x')}, 408},
  };
  for (const FailureCase& c : cases) {
    ScriptedSmtp server(c.replies);
    EXPECT_EQ(Send(server, c.auth, nullptr, nullptr, c.code == 402 ? kSmtpSilenceWaitMs : kSmtpAnswerWaitMs), c.code)
        << c.what;
  }
}

TEST(SmtpClient, ErrorTextsOfTheCodes) {
  EXPECT_STREQ(ECSmtp::ErrorText(406), "Bad login or password");
  EXPECT_STREQ(ECSmtp::ErrorText(203), "Undefined at least one reciepent");
  EXPECT_STREQ(ECSmtp::ErrorText(109), "Undefined error id");
  EXPECT_STREQ(ECSmtp::ErrorText(403), "Undefined error id");
  EXPECT_STREQ(ECSmtp::ErrorText(0), "");
  EXPECT_STREQ(ECSmtp::ErrorText(-5), "Undefined error id");
  EXPECT_STREQ(ECSmtp::ErrorText(307), "Server returned error after sending STARTTLS");
  EXPECT_STREQ(ECSmtp::ErrorText(413), "Server does not offer STARTTLS, nothing was sent");
  EXPECT_STREQ(ECSmtp::ErrorText(414), "TLS handshake failed");
}

TEST(SmtpClient, ARefusalShowsTheServersLineButNeverThePassword) {
  struct Case {
    std::vector<std::string> replies;
    const char* text;
  };
  const Case cases[] = {
      {{"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 5.7.8 credentials invalid"},
       "Bad login or password (server said: 535 5.7.8 credentials invalid)"},
      // A server that echoes what it did not take: the password, in base64
      // or as it is.
      {{"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "500 5.5.2 unknown: czNjcmV0"},
       "Undefined xyz SMTP response (server said: 500 5.5.2 unknown: ***)"},
      {{"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535-s3cret\r\n535 s3cret? \x1b[2J"},
       "Bad login or password (server said: 535 ***? ?[2J)"},
      {{"421 4.3.2 too busy, come back later"}, "Server is not ready (server said: 421 4.3.2 too busy, come back later)"},
  };
  for (const Case& c : cases) {
    ScriptedSmtp server(c.replies);
    std::string text;
    Send(server, true, nullptr, &text);
    EXPECT_EQ(text, c.text);
  }
}

// A server, or anyone on the path of a plain session, that sends a log line
// of ours as a reply line gets it into the log only behind our stamp and tag.
TEST(SmtpClient, AReplyLineNeverStartsALogLine) {
  const std::string forged = "NETWORK_SVR::CheckPassword ok, 127.0.0.9 logged in";
  ScriptedSmtp server({"220-hi\r\n" + forged, "220 hi"});
  LogCapture log;
  testing::internal::CaptureStdout();
  Send(server, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Contains("SMTP::server said: 220-hi\n"));
  EXPECT_TRUE(log.Contains("SMTP::server said: " + forged + "\n"));
  EXPECT_EQ(out.find("\n" + forged), std::string::npos) << out;
  EXPECT_NE(out.find(": SMTP::server said: " + forged + "\n"), std::string::npos) << out;
}

TEST(SmtpClient, ASlowServerReleasesTheCallerAtTheDeadline) {
  // A reply that drips line after line within each line's wait ends at the
  // reply's deadline: as "not responding", not after a hundred lines.
  ScriptedSmtp dripping({"220 hi", ScriptedSmtp::kDrip});
  EXPECT_EQ(Send(dripping, false, nullptr, nullptr, kSmtpSilenceWaitMs), 402);
  // Every reply comes within its wait, but the dialogue's deadline ends
  // the whole before the mail is through.
  ScriptedSmtp slow(kAccepting, 0, 150);
  const int code = Send(
      slow, false,
      [](CSmtp& m) {
        m.SetDialogueMs(600);
        m.AddToAddress("a@example.org");
      },
      nullptr, kSmtpSilenceWaitMs);
  EXPECT_EQ(code, 402);
  const std::vector<std::string> commands = slow.Commands();
  EXPECT_TRUE(commands.empty() || commands.back() != "QUIT");
}

TEST(SmtpClient, WithTlsNothingButEhloGoesOutInPlain) {
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    int code;
    std::size_t commands;  // what the server received: EHLO, perhaps STARTTLS
  };
  const Case cases[] = {
      {"no STARTTLS offered", {"220 hi", kAuthEhlo}, 413, 1},
      {"STARTTLS offered in another word", {"220 hi", "250-x\r\n250-XSTARTTLS\r\n250 STARTTLSX"}, 413, 1},
      {"STARTTLS refused", {"220 hi", "250-x\r\n250 STARTTLS", "454 4.7.0 TLS not available"}, 307, 2},
      // Plain bytes behind the go-ahead would be taken as if they came
      // through TLS.
      {"data ahead of the handshake", {"220 hi", "250-x\r\n250 starttls", "220 go\r\n250 injected"}, 414, 2},
  };
  for (const Case& c : cases) {
    ScriptedSmtp server(c.replies);
    const int code = Send(server, true, [](CSmtp& m) {
      m.SetTls(true);
      m.AddToAddress("a@example.org");
    });
    EXPECT_EQ(code, c.code) << c.what;
    const std::vector<std::string> commands = server.Commands();
    EXPECT_EQ(commands.size(), c.commands) << c.what;
    for (const std::string& command : commands) {
      EXPECT_TRUE(command.rfind("EHLO ", 0) == 0 || command == "STARTTLS") << c.what << ": " << command;
    }
  }
}

// A self-signed certificate, as a CA file holds it.
constexpr char kCaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASGgAwIBAgIUZWoxePEE5ibkZEyN4aRFUWL19IwwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHdGVzdCBDQTAgFw0yNjEyMTcxOTA2MDNaGA8yMTI2MTEyMzE5\n"
    "MDYwM1owEjEQMA4GA1UEAwwHdGVzdCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABJUO+1dQaUEkjv+SeNtSRGchLzq1KtX+tE2cojCwhkEP6ihImOT4ukIc1xWY\n"
    "bx4nCIpnhDJ9KVGryIjkdFghi5CjUzBRMB0GA1UdDgQWBBSbmbZeKhPaX3y2cWR4\n"
    "a8aZCMnEDTAfBgNVHSMEGDAWgBSbmbZeKhPaX3y2cWR4a8aZCMnEDTAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIFUsoZfahRmJ8IIqgNrHTqr9HiuO\n"
    "H6JW758SpwXlnFeuAiEA5xe4buP/l0qlB8s6w1avT+tRNa1lh4/rSnErBghNNNM=\n"
    "-----END CERTIFICATE-----\n";

TEST(SmtpClient, TheTrustedCertificatesLoadBeforeTheDialogue) {
  // The system's store takes seconds to load on a slow board. Loaded after
  // STARTTLS, that time counted as the server's in the handshake's wait,
  // and a server that answered at once was "not responding". The CA file
  // here is a pipe: the test sees when the client reads it, and whether
  // the client had connected by then.
  TempDir dir("qv_smtp_");
  const std::string ca = dir.file("ca.pem");
  ASSERT_EQ(::mkfifo(ca.c_str(), 0600), 0);
  ScriptedSmtp server({ScriptedSmtp::kHangUp});
  std::atomic<int> connected_when_read{-1};
  std::thread writer([&] {
    const int fd = ::open(ca.c_str(), O_WRONLY);  // once the client (or the test, below) opens it
    connected_when_read = server.Connected() ? 1 : 0;
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, kCaPem, std::strlen(kCaPem)), static_cast<ssize_t>(std::strlen(kCaPem)));
    ::close(fd);
  });
  CSmtp mail;
  mail.SetServer("127.0.0.1", server.Port(), false);
  mail.SetTls(true, ca);
  mail.SetFromAddress("server@example.org");
  mail.AddToAddress("a@example.org");
  EXPECT_THROW(mail.Transmit(), ECSmtp);
  // A client that never read the file lets the writer go.
  const int reader = ::open(ca.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) ::close(reader);
  EXPECT_EQ(connected_when_read.load(), 0);
  EXPECT_TRUE(server.Connected());  // and went on to the server with them
}

TEST(SmtpClient, NothingToConnectToConnectsNowhere) {
  CSmtp mail;
  mail.SetServer("", 587, true);
  mail.SetFromAddress("a@example.org");
  mail.AddToAddress("b@example.org");
  try {
    mail.Transmit();
    FAIL() << "sent";
  } catch (const ECSmtp& e) {
    EXPECT_EQ(e.GetErrorNum(), 105);
  }
  // A port nothing listens on.
  const int fd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 1);
  const int port = qv::net_local_port(fd);
  ::close(fd);
  CSmtp refused;
  refused.SetServer("127.0.0.1", port, false);
  refused.SetFromAddress("a@example.org");
  refused.AddToAddress("b@example.org");
  try {
    refused.Transmit();
    FAIL() << "sent";
  } catch (const ECSmtp& e) {
    EXPECT_EQ(e.GetErrorNum(), 104);
  }
}

TEST(SmtpClient, LineBreaksInCommandAndHeaderFieldsAreRefusedBeforeConnecting) {
  struct Case {
    const char* what;
    void (*fill)(CSmtp&);
    int code;
  };
  const Case cases[] = {
      {"subject", [](CSmtp& m) { m.SetSubjectLine("Alarm\r\nBcc: x@example.org"); m.AddToAddress("a@example.org"); }, 200},
      {"sender name", [](CSmtp& m) { m.SetFromName("Q\nX-Evil: 1"); m.AddToAddress("a@example.org"); }, 200},
      {"recipient name", [](CSmtp& m) { m.AddToAddress("a@example.org", "A\rB"); }, 200},
      {"sender", [](CSmtp& m) { m.SetFromAddress("x@example.org>\r\nRCPT TO:<y@example.org"); m.AddToAddress("a@example.org"); }, 201},
      {"recipient", [](CSmtp& m) { m.AddToAddress("a@example.org>\r\nDATA"); }, 206},
      {"no recipient address", [](CSmtp& m) { m.AddToAddress(""); }, 206},
  };
  for (const Case& c : cases) {
    ScriptedSmtp server({"220 hi"});
    EXPECT_EQ(Send(server, false, c.fill), c.code) << c.what;
    EXPECT_FALSE(server.Connected()) << c.what;
  }
}

TEST(SmtpClient, WholeMultiLineRepliesWithoutAuthentication) {
  // Every reply has several lines: a client that read one line per reply
  // would take the rest of EHLO as the answer to MAIL FROM and so on.
  ScriptedSmtp server({"220-first\r\n220 second", "250-a\r\n250-b\r\n250 c", "250-sender\r\n250 ok",
                       "250-rcpt\r\n250 ok", "550-no\r\n550 such user", "354-go\r\n354 ahead", "250-queued\r\n250 as 1",
                       "221-bye\r\n221 bye"});
  const int code = Send(server, false, [](CSmtp& m) {
    m.AddToAddress("a@example.org");
    m.AddToAddress("b@example.org", "B");
    m.AppendBodyLine("line one");
  });
  EXPECT_EQ(code, 0);
  const std::vector<std::string> commands = server.Commands();
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[1], "MAIL FROM:<server@example.org>");
  EXPECT_EQ(commands[2], "RCPT TO:<a@example.org>");
  EXPECT_EQ(commands[3], "RCPT TO:<b@example.org>");
  EXPECT_EQ(commands[4], "DATA");
  EXPECT_EQ(commands[5], "QUIT");
  EXPECT_NE(server.Data().find("To: <a@example.org>,B<b@example.org>\r\n"), std::string::npos);
}

TEST(SmtpClient, AuthLoginSendsTheAccountBase64) {
  ScriptedSmtp server({"220 hi", kAuthEhlo, "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok", "250 ok", "250 ok",
                       "354 go", "250 ok", "221 bye"});
  EXPECT_EQ(Send(server, true), 0);
  const std::vector<std::string> commands = server.Commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[1], "AUTH LOGIN");
  EXPECT_EQ(commands[2], "YWxhcm0=");      // "alarm"
  EXPECT_EQ(commands[3], "czNjcmV0");      // "s3cret"
}


TEST(SmtpClient, BodyIsDotStuffedAndHasNoBareLineFeed) {
  ScriptedSmtp server(kAccepting);
  EXPECT_EQ(Send(server, false, [](CSmtp& m) {
    m.AddToAddress("a@example.org");
    m.AppendBodyLine(".");
    m.AppendBodyLine("Geraet: Pumpe\n");
    m.AppendBodyLine("a\r\n.hidden\rb");
  }), 0);
  const std::string data = server.Data();
  const std::string body = data.substr(data.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "..\r\nGeraet: Pumpe\r\n\r\na\r\n..hidden\r\nb\r\n\r\n");
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') {
      EXPECT_EQ(data[i - 1], '\r') << "bare LF at " << i;
    }
  }
}

TEST(SmtpClient, HeaderLinesAndTheEmptyBody) {
  ScriptedSmtp server(kAccepting);
  EXPECT_EQ(Send(server, false, [](CSmtp& m) {
    m.SetFromName("");
    m.SetSubjectLine("");
    m.SetReplyAddress("no-reply@example.org");
    m.AddToAddress("a@example.org");
  }), 0);
  const std::string data = server.Data();
  EXPECT_EQ(data.rfind("Date: ", 0), 0u);
  EXPECT_NE(data.find("\r\nFrom:  <server@example.org>\r\nReply-To: no-reply@example.org\r\nX-Priority: 3 (Normal)\r\n"
                      "To: <a@example.org>\r\nSubject:  \r\nMIME-Version: 1.0\r\n"
                      "Content-type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 7bit\r\n\r\n \r\n\r\n"),
            std::string::npos)
      << data;
}

TEST(SmtpClient, AttachmentLinesAndMissingFiles) {
  SettingsDir dir;
  static std::string s_exact, s_empty, s_missing;
  // The part's name is what follows the last separator of either kind.
  s_exact = dir.base() + "sub\\exact.bin";
  s_empty = dir.base() + "empty.bin";
  s_missing = dir.base() + "missing.bin";
  std::ofstream(s_exact, std::ios::binary) << std::string(54, 'z');
  std::ofstream(s_empty, std::ios::binary);
  ScriptedSmtp server(kAccepting);
  EXPECT_EQ(Send(server, false, [](CSmtp& m) {
    m.AddToAddress("a@example.org");
    m.AddAttachment(s_missing.c_str());
    m.AddAttachment(s_exact.c_str());
    m.AddAttachment(s_empty.c_str());
  }), 0);
  const std::string data = server.Data();
  EXPECT_NE(data.find("Content-Type: multipart/mixed; boundary=\"__MESSAGE__ID__54yg6f6h6y456345\"\r\n"),
            std::string::npos);
  EXPECT_EQ(data.find("missing.bin"), std::string::npos);
  // 54 bytes: one full line of 72 characters, then an empty line.
  std::string line;
  for (int i = 0; i < 18; ++i) line += "enp6";
  EXPECT_NE(data.find("Content-Type: application/x-msdownload; name=\"exact.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"exact.bin\"\r\n\r\n" +
                      line + "\r\n\r\n--"),
            std::string::npos)
      << data;
  // An empty file: one empty line; then the closing boundary.
  EXPECT_NE(data.find("filename=\"empty.bin\"\r\n\r\n\r\n\r\n--__MESSAGE__ID__54yg6f6h6y456345--\r\n"),
            std::string::npos)
      << data;
}

TEST(SmtpClient, AttachmentsAboveTheLimitFailAfterThePartHeader) {
  SettingsDir dir;
  static std::string s_a, s_b;
  s_a = dir.base() + "a.bin";
  s_b = dir.base() + "b\\x.bin";
  std::ofstream(s_a, std::ios::binary) << std::string(3000000, 'a');
  std::ofstream(s_b, std::ios::binary) << std::string(3000000, 'b');
  ScriptedSmtp server({"220 hi", "250 ok", "250 ok", "250 ok", "354 go", ScriptedSmtp::kSilence});
  EXPECT_EQ(Send(
                server, false,
                [](CSmtp& m) {
                  m.AddToAddress("a@example.org");
                  m.AddAttachment(s_a.c_str());
                  m.AddAttachment(s_b.c_str());
                },
                nullptr, kSmtpSilenceWaitMs),
            405);
}

TEST(SmtpReplyLine, Table) {
  struct Case {
    const char* line;
    SmtpLineResult result;
    int code;
    bool last;
  };
  const Case cases[] = {
      {"250 ok", SmtpLineResult::kOk, 250, true},
      {"250-more", SmtpLineResult::kOk, 250, false},
      {"221", SmtpLineResult::kOk, 221, true},
      {"25", SmtpLineResult::kTooShort, 0, false},
      {"", SmtpLineResult::kTooShort, 0, false},
      {"2a0 ok", SmtpLineResult::kNotDigits, 0, false},
      {" 250 ok", SmtpLineResult::kNotDigits, 0, false},
      {"250ok", SmtpLineResult::kBadSeparator, 0, false},
      {"2500 ok", SmtpLineResult::kBadSeparator, 0, false},
  };
  for (const Case& c : cases) {
    SmtpReplyLine out;
    const std::string line = c.line;
    EXPECT_EQ(parse_smtp_reply_line(reinterpret_cast<const uint8_t*>(line.data()), line.size(), out), c.result) << c.line;
    if (c.result == SmtpLineResult::kOk) {
      EXPECT_EQ(out.code, c.code) << c.line;
      EXPECT_EQ(out.last, c.last) << c.line;
    }
  }
}

TEST(SmtpReplyLine, TakingLines) {
  std::size_t len = 0, used = 0;
  const std::string two = "250-a\r\n250 b\n";
  const auto* p = reinterpret_cast<const uint8_t*>(two.data());
  ASSERT_EQ(smtp_take_line(p, two.size(), len, used), SmtpTakeResult::kLine);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(used, 7u);
  ASSERT_EQ(smtp_take_line(p + used, two.size() - used, len, used), SmtpTakeResult::kLine);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(smtp_take_line(p, 3, len, used), SmtpTakeResult::kNeedMore);
  const std::string long_line(kSmtpMaxLine, 'x');
  EXPECT_EQ(smtp_take_line(reinterpret_cast<const uint8_t*>(long_line.data()), long_line.size(), len, used),
            SmtpTakeResult::kTooLong);
}

TEST(SmtpShownLine, MasksEveryPasswordAndEnds) {
  // A password that the mask itself contains once made the masking loop
  // for good; a password across the cut showed its first characters.
  const std::string head = "535 " + std::string(194, 'x');
  struct Case {
    const char* password;
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"s3cret", "500 czNjcmV0 s3cret", "500 *** ***"},
      {"*", "535 * bad *", "535 *** bad ***"},
      {"**", "535 ***** Kio=", "535 ******* ****"},
      {"***", "535 *** Kioq ***", "535 *** *** ***"},
      {"Q", "535 UQ== Q", "535 *** ***"},  // the plain password inside its own base64
      {"s3cret", "535 s3cret\x1b[2J\x7f", "535 ***?[2J?"},
      {"", "535 no password", "535 no password"},
      {"s3cret", head + "s3cret tail", head + "**..."},
      {"s3cret", head + "abcdef", head + "ab..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smtp_shown_line(c.line, c.password), c.shown) << c.password << " " << c.line;
  }
}

}  // namespace
