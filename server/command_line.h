// The command line of quorvan4. Parsed once by main; the re-initialisation
// reads the "-config" and "-port" overrides on every run.
#pragma once

#include <cstdint>
#include <string>

struct CommandLine {
  uint8_t debug = 0;             // "-d": SIGINT and SIGTTIN shut the server down
  uint8_t demo_server = 0;       // "-demosvr"
  int32_t start_delay_ms = 0;    // "-startdelay"
  int32_t port = 0;              // "-port"; 0 = keep ServerPort
  std::string config_dir;        // "-config", ends in "/"; empty = keep PathConfig
  std::string service_path;      // "-service-path", ends in "/"; nothing reads it
  std::string service_name = "quorvan_server";  // "-service-name"; nothing reads it
  // "-reboot-command": a program (run without arguments and without a shell)
  // that replaces the reboot commands, so an end-to-end test can ask for a
  // reboot without rebooting its machine. Not for use on a board.
  std::string reboot_command;
  // "-first-start <password file> <web app password file>": close the base
  // directory's open doors and end (server/first_start.h) instead of
  // running the server.
  bool first_start = false;
  std::string first_start_password;
  std::string first_start_webapp_password;
  bool help = false;     // "-h", "-help": print the usage and end
  bool version = false;  // "-version": print the release and the build date and end
  // Why the command line is refused (an argument the program does not
  // know, a number value that is no number); empty when it is not. The program then prints it with the
  // usage and ends with exit status 2: a typo never starts a server.
  std::string refused;
};

// Every option is accepted with one or two dashes ("-d" also as "-debug"),
// but for the short "-d" and "-h": "--d" and "--h" are refused.
// An option that needs a value takes the next argument when one follows
// that is no option (does not begin with '-'); without a value it is
// skipped with a log line, and the next option is still seen. A number
// value ("-port", "-startdelay") is decimal digits only, up to 65535 for a
// port (0 keeps ServerPort); anything else refuses the command line. Path values
// longer than the 255-byte path fields are refused with a log line and
// leave the option unset.
CommandLine Parse_Command_Line(int argc, const char* const* argv);

// The usage text, ending in a line end.
const char* Command_Line_Usage();

// What main parsed; the re-initialisation applies its overrides.
extern CommandLine g_command_line;
