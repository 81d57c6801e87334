// The edge test, the texts and the send shared by the server commands and
// the Sonos players; see command_texts.h.
#include "services/command_texts/command_texts.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/saturate.h"
#include "foundation/sockets.h"

namespace {

// A reply is read and dropped, so the peer's answer never waits in the
// socket when it is closed.
constexpr std::size_t kReplyBytes = 255;

}  // namespace

// Picks by the edge setting whether a new value fires: rising needs zero then non-zero, falling
// non-zero then zero, change any difference, and every fires on each write whatever the values; an
// unknown setting never fires. E.g. last 0, new 2.5 fires rising and change but not falling.
bool edge_fires(int32_t flanke, double last_value, double new_value, bool is_write) {
  switch (flanke) {
    case kFlankeRising:
      return last_value == 0 && new_value != 0;
    case kFlankeFalling:
      return last_value != 0 && new_value == 0;
    case kFlankeChange:
      return new_value != last_value;
    case kFlankeEvery:
      return is_write;
    default:
      return false;
  }
}

// Copies the text between hits and puts `to` in their place, searching on after the inserted text,
// so a `to` that contains `from` is not replaced again; an empty `from` returns the text
// unchanged. E.g. "a%b" with "%" to "%%" gives "a%%b".
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Backslash-n is replaced before backslash-r; each pair becomes one control character.
std::string unescape_line_breaks(const std::string& text) {
  return replace_all(replace_all(text, "\\n", "\n"), "\\r", "\r");
}

// Replaces only the first occurrence; false leaves the text untouched.
bool substitute_first(std::string& text, const char* token, const std::string& replacement) {
  const std::size_t at = text.find(token);
  if (at == std::string::npos) return false;
  text.replace(at, std::strlen(token), replacement);
  return true;
}

std::string format_int_value(double value) { return std::to_string(qv::saturate_cast<int>(value)); }

// Asks for the length with a null buffer first, then prints into a buffer one byte longer for the
// terminator and cuts that byte off; "%f" gives six decimals, e.g. 2.5 becomes "2.500000".
std::string format_fixed_value(double value) {
  const int n = std::snprintf(nullptr, 0, "%f", value);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), "%f", value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Only the text before the first NUL byte is kept, and "%d" is tried before "%f", so a text with
// both gets only "%d" filled. E.g. "T=%f" with 21.5 becomes "T=21.500000". With neither token the
// text, NUL tail included, stays as it was.
bool substitute_value(std::string& text, double value) {
  std::string head = text.substr(0, text.find('\0'));
  if (substitute_first(head, "%d", format_int_value(value)) ||
      substitute_first(head, "%f", format_fixed_value(value))) {
    text = head;
    return true;
  }
  return false;
}

bool split_host_port(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string port_text = text.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(port_text.c_str(), &end, 10);
  if (errno != 0 || end == port_text.c_str() || *end != '\0' || value < 1 || value > 65535) return false;
  host = text.substr(0, colon);
  port = static_cast<int>(value);
  return true;
}

// Opens a fresh socket per call and closes it on every path after the socket is opened; the result
// tells whether the whole text went out.
bool send_text(const TextSend& how, const std::string& ip_port, const std::string& text, bool udp,
               const std::atomic<bool>* stop) {
  std::string host;
  int port = 0;
  if (!split_host_port(ip_port, host, port)) {
    log_printf("%serror - wrong IP:PORT\n", how.tag);
    return false;
  }
  const int fd = udp ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                     : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_printf("%ssocket_open error\n", how.tag);
    return false;
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::string official;
  char dotted[INET_ADDRSTRLEN] = "";
  if (qv::net_resolve_ipv4(host, to.sin_addr, &official)) {
    inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
    log_printf("%s%s = %s\n", how.tag, official.c_str(), dotted);
  } else {
    log_printf("%serror gethostbyname\n", how.tag);
    log_printf("%susing ip: %s\n", how.tag, host.c_str());
    // A text that is no address at all gives 255.255.255.255, which no
    // connect reaches.
    if (inet_aton(host.c_str(), &to.sin_addr) == 0) to.sin_addr.s_addr = htonl(INADDR_NONE);
    inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
  }

  bool sent = false;
  if (udp) {
    sent = qv::net_udp_send(nullptr, fd, to, text.data(), text.size());
    if (!sent) log_printf("%sPutData sendto - Error\n", how.tag);
  } else if (qv::net_connect(nullptr, fd, to, how.connect_timeout_ms, stop)) {
    // A short send timeout: a peer that takes nothing must not hold the worker.
    qv::net_set_timeouts(nullptr, fd, -1, how.connect_timeout_ms);
    // An empty text counts as not sent over TCP and logs the send error.
    sent = !text.empty() && qv::net_send_all(fd, text.data(), text.size(), how.connect_timeout_ms);
    if (!sent) log_printf_at(qv::LogPriority::kError, "%s%s\n", how.tag, how.tcp_send_error);
  } else {
    log_printf("%sError connect to: %s\n", how.tag, dotted);
  }

  // A reply is waited for only after a successful send, and read without blocking.
  if (sent && how.reply_wait_ms > 0 && qv::net_wait_readable(fd, how.reply_wait_ms) == 1) {
    char reply[kReplyBytes];
    (void)::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
  }
  if (how.shutdown) ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return sent;
}
