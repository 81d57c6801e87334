// The log functions: exact dump and trace-line columns, where a log line goes
// (standard output, trace, file) and the size rotation of the program log.
#include "foundation/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/drop_log.h"
#include "tests/support/temp_dir.h"

namespace {

std::mutex g_trace_mutex;
std::vector<std::string> g_trace;

void capture_trace(const char* line) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace.emplace_back(line);
}

std::vector<std::string> traced() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  return g_trace;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// '#' in the pattern stands for one digit, everything else for itself.
bool matches(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_set_base_dir(dir_);
    log_set_file_enable(0);
    {
      std::lock_guard<std::mutex> lock(g_trace_mutex);
      g_trace.clear();
    }
    log_set_trace_sink(capture_trace);
  }
  void TearDown() override {
    log_set_trace_sink(nullptr);
    log_set_rotation(0, 0);
    log_set_file_enable(0);
    log_set_base_dir("");
  }
  std::string path(const std::string& name) const { return dir_ + name; }
  TempDir tmp_{"qvlog"};
  const std::string dir_ = tmp_.path();
};

TelegramRecord make_tgm(uint8_t eis, uint8_t len, std::vector<uint8_t> data, uint8_t cmd, uint8_t from) {
  TelegramRecord t{};
  t.src_addr[0] = 1;
  t.src_addr[1] = 1;
  t.src_addr[2] = 5;
  t.dst_addr[0] = 1;
  t.dst_addr[1] = 2;
  t.dst_addr[2] = 3;
  t.eis_typ = eis;
  t.len = len;
  t.cmd = cmd;
  t.from = from;
  std::memcpy(t.data, data.data(), data.size() < 14 ? data.size() : 14);
  return t;
}

}  // namespace

TEST(LogHexLine, ColumnsAndBound) {
  const uint8_t bytes[] = {0x0c, 0x33, 0xff, 0x00};
  static uint8_t big[100000];
  struct Case {
    const char* prefix;
    const uint8_t* data;
    unsigned count;
    std::size_t dst_size;
    std::string expected;
  } cases[] = {
      {"<-TCP: ", bytes, 4, 1024, "<-TCP: HEX:  0c 33 ff 00\n"},
      {"", bytes, 0, 1024, "HEX: \n"},
      {"X", nullptr, 5, 1024, "XHEX: \n"},
      // Only whole bytes that fit, and always the closing line feed.
      {"P", bytes, 4, 12, "PHEX:  0c\n"},
      {"PREFIX-TOO-LONG", bytes, 4, 8, "PREFIX\n"},
  };
  for (const Case& c : cases) {
    std::vector<char> dst(c.dst_size, 'Z');
    format_hex_line(dst.data(), dst.size(), c.prefix, c.data, c.count);
    EXPECT_EQ(std::string(dst.data()), c.expected) << c.prefix;
  }

  // A caller that hands in far more bytes than a line holds gets a bounded line.
  char line[kLogHexLineSize];
  format_hex_line(line, sizeof line, "big: ", big, sizeof big);
  const std::string s(line);
  EXPECT_LT(s.size(), kLogHexLineSize);
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ((s.size() - std::strlen("big: HEX: ") - 1) % 3, 0u);
}

