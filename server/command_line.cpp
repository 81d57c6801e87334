// Command-line parsing for main; kept apart so the table of options can be
// tested without starting a server.
#include "server/command_line.h"

#include <cerrno>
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

// atoi semantics (leading digits, 0 for none) without its undefined
// behaviour on out-of-range numbers.
int32_t to_int(const char* text) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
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

CommandLine Parse_Command_Line(int argc, const char* const* argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    const bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
    if (std::strcmp(arg, "-d") == 0 || is_option(arg, "debug")) {
      cl.debug = 1;
    } else if (is_option(arg, "demosvr")) {
      cl.demo_server = 1;
    } else if (is_option(arg, "startdelay")) {
      if (has_value) cl.start_delay_ms = to_int(argv[++i]);
    } else if (is_option(arg, "port")) {
      if (has_value) cl.port = to_int(argv[++i]);
    } else if (is_option(arg, "service-path")) {
      if (has_value) take_path("-service-path", argv[++i], cl.service_path);
    } else if (is_option(arg, "service-name")) {
      if (has_value) {
        const char* v = argv[++i];
        if (std::strlen(v) <= kMaxPathValue) cl.service_name = v;
      }
    } else if (is_option(arg, "config")) {
      if (has_value) take_path("-config", argv[++i], cl.config_dir);
    } else if (is_option(arg, "reboot-command")) {
      if (has_value) cl.reboot_command = argv[++i];
    }
  }
  return cl;
}
