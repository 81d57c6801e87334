// The platform layer with its commands and paths pointed at harmless
// programs and a temporary directory: arguments reach the program as one
// word each, refused clock texts run nothing, system files are replaced
// whole.
#include "server/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PlatformTest, RunReportsTheProgramsExitStatus) {
  CPlatform p;
  EXPECT_EQ(p.Run({"true"}, true), 0);
  EXPECT_EQ(p.Run({"false"}, true), 1);
  EXPECT_EQ(p.Run({"/nonexistent/program"}, true), -1);
  EXPECT_EQ(p.Run({}, true), -1);
  EXPECT_EQ(p.Run({"true"}, false), 0);  // detached, not waited for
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
  TempDir tmp("qv_platform_");
  const std::string dir = tmp.path();
  CPlatform p;
  p.resolv_conf_path = dir + "resolv.conf";
  ASSERT_EQ(p.Write_System_File(p.resolv_conf_path, "nameserver 10.0.0.1\n"), 1);
  ASSERT_EQ(p.Write_System_File(p.resolv_conf_path, "nameserver 10.0.0.2\n"), 1);
  EXPECT_EQ(tmp.read("resolv.conf"), "nameserver 10.0.0.2\n");
  EXPECT_EQ(p.Write_System_File(dir + "missing/interfaces", "x"), 0);
}

}  // namespace
