// The script functions as a script calls them, on a recording server side:
// writes with their five-decimal comparison, reads, the bit functions, the
// serial functions on a pseudo-terminal, the mail function's result, the
// error report, the instruction limit and the signals of started programs.
#include "services/lua/lua_script.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "foundation/mail_outbox.h"
#include "tests/services/lua/lua_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_level.h"

namespace {

// Four units the tests look up by name: Temp (type 9, write address 1:0:1), NoAddr (no write
// address), Text (type 15, write address 1:0:3) and Switch (type 1, write address 1:0:4).
const char kUnits[] =
    "[Temp]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
    "[NoAddr]\nEis_Typ=1\n\n"
    "[Text]\nEis_Typ=15\nAddr_Write=1:0:3\n\n"
    "[Switch]\nEis_Typ=1\nAddr_Write=1:0:4\n";

// Stores v as the named unit's current value through the unit table, so later comparisons and
// reads start from it.
void SetUnit(TestLuaHost& h, const char* name, double v) {
  h.settings->m_eib_units.Update_By_Name(name, [&](EibUnit& u) { EibUnit_Set_Value(u, v); });
}

// Both host kinds are checked, because only the telegram's origin differs between them.
TEST(LuaWriteVar, FiveDecimalsForceAndOrigin) {
  for (LuaHostKind kind : {LuaHostKind::Block, LuaHostKind::Daemon}) {
    TestLuaHost h(kind, kUnits);
    SetUnit(h, "Temp", 21.5);
    // 21.500001 differs from the stored 21.5 only past the fifth decimal, so it counts as equal
    // and nothing is sent.
    h.Run("qvn_write_var('Temp', 21.500001)");
    EXPECT_EQ(h.server.RoutedCount(), 0u);
    // A third argument of 1 forces the write of the same value; 22.25 then differs, which makes
    // two routed telegrams.
    h.Run("qvn_write_var('Temp', 21.500001, 1)");
    h.Run("qvn_write_var('Temp', 22.25)");
    const auto routed = h.server.RoutedTelegrams();
    ASSERT_EQ(routed.size(), 2u);
    for (const auto& r : routed) {
      EXPECT_EQ(r.origin, kind == LuaHostKind::Block ? FROM_LOGIC : FROM_SCRIPT);
      EXPECT_EQ(r.t.cmd, CMD_WRITE);
      EXPECT_EQ(r.t.len, eis_get_len(9));
      // The source's last byte is the 250 that the host's constructor puts into the server's
      // sender address; the destination's last byte comes from Temp's Addr_Write=1:0:1.
      EXPECT_EQ(r.t.src_addr[2], 250);
      EXPECT_EQ(r.t.dst_addr[2], 1);
    }
    EXPECT_FLOAT_EQ(eis_decode(9, routed[1].t.data, 0), 22.25f);
    EXPECT_EQ(h.lua->GetNumber("x"), 0.0);
  }
}

TEST(LuaWriteVar, RefusalsAreLogged) {
  TestLuaHost h(LuaHostKind::Daemon, kUnits);
  LogCapture log;
  // Four refusals in turn: no value, a table as the name, a unit without a write address and a
  // name no unit has.
  h.Run("qvn_write_var('Temp')\nqvn_write_var({}, 1)\nqvn_write_var('NoAddr', 1)\nqvn_write_var('Nobody', 1)");
  EXPECT_TRUE(log.Contains("qvn_write_var: error too less parameters"));
  EXPECT_TRUE(log.Contains("qvn_write_var: error name==null"));
  EXPECT_TRUE(log.Contains("qvn_write_var: error no valid write address: NoAddr"));
  // NoAddr logs both its missing write address and a not-found line.
  EXPECT_TRUE(log.Contains("qvn_write_var: error knx variable not found: NoAddr"));
  EXPECT_TRUE(log.Contains("qvn_write_var: error knx variable not found: Nobody"));
  EXPECT_EQ(h.server.RoutedCount(), 0u);
}

TEST(LuaWriteVar, TextUnitsTakeTheText) {
  // A text's number rarely equals the codec's number of a text unit, so a
  // text is sent as a rule; the unit keeps it for qvn_get_var at once.
  TestLuaHost h(LuaHostKind::Block, kUnits);
  // The text is cut to 14 characters ("Hallo Welt und"), and qvn_get_var returns the cut text
  // straight after the write.
  h.Run("qvn_write_var('Text', 'Hallo Welt und mehr')\nassert(qvn_get_var('Text') == 'Hallo Welt und')\nread = 1");
  EXPECT_EQ(h.lua->GetNumber("read"), 1.0);
  ASSERT_EQ(h.server.RoutedCount(), 1u);
  const TelegramRecord t = h.server.Telegrams()[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), 14), "Hallo Welt und");
}

