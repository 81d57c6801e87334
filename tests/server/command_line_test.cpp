// The command line: every option in its forms, values that are missing,
// paths that get their trailing slash, and what it refuses.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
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
      {{"--demosvr", "-startdelay", "250"}, 0, 1, 250, 0, "", "", "quorvan_server"},
      {{"--port", "19005", "-config", "cfg"}, 0, 0, 0, 19005, "cfg/", "", "quorvan_server"},
      {{"-config", "cfg/"}, 0, 0, 0, 0, "cfg/", "", "quorvan_server"},
      {{"-service-path", "/opt/q", "--service-name", "svc"}, 0, 0, 0, 0, "", "/opt/q/", "svc"},
      // A value-taking option without a value is skipped; the options
      // around it count.
      {{"-d", "-config"}, 1, 0, 0, 0, "", "", "quorvan_server"},
      {{"-port"}, 0, 0, 0, 0, "", "", "quorvan_server"},
      {{"-port", "-d", "--config", "cfg"}, 1, 0, 0, 0, "cfg/", "", "quorvan_server"},
      // Numbers at the ends of their range; a port of 0 keeps ServerPort.
      {{"-port", "65535", "-startdelay", "2147483647"}, 0, 0, 2147483647, 65535, "", "", "quorvan_server"},
      {{"-port", "0", "-startdelay", "0"}, 0, 0, 0, 0, "", "", "quorvan_server"},
      {{"-port", "019001", "-startdelay", "007"}, 0, 0, 7, 19001, "", "", "quorvan_server"},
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
    EXPECT_EQ(cl.refused, "");
    EXPECT_FALSE(cl.help);
    EXPECT_FALSE(cl.first_start);
  }
}

// A typo never starts a server: whatever the program does not know is
// refused (main prints it with the usage and ends with status 2).
TEST(CommandLineTest, WhatItDoesNotKnowIsRefused) {
  const struct {
    std::vector<const char*> args;
    const char* refused;
  } cases[] = {
      {{"--d"}, "unknown option --d"},
      {{"-d", "-x", "-port", "1"}, "unknown option -x"},
      {{"junk"}, "unknown argument junk"},
      {{"-port", "-5"}, "unknown option -5"},
      // A number that is not one names the option and the value.
      {{"-port", "19OO1", "-startdelay", "2s"}, "-port 19OO1 is not a port number (decimal digits, 0 to 65535)"},
      {{"-port", "19001", "--startdelay", "2s"},
       "--startdelay 2s is not a number of milliseconds (decimal digits, 0 to 2147483647)"},
      {{"--port", "65536"}, "--port 65536 is not a port number (decimal digits, 0 to 65535)"},
      {{"-port", "99999999999999999999"},
       "-port 99999999999999999999 is not a port number (decimal digits, 0 to 65535)"},
      {{"-port", "+19001"}, "-port +19001 is not a port number (decimal digits, 0 to 65535)"},
      {{"-port", " 19001"}, "-port  19001 is not a port number (decimal digits, 0 to 65535)"},
      {{"-port", ""}, "-port \"\" is not a port number (decimal digits, 0 to 65535)"},
      {{"-startdelay", "2147483648"},
       "-startdelay 2147483648 is not a number of milliseconds (decimal digits, 0 to 2147483647)"},
      {{"-startdelay", "1e3"}, "-startdelay 1e3 is not a number of milliseconds (decimal digits, 0 to 2147483647)"},
      {{"-first-start", "pw"}, "-first-start needs the names of two password files"},
      {{"-first-start", "pw", "-d"}, "-first-start needs the names of two password files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args).refused, c.refused) << c.refused;
  }
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_EQ(parse({"--help"}).refused, "");
  EXPECT_TRUE(parse({"-version"}).version);
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_FALSE(parse({"-d"}).version);
  EXPECT_EQ(parse({"--version", "--verison"}).refused, "unknown option --verison");
}

// The usage's sentence on two dashes is true of every option it lists:
// the options it names as exceptions are refused with two dashes, every
// other one is known with one and with two.
TEST(CommandLineTest, UsageSaysWhichOptionsTakeTwoDashes) {
  const std::string usage = Command_Line_Usage();
  const std::string sentence = "Each option but ";
  const std::size_t at = usage.find(sentence);
  ASSERT_NE(at, std::string::npos) << usage;
  const std::size_t end = usage.find(" also with two dashes", at);
  ASSERT_NE(end, std::string::npos) << usage;
  const std::regex option_word("-[a-z][a-z-]*");
  std::set<std::string> one_dash_only;
  const std::string exceptions = usage.substr(at + sentence.size(), end - at - sentence.size());
  for (std::sregex_iterator m(exceptions.begin(), exceptions.end(), option_word), e; m != e; ++m)
    one_dash_only.insert(m->str());
  const std::string synopsis = usage.substr(0, at);
  std::set<std::string> listed;
  for (std::sregex_iterator m(synopsis.begin(), synopsis.end(), option_word), e; m != e; ++m)
    if (m->position() == 0 || std::string(" [|").find(synopsis[m->position() - 1]) != std::string::npos)
      listed.insert(m->str());
  EXPECT_GE(listed.size(), 10u);
  for (const std::string& option : listed) {
    SCOPED_TRACE(option);
    const std::string twice = "-" + option;
    // Values for the options that take them; what they do to an option
    // without one is another refusal.
    EXPECT_EQ(parse({option.c_str(), "1", "2"}).refused.rfind("unknown option " + option, 0), std::string::npos);
    const bool refused = parse({twice.c_str(), "1", "2"}).refused.rfind("unknown option " + twice, 0) == 0;
    EXPECT_EQ(refused, one_dash_only.count(option) == 1);
  }
}

TEST(CommandLineTest, FirstStartTakesItsTwoFilesAndTheServerOptions) {
  const CommandLine cl = parse({"-d", "--first-start", "initial_password", "initial_webapp_password", "-config", "c"});
  EXPECT_EQ(cl.refused, "");
  EXPECT_TRUE(cl.first_start);
  EXPECT_EQ(cl.first_start_password, "initial_password");
  EXPECT_EQ(cl.first_start_webapp_password, "initial_webapp_password");
  EXPECT_EQ(cl.config_dir, "c/");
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
