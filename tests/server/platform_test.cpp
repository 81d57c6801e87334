// The platform layer with its commands and paths pointed at harmless
// programs and a temporary directory: arguments reach the program as one
// word each, refused clock texts run nothing, system files are replaced
// whole.
#include "server/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/server/server_fixture.h"

namespace {

TEST(PlatformTest, RunReportsTheProgramsExitStatus) {
  CPlatform p;
  EXPECT_EQ(p.Run({"true"}, true), 0);
  EXPECT_EQ(p.Run({"false"}, true), 1);
  EXPECT_EQ(p.Run({"/nonexistent/program"}, true), -1);
  EXPECT_EQ(p.Run({}, true), -1);
  EXPECT_EQ(p.Run({"true"}, false), 0);  // detached, not waited for
}

// The server blocks the signals its signal thread takes and ignores SIGPIPE;
// a program it runs must not inherit that, or a service manager's SIGTERM
// would not end it.
TEST(PlatformTest, ProgramsStartWithTheDefaultSignalState) {
  char tmpl[] = "/tmp/qv_platform_XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  CPlatform p;
  const std::string out = dir + "status";
  EXPECT_EQ(p.Run({"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + out}, true), 0);

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::ifstream in(out);
  std::string key, mask;
  int seen = 0;
  while (in >> key >> mask) {
    SCOPED_TRACE(key + " " + mask);
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) EXPECT_EQ(bits >> (sig - 1) & 1u, 0u) << sig;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(PlatformTest, ClockTextIsCheckedAndPassedAsOneArgument) {
  struct Case {
    std::string text;
    bool runs;
  };
  const Case cases[] = {
      {"2024-03-05 07:04", true},
      {"; reboot", true},  // one argument to date, never a shell line
      {"", false},
      {"-s now", false},
      {"bad\ntext", false},
      {std::string(251, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qvtest::RecordingPlatform p;
    p.Set_Clock(c.text);
    if (c.runs)
      EXPECT_EQ(p.calls, (std::vector<std::string>{"run date " + c.text}));
    else
      EXPECT_TRUE(p.calls.empty());
  }
  CPlatform real;
  real.date_command = {"true"};
  EXPECT_EQ(real.Set_Clock("2024-03-05"), 1);
  real.date_command = {"false"};
  EXPECT_EQ(real.Set_Clock("2024-03-05"), 0);
}

TEST(PlatformTest, HwclockAndRebootRunTheirCommandsInOrder) {
  qvtest::RecordingPlatform p;
  p.Write_Hwclock();
  p.Reboot();
  EXPECT_EQ(p.calls, (std::vector<std::string>{"run hwclock -w", "run hwclock -f /dev/rtc -w",
                                               "run hwclock -f /dev/rtc0 -w", "run hwclock -f /dev/rtc1 -w",
                                               "run killall -9 quorvan4.x11", "run killall -9 quorvan4.arm",
                                               "run reboot"}));
}

TEST(PlatformTest, SystemFilesAreReplacedWhole) {
  char tmpl[] = "/tmp/qv_platform_XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  CPlatform p;
  p.resolv_conf_path = dir + "resolv.conf";
  ASSERT_EQ(p.Write_System_File(p.resolv_conf_path, "nameserver 10.0.0.1\n"), 1);
  ASSERT_EQ(p.Write_System_File(p.resolv_conf_path, "nameserver 10.0.0.2\n"), 1);
  std::ifstream in(p.resolv_conf_path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "nameserver 10.0.0.2\n");
  EXPECT_EQ(p.Write_System_File(dir + "missing/interfaces", "x"), 0);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