TEST(LuaWriteVarEx, SendsTheTypesFullLength) {
  TestLuaHost h(LuaHostKind::Block, kUnits);
  // Arguments are three address parts, the type and the value; the three-argument call sends
  // nothing, which leaves two routed telegrams.
  h.Run("qvn_write_var_ex(2, 3, 300, 9, 12.5)\nqvn_write_var_ex(2, 3, 4, 15, 'abc')\nqvn_write_var_ex(1, 2, 3)");
  const auto routed = h.server.RoutedTelegrams();
  ASSERT_EQ(routed.size(), 2u);
  // The origin is FROM_SCRIPT even on a Block host, unlike qvn_write_var.
  EXPECT_EQ(routed[0].origin, FROM_SCRIPT);
  // 300 mod 256 = 44.
  EXPECT_EQ(routed[0].t.dst_addr[2], 44);  // 300 as a byte
  EXPECT_EQ(routed[0].t.len, eis_get_len(9));
  EXPECT_FLOAT_EQ(eis_decode(9, routed[0].t.data, 0), 12.5f);
  EXPECT_EQ(routed[1].t.len, eis_get_len(15));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(routed[1].t.data)), "abc");
}

TEST(LuaGetVar, ValuesTextsAndUnknownNames) {
  TestLuaHost h(LuaHostKind::Daemon, kUnits);
  SetUnit(h, "Temp", 19.75);
  LogCapture log;
  // An unknown name, '#5' and a missing argument all read as 0; only the unknown name and the
  // missing argument are checked in the log.
  h.Run("a = qvn_get_var('Temp')\nb = qvn_get_var('Nobody')\nc = qvn_get_var('#5')\nd = qvn_get_var()");
  EXPECT_FLOAT_EQ(h.lua->GetNumber("a"), 19.75);
  EXPECT_EQ(h.lua->GetNumber("b"), 0.0);
  EXPECT_EQ(h.lua->GetNumber("c"), 0.0);
  EXPECT_EQ(h.lua->GetNumber("d"), 0.0);
  EXPECT_TRUE(log.Contains("qvn_get_var: error knx variable not found: Nobody"));
  EXPECT_TRUE(log.Contains("qvn_get_var: error too less parameters"));
}

// Under a reinitialisation pause the host reports functions as not allowed.
TEST(LuaDaemonGuard, DuringAReinitialisationFunctionsReturnNothing) {
  TestLuaHost h(LuaHostKind::Daemon, kUnits);
  h.server.pause = true;
  // select('#', ...) counts returned values, so 0 means the functions return nothing at all rather
  // than nil.
  h.Run("n = select('#', qvn_get_var('Temp'))\nm = select('#', qvn_bit_and(3, 1))\nqvn_write_var('Temp', 5)");
  EXPECT_EQ(h.lua->GetNumber("n"), 0.0);
  EXPECT_EQ(h.lua->GetNumber("m"), 0.0);
  EXPECT_EQ(h.server.RoutedCount(), 0u);
}

