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
};

// Every option is accepted with one or two dashes ("-d" also as "-debug").
// An option that needs a value takes the next argument when there is one;
// without a value, and for any argument it does not know, it is skipped.
// Path values longer than the 255-byte path fields are refused with a log
// line and leave the option unset.
CommandLine Parse_Command_Line(int argc, const char* const* argv);

// What main parsed; the re-initialisation applies its overrides.
extern CommandLine g_command_line;
