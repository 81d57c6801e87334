// The command line: every option in its forms, values that are missing,
// and paths that get their trailing slash.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quorvan4");
  return Parse_Command_Line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsInEveryForm) {
  struct Case {
    std::vector<const char*> args;
    int debug, demo, delay, port;
    std::string config, service_path, service_name;
  };
  const Case cases[] = {
      {{}, 0, 0, 0, 0, "", "", "quorvan_server"},
      {{"-d"}, 1, 0, 0, 0, "", "", "quorvan_server"},
      {{"-debug"}, 1, 0, 0, 0, "", "", "quorvan_server"},
      {{"--debug"}, 1, 0, 0, 0, "", "", "quorvan_server"},
      {{"--d"}, 0, 0, 0, 0, "", "", "quorvan_server"},
      {{"--demosvr", "-startdelay", "250"}, 0, 1, 250, 0, "", "", "quorvan_server"},
      {{"--port", "19005", "-config", "cfg"}, 0, 0, 0, 19005, "cfg/", "", "quorvan_server"},
      {{"-config", "cfg/"}, 0, 0, 0, 0, "cfg/", "", "quorvan_server"},
      {{"-service-path", "/opt/q", "--service-name", "svc"}, 0, 0, 0, 0, "", "/opt/q/", "svc"},
      // A value-taking option at the end is skipped; what comes before counts.
      {{"-d", "-config"}, 1, 0, 0, 0, "", "", "quorvan_server"},
      {{"-port"}, 0, 0, 0, 0, "", "", "quorvan_server"},
      // Unknown arguments are skipped and the next option is still seen.
      {{"junk", "-x", "-d"}, 1, 0, 0, 0, "", "", "quorvan_server"},
      // Numbers are read like atoi, without overflow.
      {{"-port", "abc", "-startdelay", "99999999999"}, 0, 0, 2147483647, 0, "", "", "quorvan_server"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.debug, c.debug);
    EXPECT_EQ(cl.demo_server, c.demo);
    EXPECT_EQ(cl.start_delay_ms, c.delay);
    EXPECT_EQ(cl.port, c.port);
    EXPECT_EQ(cl.config_dir, c.config);
    EXPECT_EQ(cl.service_path, c.service_path);
    EXPECT_EQ(cl.service_name, c.service_name);
  }
}

TEST(CommandLineTest, RebootCommandForTestsOnly) {
  EXPECT_EQ(parse({}).reboot_command, "");
  EXPECT_EQ(parse({"--reboot-command", "/tmp/t/reboot.sh", "-d"}).reboot_command, "/tmp/t/reboot.sh");
  EXPECT_EQ(parse({"-d", "-reboot-command"}).reboot_command, "");
}

TEST(CommandLineTest, PathTooLongForItsFieldIsRefused) {
  const std::string fits(253, 'a');
  const std::string too_long(254, 'a');
  EXPECT_EQ(parse({"-config", fits.c_str()}).config_dir, fits + "/");
  EXPECT_EQ(parse({"-config", too_long.c_str()}).config_dir, "");
}

}  // namespace