TEST(LuaBits, Table) {
  TestLuaHost h(LuaHostKind::Daemon);
  h.Run(
      "r = {qvn_bit_and(12, 10), qvn_bit_or(12, 10), qvn_bit_xor(12, 10), qvn_bit_and(-1, 7),"
      " qvn_bit_set(0, 33, 1), qvn_bit_set(0, 3, 1), qvn_bit_set(15, 0, 0), qvn_bit_get(5, 2),"
      " qvn_bit_get(5, 258), qvn_bit_get(5, 1), qvn_bit_and(1)}\n"
      "for i, v in ipairs(r) do _G['r' .. i] = v end");
  // For example, 12 is 1100 and 10 is 1010, giving AND 8, OR 14 and XOR 6. A negative operand ANDs
  // to 0, setting bit 33 leaves 0 unchanged, bit 258 of 5 reads 1 just as bit 2 does, and a single
  // argument gives 0.
  const double expected[] = {8, 14, 6, 0, 0, 8, 14, 1, 1, 0, 0};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(h.lua->GetNumber(("r" + std::to_string(i + 1)).c_str()), expected[i]) << i + 1;
  }
  // The block has no bit functions, the daemon no output queue.
  TestLuaHost block(LuaHostKind::Block);
  // Only index 3 reaches UpdateOutput; 16 and -1 are dropped.
  block.Run("b = type(qvn_bit_and)\nu = type(qvn_update_output)\nqvn_update_output(16)\nqvn_update_output(-1)\n"
            "qvn_update_output(3)");
  EXPECT_EQ(block.updated, (std::vector<int>{3}));
}

// Reads byte by byte until n bytes have arrived or read fails; it blocks while fewer bytes are
// pending.
std::string ReadPty(int fd, std::size_t n) {
  std::string out;
  char c;
  while (out.size() < n && read(fd, &c, 1) == 1) out += c;
  return out;
}

TEST(LuaSerial, WritesCountsAndHex) {
  int master = -1;
  int slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  TestLuaHost h(LuaHostKind::Daemon);
  // '_HEX' turns '0A0b10' into three bytes, in either letter case. A count larger than the text
  // ('hi' with 5) pads with zero bytes, and a two-argument write sends nothing and returns 0.
  h.Run(std::string("ok = qvn_ser_open('") + name + "', 'CBR_4711', 'DATABIT8', 'ONESTOPBIT', 'EVENPARITY')\n"
        "h = qvn_ser_write(3, '0A0b10', '_HEX')\n"
        "t = qvn_ser_write(5, 'hi', '')\n"
        "few = qvn_ser_write(1, 'x')");
  EXPECT_EQ(h.lua->GetNumber("ok"), 1.0);
  termios tio{};
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  // For the rate name given, the port's output speed comes out as 9600.
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_EQ(h.lua->GetNumber("h"), 3.0);
  EXPECT_EQ(h.lua->GetNumber("t"), 5.0);
  EXPECT_EQ(h.lua->GetNumber("few"), 0.0);
  // The eight bytes are the three hex bytes, "hi" and its three zero bytes of padding.
  EXPECT_EQ(ReadPty(master, 8), std::string("\x0a\x0b\x10hi\0\0\0", 8));

  ASSERT_EQ(write(master, "AB", 2), 2);
  // With '_HEX' the two bytes read, 'A' and 'B', come back as the text '4142'.
  h.Run("n, d = qvn_ser_read(2, 500, '_HEX')");
  EXPECT_EQ(h.lua->GetNumber("n"), 2.0);
  h.Run("assert(d == '4142', d)");
  // After qvn_ser_close a write returns 0.
  h.Run("qvn_ser_close()\nc = qvn_ser_write(2, 'ab', '')");
  EXPECT_EQ(h.lua->GetNumber("c"), 0.0);
  close(master);
  close(slave);
}

// An outbox that keeps what it is handed: the mail daemon sends it (its
// own tests).
class KeptMails : public CMailOutbox {
 public:
  // Keeps each mail instead of sending it, so the test can inspect what the script function built.
  void Queue_Mail(OutgoingMail mail) override { mails.push_back(std::move(mail)); }
  std::vector<OutgoingMail> mails;
};