TEST(LogTgmLine, FixedColumns) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(1700);
  inet_pton(AF_INET, "192.168.1.5", &peer.sin_addr);

  struct Case {
    const char* name;
    TelegramRecord tgm;
    const sockaddr_in* peer;
    std::string expected;
  } cases[] = {
      {"eis5 write", make_tgm(5, 3, {0x0c, 0x33}, 2, 11), nullptr,
       "<-TCP:      1.1.5->1/2/3        21.5      0C33       CMD_WRITE   \tFROM_EIBD\t  \n"},
      {"no eis", make_tgm(0, 2, {0x07}, 0, 1), nullptr,
       "<-TCP:      1.1.5->1/2/3        NO_EIS    07         CMD_READ    \tFROM_SVR\t   \n"},
      {"text has no raw column", make_tgm(15, 15, {'H', 'a', 'l', 'l', 'o'}, 1, 13), nullptr,
       "<-TCP:      1.1.5->1/2/3        Hallo     CMD_RESPONSE\tFROM_LOGIC\t \n"},
      {"text control chars", make_tgm(15, 15, {'a', '\n', 'b'}, 1, 13), nullptr,
       "<-TCP:      1.1.5->1/2/3        a.b       CMD_RESPONSE\tFROM_LOGIC\t \n"},
      {"6-bit value shows one byte", make_tgm(1, 1, {0x01}, 2, 11), nullptr,
       "<-TCP:      1.1.5->1/2/3        1.0       01         CMD_WRITE   \tFROM_EIBD\t  \n"},
      {"len 0 gives an empty raw column", make_tgm(2, 0, {0x09}, 10, 14), nullptr,
       "<-TCP:      1.1.5->1/2/3        9.0                  CMD_CSYS_ACK\tFROM_CSYSD\t \n"},
      {"unknown command and origin", make_tgm(2, 2, {0x09}, 7, 99), nullptr,
       "<-TCP:      1.1.5->1/2/3        9.0       09         CMD_UNKNOWN: 7\tFROM_UNKNOWN: 99\t\n"},
      {"peer", make_tgm(5, 3, {0x0c, 0x33}, 2, 37), &peer,
       "<-TCP:      1.1.5->1/2/3        21.5      0C33       CMD_WRITE   \tFROM_BROADCAST\t192.168.1.5:1700\n"},
      // A peer's len beyond the record never reads past its 14 data bytes.
      {"len beyond the data", make_tgm(2, 200, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 2, 11), nullptr,
       "<-TCP:      1.1.5->1/2/3        1.0       0102030405060708090A0B0C0D0E CMD_WRITE   \tFROM_EIBD\t  \n"},
  };
  for (const Case& c : cases) {
    char line[kLogTgmLineSize];
    format_tgm_line(line, sizeof line, "<-TCP: ", c.tgm, c.peer);
    EXPECT_EQ(std::string(line), c.expected) << c.name;
  }
}

TEST(LogTgmLine, TracingLeavesTheRoutedRecordAlone) {
  // EIS 1 decoding normalises its byte; the trace must not do that to the
  // telegram that routing goes on with.
  TelegramRecord t = make_tgm(1, 1, {0x05}, 2, 11);
  const TelegramRecord before = t;
  log_tgm("x: ", t);
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
}

TEST(LogFromIdText, NamedAndUnknown) {
  const struct {
    uint8_t id;
    const char* text;
  } cases[] = {{1, "FROM_SVR\t"},       {11, "FROM_EIBD\t"},      {57, "FROM_SENTIOTEC\t"},
               {0, "FROM_UNKNOWN: 0\t"}, {15, "FROM_UNKNOWN: 15\t"}, {255, "FROM_UNKNOWN: 255\t"}};
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_STREQ(from_id_text(buf, sizeof buf, c.id), c.text);
  }
}

TEST_F(LogFileTest, LineGoesToStdoutTraceAndFileUnchanged) {
  log_set_file_enable(1);
  testing::internal::CaptureStdout();
  log_printf("%s 100%%s done\n", "MOD::op -");
  log_printf("MOD::op - DEBUG detail\n");
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string stamped = "##:##:##:###: MOD::op - 100%s done\n";
  EXPECT_TRUE(matches(out.substr(0, stamped.size()), stamped)) << out;
  EXPECT_NE(out.find("MOD::op - DEBUG detail\n"), std::string::npos);

  const auto trace = traced();
  ASSERT_EQ(trace.size(), 1u);  // the DEBUG line never reaches the trace
  EXPECT_TRUE(matches(trace[0], stamped)) << trace[0];

  const std::string file = read_file(path("quorvan.log"));
  EXPECT_TRUE(matches(file,
                      "####/##/## \t##:##:##:###: MOD::op - 100%s done\n"
                      "####/##/## \t##:##:##:###: MOD::op - DEBUG detail\n"))
      << file;
}

