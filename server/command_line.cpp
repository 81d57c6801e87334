// Command-line parsing for main; kept apart so the table of options can be
// tested without starting a server.
#include "server/command_line.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

CommandLine g_command_line;

namespace {

// The settings keep paths in 255-byte fields: the value, a "/" that may be
// added and the terminator must fit.
constexpr std::size_t kMaxPathValue = 253;

bool is_option(const char* arg, const char* name) {
  if (arg[0] != '-') return false;
  const char* body = arg + 1;
  if (body[0] == '-') ++body;
  return std::strcmp(body, name) == 0;
}

// A number value: decimal digits only, from 0 to `max`. Anything else
// ("19OO1", "2s", "", "+5", " 5", a number beyond max) is no number: a
// typo must not start a server on port 19 after 2 ms.
bool take_number(const char* option, const char* value, int32_t max, const char* what, int32_t& out,
                 std::string& refused) {
  int64_t v = 0;
  bool ok = value[0] != '\0';
  for (const char* p = value; ok && *p != '\0'; ++p) {
    ok = *p >= '0' && *p <= '9';
    if (ok) v = v * 10 + (*p - '0');
    if (v > max) ok = false;
  }
  if (!ok) {
    refused = std::string(option) + " " + (value[0] != '\0' ? value : "\"\"") + " is not " + what +
              " (decimal digits, 0 to " + std::to_string(max) + ")";
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool take_path(const char* option, const char* value, std::string& out) {
  std::size_t n = std::strlen(value);
  if (n == 0 || n > kMaxPathValue) {
    log_printf("main - %s value ignored: length %u\n", option, static_cast<unsigned>(n));
    return false;
  }
  out.assign(value, n);
  if (out.back() != '/') out.push_back('/');
  return true;
}

}  // namespace

const char* Command_Line_Usage() {
  return "usage: quorvan4 [-d|-debug] [-demosvr] [-startdelay <ms>] [-port <port>] [-config <directory>]\n"
         "                [-service-path <path>] [-service-name <name>]\n"
         "       quorvan4 -first-start <password file> <web app password file> [-config <directory>]\n"
         "       quorvan4 -version\n"
         "       quorvan4 -h|-help\n"
         "Each option but -d and -h also with two dashes (--debug, --help).\n"
         "quorvan4 runs in its base directory.\n";
}

CommandLine Parse_Command_Line(int argc, const char* const* argv) {
  CommandLine cl;
  for (int i = 1; i < argc && cl.refused.empty(); ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    // The value of a value-taking option: the next argument, when one
    // follows that is no option.
    const char* option = arg;
    auto value = [&]() -> const char* {
      if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') return argv[++i];
      log_printf("main - %s without a value, skipped\n", option);
      return nullptr;
    };
    if (std::strcmp(arg, "-d") == 0 || is_option(arg, "debug")) {
      cl.debug = 1;
    } else if (is_option(arg, "demosvr")) {
      cl.demo_server = 1;
    } else if (is_option(arg, "startdelay")) {
      if (const char* v = value())
        take_number(arg, v, INT32_MAX, "a number of milliseconds", cl.start_delay_ms, cl.refused);
    } else if (is_option(arg, "port")) {
      if (const char* v = value()) take_number(arg, v, 65535, "a port number", cl.port, cl.refused);
    } else if (is_option(arg, "service-path")) {
      if (const char* v = value()) take_path("-service-path", v, cl.service_path);
    } else if (is_option(arg, "service-name")) {
      if (const char* v = value()) {
        if (std::strlen(v) <= kMaxPathValue) cl.service_name = v;
      }
    } else if (is_option(arg, "config")) {
      if (const char* v = value()) take_path("-config", v, cl.config_dir);
    } else if (is_option(arg, "reboot-command")) {
      if (const char* v = value()) cl.reboot_command = v;
    } else if (is_option(arg, "first-start")) {
      // Without its files it must not fall through to a running server.
      const char* password = i + 1 < argc ? argv[i + 1] : nullptr;
      const char* webapp = i + 2 < argc ? argv[i + 2] : nullptr;
      if (password == nullptr || webapp == nullptr || password[0] == '\0' || password[0] == '-' || webapp[0] == '\0' ||
          webapp[0] == '-') {
        cl.refused = std::string(arg) + " needs the names of two password files";
      } else {
        cl.first_start = true;
        cl.first_start_password = password;
        cl.first_start_webapp_password = webapp;
        i += 2;
      }
    } else if (std::strcmp(arg, "-h") == 0 || is_option(arg, "help")) {
      cl.help = true;
    } else if (is_option(arg, "version")) {
      cl.version = true;
    } else {
      cl.refused = std::string(arg[0] == '-' ? "unknown option " : "unknown argument ") + arg;
    }
  }
  return cl;
}