// Reads up to 64 bytes from offset 0 of the descriptor the attachment holds, which shows the
// opened file's content and not whatever its path names now.
std::string FileText(const MailFile& file) {
  char buffer[64];
  const ssize_t n = pread(file.Fd(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(LuaSendmail, HandsTheMailToTheMailDaemonAndReturns) {
  struct Case {
    LuaHostKind kind;
    OutgoingMail::From from;
    const char* prefix;
  };
  const Case cases[] = {{LuaHostKind::Block, OutgoingMail::From::ScriptBlock, "CLogic_GUI_Control_SCRIPT::"},
                        {LuaHostKind::Daemon, OutgoingMail::From::ScriptDaemon, "SCRIPT::"}};
  for (const Case& c : cases) {
    TestLuaHost h(c.kind, kUnits);
    KeptMails outbox;
    h.server.RegisterMailOutbox(outbox);
    LogCapture log;
    // The four-argument call is refused as too few. An empty recipient and one carrying CR LF are
    // both logged as undefined recipients, which is the count of 2. Only the second mail is
    // queued, and its escaped \n becomes a newline inside a single body entry.
    h.Run(
        "few = qvn_sendmail('a@example.org', 'b@example.org', 'Betreff', 'Text')\n"
        "sent = qvn_sendmail('a@example.org', 'b@example.org', 'Betreff', 'Zeile 1\\nZeile 2', '')\n"
        "nobody = qvn_sendmail('a@example.org', '', 'Betreff', 'Text', '')\n"
        "injected = qvn_sendmail('a@example.org', 'b@example.org\\r\\nRCPT TO:<c@example.org>', 'S', 'T', '')");
    EXPECT_EQ(h.lua->GetNumber("few"), 0.0);
    EXPECT_EQ(h.lua->GetNumber("sent"), 1.0);
    EXPECT_EQ(h.lua->GetNumber("nobody"), 0.0);
    EXPECT_EQ(h.lua->GetNumber("injected"), 0.0);
    EXPECT_TRUE(log.Contains(std::string(c.prefix) + "too less parameters\n"));
    EXPECT_EQ(log.Count(std::string(c.prefix) + "Error: Undefined recipent mail\n"), 2);
    ASSERT_EQ(outbox.mails.size(), 1u);
    const OutgoingMail& m = outbox.mails[0];
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.sender, "a@example.org");
    EXPECT_EQ(m.to, std::vector<std::string>{"b@example.org"});
    EXPECT_EQ(m.subject, "Betreff");
    EXPECT_EQ(m.body, std::vector<std::string>{"Zeile 1\nZeile 2"});
    EXPECT_TRUE(m.attachments.empty());
    // Once no outbox is registered, the call returns 0 and logs that no mail daemon takes the
    // mail.
    h.server.UnregisterMailOutbox(outbox);
    h.Run("r = qvn_sendmail('a@example.org', 'b@example.org', 'S', 'T', '')");
    EXPECT_EQ(h.lua->GetNumber("r"), 0.0);
    EXPECT_TRUE(log.Contains(std::string(c.prefix) + "Error: no mail daemon takes the mail\n"));
  }
}

TEST(LuaSendmail, AttachmentsAreFilesOfTheConfigurationDirectoryOpenedOnce) {
  TestLuaHost h(LuaHostKind::Block, kUnits);
  KeptMails outbox;
  h.server.RegisterMailOutbox(outbox);
  std::ofstream(h.dir.base() + "quorvan_keys.ini") << "key";
  h.dir.write_config("report.txt", "report");
  ASSERT_EQ(symlink("report.txt", h.dir.config("link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(h.dir.config("fifo").c_str(), 0600), 0);
  LogCapture log;
  // The names are a path leading out of the configuration directory, a symlink, a FIFO, a missing
  // file and a plain file. Only the plain file ends up attached, and every mail is still queued.
  for (const char* name : {"../quorvan_keys.ini", "link.txt", "fifo", "missing.txt", "report.txt"}) {
    h.Run(std::string("r = qvn_sendmail('a@example.org', 'b@example.org', 'S', 'T', '") + name + "')");
    EXPECT_EQ(h.lua->GetNumber("r"), 1.0) << name;  // the mail goes, with or without the file
  }
  EXPECT_TRUE(log.Contains("CLogic_GUI_Control_SCRIPT::qvn_sendmail - refused path: config_default/../quorvan_keys.ini\n"));
  EXPECT_TRUE(log.Contains("CLogic_GUI_Control_SCRIPT::qvn_sendmail - refused path: config_default/link.txt\n"));
  ASSERT_EQ(outbox.mails.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(outbox.mails[i].attachments.empty()) << i;
  ASSERT_EQ(outbox.mails[4].attachments.size(), 1u);
  const MailFile& file = *outbox.mails[4].attachments[0];
  EXPECT_EQ(file.Name(), "report.txt");
  // What was opened is sent, whatever the name shows later.
  std::remove(h.dir.config("report.txt").c_str());
  h.dir.write_config("report.txt", "swapped");
  EXPECT_EQ(FileText(file), "report");
  h.server.UnregisterMailOutbox(outbox);
}

TEST(LuaErrors, ReportedToTheLogAndThePanels) {
  struct Case {
    LuaHostKind kind;
    const char* log;
    std::size_t size;
    std::size_t lines;
  };
  const Case cases[] = {
      {LuaHostKind::Block, "GUI_CONTROL_SCRIPT::Error:(ErrNum: 2) - ", 512, qvtest::kRelease5308 ? 1u : 2u},
      {LuaHostKind::Daemon, "SCRIPT::Error:(ErrNum: 2) ", 256, 1},
  };
  for (const Case& c : cases) {
    TestLuaHost h(c.kind);
    // The script is loaded before the log capture and the debug flag exist, so only the two calls
    // below are counted.
    h.Run("function f() local x = nil; return x.y end");
    LogCapture log;
    h.server.script_debug = true;
    h.lua->Call("f");
    h.lua->Call("Undefined");
    h.server.script_debug = false;
    // Each failing call logs exactly one error line.
    EXPECT_EQ(log.Count(c.log), 2);
    const auto texts = h.server.Messages(netmsg::Logic_Script_Dbg_Text);
    ASSERT_EQ(texts.size(), c.lines + 1);
    // The panel messages have a fixed size per host kind, whatever their text length; the text is
    // read as a C string ending at its first zero byte.
    for (const auto& m : texts) EXPECT_EQ(m.payload.size(), c.size);
    const std::string first(reinterpret_cast<const char*>(texts[0].payload.data()));
    EXPECT_EQ(first.rfind("SOURCE\t1\t attempt to index local 'x'", 0), 0u) << first;
    // A function the script does not define: no position, the error line.
    const std::string last(reinterpret_cast<const char*>(texts.back().payload.data()));
    EXPECT_EQ(last, "Error: Num: 2,\tattempt to call a nil value\n");
  }
}

TEST(LuaLoad, TopLevelResultsAndLoadErrors) {
  TestLuaHost h(LuaHostKind::Daemon);
  // A top-level chunk that returns a function has that function called once, which is why calls
  // becomes 1.
  h.Run("calls = 0\nreturn function() calls = calls + 1 end");
  EXPECT_EQ(h.lua->GetNumber("calls"), 1.0);
  h.Run("return 42");  // not a function: nothing is called
  h.Run("return");     // nothing on the stack
  LogCapture log;
  h.Run("this is not lua");
  EXPECT_TRUE(log.Contains("SCRIPT::Load_Script - "));
  // A missing script file is reported with the loader's "cannot open" text.
  h.lua->Run(h.dir.config("missing.lua"));
  EXPECT_TRUE(log.Contains("cannot open"));
  // A metatable on the globals cannot raise outside a protected call.
  h.Run("setmetatable(_G, {__index = function() error('no') end, __newindex = function() error('no') end})");
  // Setting, reading and calling globals must still work despite the raising metamethods.
  h.lua->SetNumber("E0", 3);
  EXPECT_EQ(h.lua->GetNumber("E0"), 3.0);
  h.lua->Call("Missing");
}

TEST(LuaLimit, EndlessScriptsAreStopped) {
  TestLuaHost h(LuaHostKind::Daemon);
  h.Run("function spin() while true do end end\n"
        "function sneaky() while true do pcall(function() while true do end end) end end\n"
        "function fine() done = 1 end");
  LogCapture log;
  h.lua->Call("spin");
  h.lua->Call("sneaky");
  h.lua->Call("fine");
  // One line per endless call: the pcall inside sneaky does not keep its loop from being stopped.
  EXPECT_EQ(log.Count("instructions in one call"), 2);
  EXPECT_EQ(h.lua->GetNumber("done"), 1.0);  // the state goes on working
  h.Run("while true do end");                // the top level too
  // An endless top level is reported as a load failure.
  EXPECT_TRUE(log.Contains("SCRIPT::Load_Script - "));
}

TEST(LuaOsExecute, ProgramsStartWithDefaultSignals) {
  // The server's threads block the signals its signal thread waits for and
  // ignore SIGPIPE; the programs a script starts must not inherit that.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigset_t old;
  // The mask and the ignored SIGPIPE are set on the test thread before the host exists and are
  // restored after the script, so the started programs would inherit them if nothing reset them.
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const auto old_pipe = signal(SIGPIPE, SIG_IGN);
  TestLuaHost h(LuaHostKind::Daemon);
  const std::string out = h.dir.base() + "status.txt";
  // grep reads /proc/self/status of its own process, so the masks it prints are those the started
  // program got.
  h.Run("ok, how, code = os.execute(\"grep -E '^Sig(Blk|Ign)' /proc/self/status > " + out + "\")\n"
        "e1, e2, e3 = os.execute('exit 3')\nshell = os.execute()");
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  unsigned long long blocked_bits = ~0ull;
  unsigned long long ignored_bits = ~0ull;
  // Both values are hex masks in which bit n-1 stands for signal n.
  ASSERT_EQ(std::sscanf(text.str().c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_bits, &ignored_bits), 2)
      << text.str();
  EXPECT_EQ(blocked_bits, 0u);
  // The C library's own two real-time signals (32, 33) stay ignored in
  // every program it spawns; the standard signals are all at their default.
  EXPECT_EQ(ignored_bits & 0x7fffffffull, 0u) << text.str();
  // os.execute gives true/'exit'/0 on success and nil/'exit'/3 for exit 3, and with no argument it
  // returns true when a shell is available.
  h.Run("assert(ok == true and how == 'exit' and code == 0)\nassert(e1 == nil and e2 == 'exit' and e3 == 3)\n"
        "assert(shell == true)\nchecked = 1");
  EXPECT_EQ(h.lua->GetNumber("checked"), 1.0);
}

TEST(LuaErrorPieces, SplitAtColons) {
  std::string p[3];
  // At most three pieces, each cut at the next colon, so the third is " bad thing" without ":
  // more"; the return value is the number of pieces.
  EXPECT_EQ(lua_error_pieces("/a/b.lua:12: bad thing: more", p, 3), 3);
  EXPECT_EQ(p[0], "/a/b.lua");
  EXPECT_EQ(p[1], "12");
  EXPECT_EQ(p[2], " bad thing");
  EXPECT_EQ(lua_error_pieces("no position", p, 3), 1);
  // Two colons with nothing around them yield no pieces.
  EXPECT_EQ(lua_error_pieces("::", p, 3), 0);
}

}  // namespace