// Text from outside can never start a line of its own, in any of the three
// outputs; the trace lines and dumps keep their columns.
TEST_F(LogFileTest, ControlCharactersFromOutsideAreEscaped) {
  struct Case {
    const char* name;
    std::string arg;
    std::string logged;  // what follows "MOD::op - " in the line
  } cases[] = {
      {"forged line", "1/2/3\n12:00:00:000: SVR::LOGIN OK", "1/2/3\\n12:00:00:000: SVR::LOGIN OK\n"},
      {"cr, escape, del, nul-free bytes", "a\rb\x1b[2Jc\x7f\x01", "a\\rb\\x1b[2Jc\\x7f\\x01\n"},
      {"tab and bytes above 0x7f stay",
       "K\xc3\xbc"
       "che\tx",
       "K\xc3\xbc"
       "che\tx\n"},
      {"the message's own ending stays", "done\n", "done\n\n"},
  };
  log_set_file_enable(1);
  testing::internal::CaptureStdout();
  for (const Case& c : cases) log_printf("MOD::op - %s\n", c.arg.c_str());
  log_to_file("WATCHDOG::%s\n", "x\ny");
  const TelegramRecord text_tgm = make_tgm(15, 15, {'a', '\n', 'b'}, 1, 13);
  log_tgm("<-TCP: ", text_tgm);
  const uint8_t bytes[] = {0x0a, 0x0d};
  log_hex_line("<-TCP: ", bytes, 2);
  // Escapes that do not fit are cut, the line feed stays.
  log_printf("MOD::op - %s\n", std::string(3000, '\x01').c_str());
  const std::string out = testing::internal::GetCapturedStdout();

  const auto trace = traced();
  ASSERT_EQ(trace.size(), std::size(cases) + 3) << out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(trace[i].substr(14), "MOD::op - " + cases[i].logged) << cases[i].name;
  }
  char tgm_line[kLogTgmLineSize];
  format_tgm_line(tgm_line, sizeof tgm_line, "<-TCP: ", text_tgm);
  EXPECT_EQ(trace[4].substr(14), tgm_line);
  EXPECT_EQ(trace[5].substr(14), "<-TCP: HEX:  0a 0d\n");
  const std::string& cut = trace[6];
  EXPECT_LT(cut.size(), kLogLineSize);
  EXPECT_EQ(cut.substr(cut.size() - 5), "\\x01\n");

  // Every line of stdout and of the file begins with its stamp.
  std::istringstream so(out);
  for (std::string line; std::getline(so, line);) {
    EXPECT_TRUE(line.empty() || matches(line.substr(0, 14), "##:##:##:###: ")) << line;
  }
  std::istringstream file(read_file(path("quorvan.log")));
  int lines = 0;
  for (std::string line; std::getline(file, line); ++lines) {
    EXPECT_TRUE(line.empty() || matches(line.substr(0, 11), "####/##/## ")) << line;
  }
  EXPECT_EQ(lines, 9);  // "done\n\n" ends in an empty line
  EXPECT_NE(read_file(path("quorvan.log")).find("\tWATCHDOG::x\\ny\n"), std::string::npos);
}

// When standard output is the journal, each line there carries its
// priority in front of the stamp, the one its format's words or its call
// give, whatever a peer put into it; the blank lines a message opens or
// ends with are no entries. The trace and the file keep the lines as they
// are, and so does standard output once it is no longer the journal.
TEST_F(LogFileTest, JournalLinesCarryTheirPriorityOnStandardOutputOnly) {
  log_set_file_enable(1);
  log_set_journal(true);
  testing::internal::CaptureStdout();
  log_printf("MOD::op - error open file: %s\n", "x");
  log_printf("MOD::op - key m_prot is not a key of [Global], ignored\n");
  log_printf("\nusing config: %s\n\n", "config_default/");
  log_tgm("<-EIB: ", make_tgm(15, 15, {'e', 'r', 'r', 'o', 'r'}, 2, 11));
  // A peer's words never count: a made-up user name with DEBUG in it does
  // not lower a refusal, a reply with ERROR in it does not raise a line.
  log_printf("WEBAPP::log-in of user %s from %s refused\n", "DEBUG", "10.0.0.9");
  log_printf("SMTP::server said: %s\n", "ERROR 550 mailbox unavailable");
  qv::DropLog drops(1);
  drops.Drop(0, "API::datagram from %s refused: not in m_peers\n", "DEBUG");
  drops.Line(true, 0, "NETWORK_SVR::%s\n", "ERROR: failed");
  log_printf_at(qv::LogPriority::kNotice, "EIBD_UART WRONG CONTROL BYTE: 0x%x\n", 3);
  log_printf("TIMER_ON: 0/0(a-b) - %s", "Mon Dec 14 07:00:00 2026");
  log_set_journal(false);
  log_printf("MOD::op - error again\n");
  const std::string out = testing::internal::GetCapturedStdout();

  std::istringstream lines(out);
  std::vector<std::string> heads;
  for (std::string line; std::getline(lines, line);) heads.push_back(line.substr(0, 17));
  const std::vector<std::string> expected = {
      "<3>##:##:##:###: ", "<4>##:##:##:###: ", "<6>##:##:##:###: ", "<6>##:##:##:###: ",
      "<4>##:##:##:###: ", "<6>##:##:##:###: ", "<4>##:##:##:###: ", "<6>##:##:##:###: ",
      "<5>##:##:##:###: ", "<6>##:##:##:###: ", "##:##:##:###: MOD"};
  ASSERT_EQ(heads.size(), expected.size()) << out;
  for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_TRUE(matches(heads[i], expected[i])) << i << "\n" << out;
  EXPECT_NE(out.find(": using config: config_default/\n<"), std::string::npos) << out;

  // The trace leaves out every line with "DEBUG" in it, the two that carry
  // the peer's "DEBUG" too.
  const auto trace = traced();
  ASSERT_EQ(trace.size(), 9u);
  for (const std::string& line : trace) EXPECT_TRUE(matches(line.substr(0, 14), "##:##:##:###: ")) << line;
  std::istringstream file(read_file(path("quorvan.log")));
  for (std::string line; std::getline(file, line);) {
    EXPECT_TRUE(line.empty() || matches(line.substr(0, 26), "####/##/## \t##:##:##:###: ")) << line;
  }
}

// Lines the program writes straight to standard output or standard error
// (a refused command line, the first start) carry their priority on every
// line when that stream is the journal, and nothing elsewhere.
TEST_F(LogFileTest, DirectLinesCarryTheirPriorityWhereTheirStreamIsTheJournal) {
  log_set_journal_stderr(true);
  testing::internal::CaptureStderr();
  log_direct(stderr, qv::LogPriority::kError, "quorvan4: %s\n", "unknown option -x");
  log_direct(stderr, qv::LogPriority::kInfo, "%s", "usage: a\n       b\n");
  log_set_journal_stderr(false);
  log_direct(stderr, qv::LogPriority::kError, "quorvan4: %s\n", "unknown option -y");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "<3>quorvan4: unknown option -x\n<6>usage: a\n<6>       b\nquorvan4: unknown option -y\n");

  // Standard output is not the journal: its direct lines stay as they are.
  testing::internal::CaptureStdout();
  log_direct(stdout, qv::LogPriority::kWarning, "Trace_Svr_Message - buffer overflow, %d lines dropped\n", 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trace_Svr_Message - buffer overflow, 3 lines dropped\n");
  EXPECT_TRUE(traced().empty());
}

// Line feeds that open a message ("\nusing config: ...") come out as blank
// lines ahead of its stamp; what follows them is escaped as ever.
TEST_F(LogFileTest, LeadingLineFeedsSetAMessageApartAndForgeNothing) {
  testing::internal::CaptureStdout();
  log_printf("\nusing config: %s\n\n", "config_default/");
  log_printf("\n%s\n", "x\n12:00:00:000: SVR::LOGIN OK");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(matches(out,
                      "\n##:##:##:###: using config: config_default/\n\n"
                      "\n##:##:##:###: x\\n12:00:00:000: SVR::LOGIN OK\n"))
      << out;
}

TEST_F(LogFileTest, FileSwitchOffKeepsOnlyLogToFileLines) {
  testing::internal::CaptureStdout();
  log_printf("not in the file\n");
  log_to_file("WATCHDOG::ERROR %s\n", "MAIN THREAD");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out.find("WATCHDOG"), std::string::npos);  // log_to_file writes the file alone
  EXPECT_EQ(traced().size(), 1u);
  const std::string file = read_file(path("quorvan.log"));
  EXPECT_TRUE(matches(file, "####/##/## ##:##:##\tWATCHDOG::ERROR MAIN THREAD\n")) << file;
}

TEST_F(LogFileTest, LongMessageIsCut) {
  log_set_file_enable(1);
  const std::string longtext(10000, 'a');
  testing::internal::CaptureStdout();
  log_printf("%s", longtext.c_str());
  testing::internal::GetCapturedStdout();
  const auto trace = traced();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].size(), std::strlen("00:00:00:000: ") + kLogMessageSize - 1);
}

TEST_F(LogFileTest, RotationShiftsNumberedCopies) {
  struct Case {
    const char* name;
    int max_copies;
    long long limit;
    std::vector<std::string> before;  // log, .0, .1, .2 ("" = absent)
    int rotated;
    std::vector<std::string> after;  // .0, .1, .2 ("<missing>" = absent)
  } cases[] = {
      {"two copies", 2, 10, {"live log over ten", "c0", "c1", "c2"}, 1, {"live log over ten", "c0", "c1"}},
      {"zero copies", 0, 10, {"live log over ten", "c0", "", ""}, 1, {"live log over ten", "<missing>", "<missing>"}},
      {"gaps are skipped", 2, 10, {"live log over ten", "", "c1", ""}, 1, {"live log over ten", "<missing>", "c1"}},
      {"not above the limit", 2, 17, {"live log over ten", "c0", "", ""}, 0, {"c0", "<missing>", "<missing>"}},
      {"no log at all", 2, 0, {"", "c0", "", ""}, 0, {"c0", "<missing>", "<missing>"}},
  };
  for (const Case& c : cases) {
    const std::string names[] = {"quorvan.log", "quorvan.log.0", "quorvan.log.1", "quorvan.log.2"};
    for (int i = 0; i < 4; ++i) {
      ::unlink(path(names[i]).c_str());
      if (!c.before[i].empty()) write_file(path(names[i]), c.before[i]);
    }
    log_set_file_enable(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_rotate(c.limit, c.max_copies), c.rotated) << c.name;
    testing::internal::GetCapturedStdout();
    log_set_file_enable(0);
    for (int i = 0; i < 3; ++i) {
      std::string got = read_file(path(names[i + 1]));
      if (i == 0 && c.rotated) {
        // The start line is the old log's last line.
        EXPECT_NE(got.find("SVR::LOGROTATE START\n"), std::string::npos) << c.name;
        got = got.substr(0, c.after[0].size());
      }
      EXPECT_EQ(got, c.after[i]) << c.name << " copy " << i;
    }
    if (c.rotated) {
      const std::string live = read_file(path("quorvan.log"));
      EXPECT_NE(live.find("SVR::LOGROTATE FINISHED\n"), std::string::npos) << c.name;
      EXPECT_EQ(live.find("START"), std::string::npos) << c.name;
    }
  }
}

// A flood of lines does not wait for housekeeping's look at the size: the
// line that takes the log past it rotates the log at once, with the same
// lines and copy numbers as housekeeping's rotation.
TEST_F(LogFileTest, AWritePastTheSizeRotatesAtOnce) {
  log_set_file_enable(1);
  log_set_rotation(1000, 1);
  const std::string line(100, 'x');
  testing::internal::CaptureStdout();
  int written = 0;
  while (read_file(path("quorvan.log.0")) == "<missing>" && written < 100) {
    log_printf("line %d %s\n", written++, line.c_str());
  }
  const std::string first = read_file(path("quorvan.log.0"));
  for (int i = 0; read_file(path("quorvan.log.1")) == "<missing>" && i < 100; ++i) {
    log_printf("after %d %s\n", i, line.c_str());
  }
  testing::internal::GetCapturedStdout();

  // The first line beyond 1000 bytes rotated the log, and is its last line.
  const std::size_t each = std::string("2024/01/01 \t00:00:00:000: line 0 \n").size() + line.size();
  EXPECT_EQ(written, static_cast<int>(1000 / each + 1));
  EXPECT_NE(first.find("line " + std::to_string(written - 1) + " "), std::string::npos);
  EXPECT_NE(first.find("SVR::LOGROTATE START\n"), std::string::npos);
  // Rotated again: the first copy moved on to copy 1, the highest one kept.
  EXPECT_NE(read_file(path("quorvan.log.1")).find("line " + std::to_string(written - 1) + " "), std::string::npos);
  EXPECT_EQ(read_file(path("quorvan.log.2")), "<missing>");
  const std::string live = read_file(path("quorvan.log"));
  EXPECT_NE(live.find("SVR::LOGROTATE FINISHED\n"), std::string::npos);
  EXPECT_LE(live.size(), 1000u + 200u);
  EXPECT_EQ(live.find("START"), std::string::npos);  // the rotation's own lines start no other

  // Without a size set, writes leave the rotation to housekeeping.
  log_set_rotation(0, 1);
  for (int i = 0; i < 20; ++i) log_printf("more %d %s\n", i, line.c_str());
  EXPECT_GT(read_file(path("quorvan.log")).size(), 2000u);
}
